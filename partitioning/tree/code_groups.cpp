#include "partitioning/tree/code_groups.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/checks.hpp"
#include "partitioning/tree/histogram.hpp"
#include "partitioning/tree/tuning.hpp"

namespace kolp {
namespace {

using Eigen::Index;
using detail::str;

// Rows the code groups take through the row-major codes at a time, so that each feature's codes
// are read from lines the tile has just brought in and written to its column in order.
constexpr std::size_t kTileRows = 256;

// Rows r0 .. r1 - 1 of features k0 .. k1 - 1, a tile at a time, from the row-major codes (stride
// bytes a row) into each feature's column (n rows a column), each code counted in feature k's
// counters at count + k * count_stride.
void columns_in_tiles(const std::uint8_t* codes, std::size_t stride, std::size_t r0, std::size_t r1,
                      std::size_t k0, std::size_t k1, std::uint8_t* columns, std::size_t n, int* count,
                      std::size_t count_stride) {
  for (std::size_t t0 = r0; t0 < r1; t0 += kTileRows) {
    const std::size_t t1 = std::min(r1, t0 + kTileRows);
    for (std::size_t k = k0; k < k1; ++k) {
      const std::uint8_t* from = codes + t0 * stride + k;
      std::uint8_t* const to = columns + k * n;
      int* const c = count + k * count_stride;
      for (std::size_t r = t0; r < t1; ++r, from += stride) {
        to[r] = *from;
        ++c[*from];
      }
    }
  }
}

}  // namespace

CodeGroups::CodeGroups(const BinCodes& codes, Index n, std::size_t n_features, bool keep_rows) {
  if (n < 0 || n > codes.rows() || n > std::numeric_limits<int>::max() ||
      n_features > static_cast<std::size_t>(codes.cols()))
    throw std::invalid_argument("CodeGroups: codes are " + str(codes.rows()) + " x " + str(codes.cols()) +
                                ", asked for " + str(n) + " rows x " + str(n_features) + " features");
  n_rows_ = n;
  n_features_ = n_features;
  keeps_rows_ = keep_rows;
  if (keep_rows)
    (narrow() ? narrow_.resize(static_cast<std::size_t>(n) * n_features)
              : wide_.resize(static_cast<std::size_t>(n) * n_features));
  starts_.assign((kCodes + 1) * n_features, 0);
  columns_.resize(static_cast<std::size_t>(n) * n_features);
  const bool parallel =
      static_cast<std::int64_t>(n) * static_cast<std::int64_t>(n_features) >= parallel_histogram_work();
  // Columns alone go by blocks of rows, each read once from the row-major codes; with the rows by
  // code, by groups of features, so that each task writes its own features' rows.
  const std::size_t blocks = parallel && !keep_rows ? row_blocks(n, n_features) : 1;
  if (blocks > 1) {
    columns_by_blocks(codes, blocks);
    return;
  }
  if (!parallel || n_features < 2) {
    group_features(codes, 0, n_features);
    return;
  }
  // Two groups a thread, of a few features each.
  const std::size_t parts = std::min<std::size_t>(n_features, 2 * static_cast<std::size_t>(compute_threads()));
  parallel_for(static_cast<int>(parts), [&](int i) {
    const std::size_t p = static_cast<std::size_t>(i);
    group_features(codes, n_features * p / parts, n_features * (p + 1) / parts);
  });
}

void CodeGroups::group_features(const BinCodes& codes, std::size_t k0, std::size_t k1) {
  // A tile of rows at a time, as by blocks: a row's codes of a few features share a line, which a
  // pass per feature would read again for each of them.
  const std::size_t stride = static_cast<std::size_t>(codes.cols());
  const std::size_t rows = static_cast<std::size_t>(n_rows_);
  std::uint8_t* const columns = columns_.data();
  int* const counts = starts_.data();
  // Code c's count goes to start[c + 1], which the running sum below turns into its start.
  columns_in_tiles(codes.data(), stride, 0, rows, k0, k1, columns, rows, counts + 1, kCodes + 1);
  for (std::size_t k = k0; k < k1; ++k) {
    int* const start = counts + k * (kCodes + 1);
    for (std::size_t c = 0; c < kCodes; ++c) start[c + 1] += start[c];
    if (!keeps_rows_) continue;
    std::vector<int> next(start, start + kCodes);
    const std::uint8_t* const column = columns + k * rows;
    if (narrow()) {
      std::uint16_t* const to = narrow_.data() + k * rows;
      for (std::size_t r = 0; r < rows; ++r) to[next[column[r]]++] = static_cast<std::uint16_t>(r);
    } else {
      int* const to = wide_.data() + k * rows;
      for (std::size_t r = 0; r < rows; ++r) to[next[column[r]]++] = static_cast<int>(r);
    }
  }
}

std::size_t CodeGroups::row_blocks(Index n, std::size_t n_features) {
  // Each block counts every feature's codes apart: their counters stay within a few megabytes.
  const std::size_t by_rows = static_cast<std::size_t>(n / kBlockRows);
  const std::size_t by_counters = std::max<std::size_t>(1, kMostBlockCounters / std::max<std::size_t>(1, n_features));
  return std::min({by_rows, by_counters, static_cast<std::size_t>(compute_threads())});
}

void CodeGroups::columns_by_blocks(const BinCodes& codes, std::size_t blocks) {
  const std::size_t n = static_cast<std::size_t>(n_rows_);
  const std::size_t F = n_features_;
  const std::size_t stride = static_cast<std::size_t>(codes.cols());
  // counts[(b * F + k) * kCodes + c]: rows of block b whose feature k has code c; integer sums, so
  // in any order they give the starts one pass over all rows gives.
  std::vector<int> counts(blocks * F * kCodes, 0);
  const auto block_begin = [&](std::size_t b) { return n * b / blocks; };
  parallel_for(static_cast<int>(blocks), [&](int bi) {
    const std::size_t b = static_cast<std::size_t>(bi);
    columns_in_tiles(codes.data(), stride, block_begin(b), block_begin(b + 1), 0, F, columns_.data(), n,
                     counts.data() + b * F * kCodes, kCodes);
  });
  for (std::size_t k = 0; k < F; ++k) {
    int* const start = starts_.data() + k * (kCodes + 1);
    for (std::size_t b = 0; b < blocks; ++b)
      for (std::size_t c = 0; c < kCodes; ++c) start[c + 1] += counts[(b * F + k) * kCodes + c];
    for (std::size_t c = 0; c < kCodes; ++c) start[c + 1] += start[c];
  }
}

bool CodeGroups::root_reads_rows(Index n, std::size_t n_features) {
  return detail::node_fill_groups(static_cast<std::size_t>(std::max<Index>(n, 0)), n_features) == 1;
}

bool CodeGroups::codes_below(int width) const {
  if (width >= static_cast<int>(kCodes)) return true;
  for (std::size_t k = 0; k < n_features_; ++k)
    if (starts(k)[std::max(width, 0)] != n_rows_) return false;
  return true;
}

}  // namespace kolp
