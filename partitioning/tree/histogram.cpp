#include "partitioning/tree/histogram.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/checks.hpp"

namespace kolp {
namespace {

using Eigen::Index;
using Eigen::VectorXd;
using Codes = PartitionTree::Codes;
using detail::Bin;
using detail::TargetSums;
using detail::target_sums;
using detail::str;

std::atomic<std::int64_t> g_parallel_histogram_work{kDefaultParallelHistogramWork};

// Features below which a group's own pass over a node's rows costs more than it saves.
constexpr std::size_t kMinGroupFeatures = 2;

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

// The histogram slot of a code: codes at or above the last slot share it, unless Clamp is off
// because the caller knows there are none.
template <bool Clamp>
inline std::size_t slot_of(std::uint8_t code, unsigned top) {
  return Clamp ? std::min<unsigned>(code, top) : code;
}

// Histograms of features k0 .. k1 - 1 from one pass over the node's rows in order, so every bin
// adds its rows' targets in the same order however the features are shared out.
template <bool Clamp>
void fill_histograms_plain(RowSpan rows, const Codes& codes, const double* y, Bin* hist, int width,
                           std::size_t stride, std::size_t k0, std::size_t k1, TargetSums* sums) {
  const std::uint8_t* const codes_base = codes.data();
  const Index row_stride = codes.cols();
  const unsigned top = static_cast<unsigned>(width - 1);
  double s = 0.0;
  double q = 0.0;
  for (const int r : rows) {
    const double t = y[r];
    const double t2 = t * t;
    s += t;
    q += t2;
    const std::uint8_t* c = codes_base + static_cast<Index>(r) * row_stride;
    Bin* h = hist + k0 * stride;
    for (std::size_t k = k0; k < k1; ++k, h += stride) {
      Bin& b = h[slot_of<Clamp>(c[k], top)];
      b.sum += t;
      b.sq += t2;
      b.count += 1.0;
    }
  }
  if (sums) *sums = {s, q};
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KOLP_WIDE_HISTOGRAMS 1
constexpr std::size_t kPrefetchAhead = 16;
// The same fill, one 256-bit add per bin: each lane adds exactly as the plain fill does. Four
// features per step keep independent bins in flight.
template <bool Clamp>
__attribute__((target("avx2"))) void fill_histograms_wide(RowSpan rows, const Codes& codes,
                                                          const double* y, Bin* hist, int width, std::size_t stride,
                                                          std::size_t k0, std::size_t k1, TargetSums* sums) {
  const std::uint8_t* const codes_base = codes.data();
  const Index row_stride = codes.cols();
  const unsigned top = static_cast<unsigned>(width - 1);
  const std::size_t n = rows.size();
  double s = 0.0;
  double q = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // A node's rows are spread over the codes and targets: the lines of the rows a few steps on
    // are asked for ahead, while this row's bins are added.
    if (i + kPrefetchAhead < n) {
      const int ahead = rows[i + kPrefetchAhead];
      __builtin_prefetch(codes_base + static_cast<Index>(ahead) * row_stride);
      __builtin_prefetch(y + ahead);
    }
    const int r = rows[i];
    const double t = y[r];
    const double t2 = t * t;
    s += t;
    q += t2;
    const __m256d v = _mm256_set_pd(0.0, 1.0, t2, t);
    const std::uint8_t* c = codes_base + static_cast<Index>(r) * row_stride;
    // Bins are four doubles: slot s of feature k + i starts 4 * (i * stride + s) doubles on.
    const std::size_t feature_step = 4 * stride;
    double* h = &hist[0].sum + k0 * feature_step;
    std::size_t k = k0;
    for (; k + 4 <= k1; k += 4, h += 4 * feature_step) {
      double* p0 = h + 4 * slot_of<Clamp>(c[k], top);
      double* p1 = h + feature_step + 4 * slot_of<Clamp>(c[k + 1], top);
      double* p2 = h + 2 * feature_step + 4 * slot_of<Clamp>(c[k + 2], top);
      double* p3 = h + 3 * feature_step + 4 * slot_of<Clamp>(c[k + 3], top);
      _mm256_store_pd(p0, _mm256_add_pd(_mm256_load_pd(p0), v));
      _mm256_store_pd(p1, _mm256_add_pd(_mm256_load_pd(p1), v));
      _mm256_store_pd(p2, _mm256_add_pd(_mm256_load_pd(p2), v));
      _mm256_store_pd(p3, _mm256_add_pd(_mm256_load_pd(p3), v));
    }
    for (; k < k1; ++k, h += feature_step) {
      double* p0 = h + 4 * slot_of<Clamp>(c[k], top);
      _mm256_store_pd(p0, _mm256_add_pd(_mm256_load_pd(p0), v));
    }
  }
  if (sums) *sums = {s, q};
}
#endif

std::atomic<bool> g_vector_histograms{true};

bool use_wide_fill() {
#ifdef KOLP_WIDE_HISTOGRAMS
  static const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has_avx2 && g_vector_histograms.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

// The fill from codes stored feature by feature, a feature at a time: each bin still adds its rows'
// targets in row order. The node's own sums, if asked for, come from the first feature's pass.
template <bool Clamp, bool Sums, bool Dense>
void fill_column_plain(RowSpan rows, const std::uint8_t* c, const double* y, Bin* h, unsigned top,
                       double& s, double& q) {
  // The sums run in locals: the bins' stores could alias s and q, which would be reloaded each row.
  double ls = s;
  double lq = q;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = Dense ? i : static_cast<std::size_t>(rows[i]);
    const double t = y[r];
    if (Sums) {
      ls += t;
      lq += t * t;
    }
    Bin& b = h[slot_of<Clamp>(c[r], top)];
    b.sum += t;
    b.sq += t * t;
    b.count += 1.0;
  }
  s = ls;
  q = lq;
}

template <bool Clamp, bool Dense>
void fill_histograms_plain(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist,
                           int width, std::size_t stride, std::size_t k0, std::size_t k1, TargetSums* sums) {
  const unsigned top = static_cast<unsigned>(width - 1);
  double s = 0.0;
  double q = 0.0;
  for (std::size_t k = k0; k < k1; ++k) {
    if (sums && k == k0)
      fill_column_plain<Clamp, true, Dense>(rows, groups.column(k), y, hist + k * stride, top, s, q);
    else
      fill_column_plain<Clamp, false, Dense>(rows, groups.column(k), y, hist + k * stride, top, s, q);
  }
  if (sums) *sums = k0 < k1 ? TargetSums{s, q} : target_sums(rows, y);
}

// Calls fill(std::true_type) when ascending rows are every row from 0 on, as a root's are, and
// fill(std::false_type) otherwise: a fill from the code columns then reads each row's codes and
// target where its loop stands, without the list.
template <typename Fill>
void by_density(RowSpan rows, Fill&& fill) {
  if (!rows.empty() && rows[0] == 0 && static_cast<std::size_t>(rows[rows.size() - 1]) == rows.size() - 1)
    fill(std::true_type{});
  else
    fill(std::false_type{});
}

template <bool Clamp>
void fill_histograms_plain(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist,
                           int width, std::size_t stride, std::size_t k0, std::size_t k1, TargetSums* sums) {
  by_density(rows, [&](auto dense) {
    fill_histograms_plain<Clamp, decltype(dense)::value>(rows, groups, y, hist, width, stride, k0, k1, sums);
  });
}

#ifdef KOLP_WIDE_HISTOGRAMS
// One pass over the rows for Left (1 to 4) features whose codes are c[0 .. Left - 1], one 256-bit
// add per bin.
template <bool Clamp, bool Sums, int Left, bool Dense>
__attribute__((target("avx2"))) void fill_columns_wide(RowSpan rows,
                                                       const std::uint8_t* const* c, const double* y, double* h,
                                                       std::size_t feature_step, unsigned top, double& s,
                                                       double& q) {
  const std::uint8_t* const c0 = c[0];
  const std::uint8_t* const c1 = Left > 1 ? c[1] : c0;
  const std::uint8_t* const c2 = Left > 2 ? c[2] : c0;
  const std::uint8_t* const c3 = Left > 3 ? c[3] : c0;
  // As in fill_column_plain, the sums run in locals.
  double ls = s;
  double lq = q;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = Dense ? i : static_cast<std::size_t>(rows[i]);
    const double t = y[r];
    const double t2 = t * t;
    if (Sums) {
      ls += t;
      lq += t2;
    }
    const __m256d v = _mm256_set_pd(0.0, 1.0, t2, t);
    double* p0 = h + 4 * slot_of<Clamp>(c0[r], top);
    _mm256_store_pd(p0, _mm256_add_pd(_mm256_load_pd(p0), v));
    if (Left > 1) {
      double* p1 = h + feature_step + 4 * slot_of<Clamp>(c1[r], top);
      _mm256_store_pd(p1, _mm256_add_pd(_mm256_load_pd(p1), v));
    }
    if (Left > 2) {
      double* p2 = h + 2 * feature_step + 4 * slot_of<Clamp>(c2[r], top);
      _mm256_store_pd(p2, _mm256_add_pd(_mm256_load_pd(p2), v));
    }
    if (Left > 3) {
      double* p3 = h + 3 * feature_step + 4 * slot_of<Clamp>(c3[r], top);
      _mm256_store_pd(p3, _mm256_add_pd(_mm256_load_pd(p3), v));
    }
  }
  s = ls;
  q = lq;
}

template <bool Clamp, int Left, bool Dense>
void fill_columns_wide(bool with_sums, RowSpan rows, const std::uint8_t* const* c, const double* y,
                       double* h, std::size_t feature_step, unsigned top, double& s, double& q) {
  if (with_sums)
    fill_columns_wide<Clamp, true, Left, Dense>(rows, c, y, h, feature_step, top, s, q);
  else
    fill_columns_wide<Clamp, false, Left, Dense>(rows, c, y, h, feature_step, top, s, q);
}

// The same fill, features_in_pass of them per pass over the rows.
template <bool Clamp, bool Dense>
void fill_histograms_wide(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist,
                          int width, std::size_t stride, std::size_t k0, std::size_t k1, TargetSums* sums) {
  const unsigned top = static_cast<unsigned>(width - 1);
  const std::size_t feature_step = 4 * stride;
  double* const base = &hist[0].sum;
  double s = 0.0;
  double q = 0.0;
  for (std::size_t k = k0; k < k1;) {
    const std::size_t left = detail::features_in_pass(k1 - k);
    const std::uint8_t* c[4];
    for (std::size_t i = 0; i < left; ++i) c[i] = groups.column(k + i);
    const bool first = sums && k == k0;
    double* const h = base + k * feature_step;
    switch (left) {
      case 4: fill_columns_wide<Clamp, 4, Dense>(first, rows, c, y, h, feature_step, top, s, q); break;
      case 3: fill_columns_wide<Clamp, 3, Dense>(first, rows, c, y, h, feature_step, top, s, q); break;
      case 2: fill_columns_wide<Clamp, 2, Dense>(first, rows, c, y, h, feature_step, top, s, q); break;
      default: fill_columns_wide<Clamp, 1, Dense>(first, rows, c, y, h, feature_step, top, s, q); break;
    }
    k += left;
  }
  if (sums) *sums = k0 < k1 ? TargetSums{s, q} : target_sums(rows, y);
}

template <bool Clamp>
void fill_histograms_wide(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist,
                          int width, std::size_t stride, std::size_t k0, std::size_t k1, TargetSums* sums) {
  by_density(rows, [&](auto dense) {
    fill_histograms_wide<Clamp, decltype(dense)::value>(rows, groups, y, hist, width, stride, k0, k1, sums);
  });
}
#endif

// codes  a node's row-major Codes, or CodeGroups, whose codes are kept feature by feature. 256-bit
// adds where the processor has AVX2, the clamp only where some code reaches past the last slot.
template <typename Source>
void fill_any_histograms(RowSpan rows, const Source& codes, const double* y, Bin* hist, int width,
                         std::size_t stride, bool codes_fit, std::size_t k0, std::size_t k1, TargetSums* sums) {
#ifdef KOLP_WIDE_HISTOGRAMS
  if (use_wide_fill()) {
    if (codes_fit)
      fill_histograms_wide<false>(rows, codes, y, hist, width, stride, k0, k1, sums);
    else
      fill_histograms_wide<true>(rows, codes, y, hist, width, stride, k0, k1, sums);
    return;
  }
#endif
  if (codes_fit)
    fill_histograms_plain<false>(rows, codes, y, hist, width, stride, k0, k1, sums);
  else
    fill_histograms_plain<true>(rows, codes, y, hist, width, stride, k0, k1, sums);
}

}  // namespace

std::int64_t parallel_histogram_work() { return g_parallel_histogram_work.load(std::memory_order_relaxed); }

void set_parallel_histogram_work(std::int64_t work) {
  g_parallel_histogram_work.store(work > 0 ? work : kDefaultParallelHistogramWork, std::memory_order_relaxed);
}

bool vector_histograms() { return g_vector_histograms.load(std::memory_order_relaxed); }

void set_vector_histograms(bool on) { g_vector_histograms.store(on, std::memory_order_relaxed); }

CodeGroups::CodeGroups(const Codes& codes, Index n, std::size_t n_features, bool keep_rows) {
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
  // Features k0 .. k1 - 1 a tile of rows at a time, as by blocks: a row's codes of a few features
  // share a line, which a pass per feature would read again for each of them.
  const std::size_t stride = static_cast<std::size_t>(codes.cols());
  const std::size_t rows = static_cast<std::size_t>(n);
  std::uint8_t* const columns = columns_.data();
  int* const counts = starts_.data();
  const auto group = [&](std::size_t k0, std::size_t k1) {
    // Code c's count goes to start[c + 1], which the running sum below turns into its start.
    columns_in_tiles(codes.data(), stride, 0, rows, k0, k1, columns, rows, counts + 1, kCodes + 1);
    for (std::size_t k = k0; k < k1; ++k) {
      int* const start = counts + k * (kCodes + 1);
      for (std::size_t c = 0; c < kCodes; ++c) start[c + 1] += start[c];
      if (!keep_rows) continue;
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
  };
  if (!parallel || n_features < 2) {
    group(0, n_features);
    return;
  }
  // Two groups a thread, of a few features each.
  const std::size_t parts = std::min<std::size_t>(n_features, 2 * static_cast<std::size_t>(compute_threads()));
  parallel_for(static_cast<int>(parts), [&](int i) {
    const std::size_t p = static_cast<std::size_t>(i);
    group(n_features * p / parts, n_features * (p + 1) / parts);
  });
}

std::size_t CodeGroups::row_blocks(Index n, std::size_t n_features) {
  // Each block counts every feature's codes apart: their counters stay within a few megabytes.
  const std::size_t by_rows = static_cast<std::size_t>(n / kBlockRows);
  const std::size_t by_counters = std::max<std::size_t>(1, kMostBlockCounters / std::max<std::size_t>(1, n_features));
  return std::min({by_rows, by_counters, static_cast<std::size_t>(compute_threads())});
}

void CodeGroups::columns_by_blocks(const Codes& codes, std::size_t blocks) {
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

namespace detail {

int histogram_width(int n_bins, const std::vector<VectorXd>& table, std::size_t n_features) {
  std::int64_t w = static_cast<std::int64_t>(n_bins) + 1;
  for (std::size_t k = 0; k < n_features; ++k)
    w = std::max<std::int64_t>(w, static_cast<std::int64_t>(table[k].size()) - 1);
  return static_cast<int>(std::clamp<std::int64_t>(w, 1, 256));
}

void fill_histograms(RowSpan rows, const Codes& codes, const double* y, Bin* hist, int width,
                     std::size_t stride, bool codes_fit, std::size_t k0, std::size_t k1, TargetSums* sums) {
  fill_any_histograms(rows, codes, y, hist, width, stride, codes_fit, k0, k1, sums);
}

void fill_histograms(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist, int width,
                     std::size_t stride, bool codes_fit, std::size_t k0, std::size_t k1, TargetSums* sums) {
  fill_any_histograms(rows, groups, y, hist, width, stride, codes_fit, k0, k1, sums);
}

std::size_t node_fill_groups(std::size_t n_rows, std::size_t n_feat) {
  const std::int64_t work = static_cast<std::int64_t>(n_rows) * static_cast<std::int64_t>(n_feat);
  if (work < parallel_histogram_work()) return 1;
  // As few groups as give each thread its share: the slowest group sets the pace, and every
  // group pays for its own pass over the rows, which only a few features per group repay.
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(compute_threads()),
                                                    std::max<std::size_t>(1, n_feat / kMinGroupFeatures));
  const std::size_t per_group = (n_feat + threads - 1) / threads;
  return (n_feat + per_group - 1) / per_group;
}

namespace {

template <typename Source>
TargetSums fill_any_node(RowSpan rows, const Source& codes, const double* y, Bin* hist, int width,
                         std::size_t stride, bool codes_fit, std::size_t n_feat, const FilledFeatures& filled) {
  const std::size_t parts = node_fill_groups(rows.size(), n_feat);
  TargetSums sums;
  if (parts > 1) {
    const int groups = static_cast<int>(parts);
    parallel_for(groups, [&](int g) {
      const std::size_t i = static_cast<std::size_t>(g);
      const std::size_t k0 = n_feat * i / parts;
      const std::size_t k1 = n_feat * (i + 1) / parts;
      // Each group clears its own slots: one thread clearing every feature's held a wide node up
      // for as long as a fifth of its fill.
      std::fill(hist + k0 * stride, hist + k1 * stride, Bin{0.0, 0.0, 0.0, 0.0});
      fill_histograms(rows, codes, y, hist, width, stride, codes_fit, k0, k1, g == 0 ? &sums : nullptr);
      if (filled) filled(k0, k1);
    });
  } else {
    std::fill(hist, hist + n_feat * stride, Bin{0.0, 0.0, 0.0, 0.0});
    fill_histograms(rows, codes, y, hist, width, stride, codes_fit, 0, n_feat, &sums);
    if (filled) filled(0, n_feat);
  }
  return sums;
}

}  // namespace

std::pair<double, double> fill_node_histograms(RowSpan rows, const Codes& codes, const double* y,
                                               Bin* hist, int width, std::size_t stride, bool codes_fit,
                                               std::size_t n_feat, const FilledFeatures& filled) {
  return fill_any_node(rows, codes, y, hist, width, stride, codes_fit, n_feat, filled);
}

std::pair<double, double> fill_node_histograms(RowSpan rows, const CodeGroups& groups, const double* y,
                                               Bin* hist, int width, std::size_t stride, bool codes_fit,
                                               std::size_t n_feat, const FilledFeatures& filled) {
  return fill_any_node(rows, groups, y, hist, width, stride, codes_fit, n_feat, filled);
}

std::pair<double, double> sum_grouped_histograms(RowSpan rows, const CodeGroups& groups,
                                                 const double* y, Bin* hist, int width, std::size_t stride,
                                                 const std::vector<int>& upto) {
  if (!groups.keeps_rows()) throw std::logic_error("sum_grouped_histograms: the groups keep no rows by code");
  const int n = static_cast<int>(rows.size());
  const std::size_t n_feat = upto.size();
  for (std::size_t k = 0; k < n_feat; ++k) {
    const int* starts = groups.starts(k);
    Bin* h = hist + k * stride;
    for (int b = 0; b < width; ++b) h[b] = Bin{0.0, 0.0, static_cast<double>(starts[b + 1] - starts[b]), 0.0};
  }

  // Slots b .. top of feature k.
  const auto sum_slots = [&](std::size_t k, int b, int top, const auto* grouped) {
    const int* starts = groups.starts(k);
    Bin* h = hist + k * stride;
    // Four slots at a time keep four chains of additions in flight.
    for (; b + 3 <= top; b += 4) {
      decltype(grouped) p[4];
      int len[4];
      for (int i = 0; i < 4; ++i) {
        p[i] = grouped + starts[b + i];
        len[i] = starts[b + i + 1] - starts[b + i];
      }
      const int common = std::min(std::min(len[0], len[1]), std::min(len[2], len[3]));
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
      for (int i = 0; i < common; ++i) {
        const double t0 = y[p[0][i]];
        const double t1 = y[p[1][i]];
        const double t2 = y[p[2][i]];
        const double t3 = y[p[3][i]];
        s0 += t0;
        s1 += t1;
        s2 += t2;
        s3 += t3;
        q0 += t0 * t0;
        q1 += t1 * t1;
        q2 += t2 * t2;
        q3 += t3 * t3;
      }
      double sums[4] = {s0, s1, s2, s3};
      double squares[4] = {q0, q1, q2, q3};
      for (int i = 0; i < 4; ++i) {
        for (int j = common; j < len[i]; ++j) {
          const double t = y[p[i][j]];
          sums[i] += t;
          squares[i] += t * t;
        }
        h[b + i].sum = sums[i];
        h[b + i].sq = squares[i];
      }
    }
    for (; b <= top; ++b) {
      double sum = 0.0;
      double sq = 0.0;
      for (int i = starts[b]; i < starts[b + 1]; ++i) {
        const double t = y[grouped[i]];
        sum += t;
        sq += t * t;
      }
      h[b].sum = sum;
      h[b].sq = sq;
    }
  };
  const auto sum_range = [&](std::size_t k, int b, int top) {
    if (groups.narrow())
      sum_slots(k, b, top, groups.narrow_rows(k));
    else
      sum_slots(k, b, top, groups.wide_rows(k));
  };
  std::pair<double, double> sums;
  if (static_cast<std::int64_t>(n) * static_cast<std::int64_t>(n_feat) >= parallel_histogram_work()) {
    // Each feature's slots in ranges of about equal rows, enough of them for two per thread, and the
    // node's own sums beside them: slots never share a sum, so the cut changes no bit.
    struct Range {
      std::size_t k;
      int b;
      int top;
    };
    const std::size_t per_feature = std::max<std::size_t>(
        1, (2 * static_cast<std::size_t>(compute_threads()) + n_feat - 1) / n_feat);
    std::vector<Range> ranges;
    for (std::size_t k = 0; k < n_feat; ++k) {
      const int* starts = groups.starts(k);
      const int top = upto[k];
      if (top < 0) continue;
      const std::int64_t total = starts[top + 1];
      int b = 0;
      for (std::size_t i = 1; i <= per_feature && b <= top; ++i) {
        int e = top;
        if (i < per_feature) {
          const std::int64_t goal = total * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(per_feature);
          e = b;
          while (e < top && starts[e + 1] < goal) ++e;
        }
        ranges.push_back({k, b, e});
        b = e + 1;
      }
    }
    parallel_for(static_cast<int>(ranges.size()) + 1, [&](int i) {
      if (i == static_cast<int>(ranges.size())) {
        sums = target_sums(rows, y);
        return;
      }
      const Range& r = ranges[static_cast<std::size_t>(i)];
      sum_range(r.k, r.b, r.top);
    });
  } else {
    for (std::size_t k = 0; k < n_feat; ++k) sum_range(k, 0, upto[k]);
    sums = target_sums(rows, y);
  }
  return sums;
}

bool codes_below(const Codes& codes, Index n, std::size_t n_feat, int width) {
  if (width >= 256 || n_feat == 0) return true;
  const std::uint8_t limit = static_cast<std::uint8_t>(width);
  const Index stride = codes.cols();
  std::uint8_t high = 0;
  if (static_cast<std::size_t>(stride) == n_feat) {
    const std::uint8_t* p = codes.data();
    for (Index i = 0, e = n * stride; i < e; ++i) high = std::max(high, p[i]);
  } else {
    for (Index r = 0; r < n; ++r)
      for (std::size_t k = 0; k < n_feat; ++k) high = std::max(high, codes(r, static_cast<Index>(k)));
  }
  return high < limit;
}

std::pair<double, double> target_sums(RowSpan rows, const double* y) {
  double s = 0.0;
  double q = 0.0;
  for (const int r : rows) {
    s += y[r];
    q += y[r] * y[r];
  }
  return {s, q};
}

}  // namespace detail
}  // namespace kolp
