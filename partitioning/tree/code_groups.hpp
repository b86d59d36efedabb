#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "partitioning/binning/bin_codes.hpp"
#include "partitioning/tree/uninitialized_allocator.hpp"

namespace kolp {

// Rows 0 .. n - 1 of a code matrix grouped by code, feature by feature, each group in row order.
// Trees built on the same codes (the boosting rounds between two re-samplings) share one: a root
// that sums its groups' targets in order gets its histograms bit for bit as a fill over its rows
// would, and sums only the slots its split search reads.
class CodeGroups {
 public:
  CodeGroups() = default;
  // codes at least n x n_features; groups columns 0 .. n_features - 1 of rows 0 .. n - 1. Without
  // keep_rows only the codes' columns and counts are kept, not the rows by code.
  CodeGroups(const BinCodes& codes, Eigen::Index n, std::size_t n_features, bool keep_rows = true);
  // Whether a root of n rows and n_features features reads the rows by code (it fills on one
  // thread), as the current thread count decides.
  static bool root_reads_rows(Eigen::Index n, std::size_t n_features);

  Eigen::Index n_rows() const { return n_rows_; }
  std::size_t n_features() const { return n_features_; }
  bool keeps_rows() const { return keeps_rows_; }
  // Feature k's rows, code 0's first; code c's are at positions starts(k)[c] .. starts(k)[c + 1] - 1.
  // Up to 65,536 rows they are kept in 16 bits (narrow_rows), which halves what a root reads.
  bool narrow() const { return n_rows_ <= kNarrowRows; }
  const std::uint16_t* narrow_rows(std::size_t k) const { return narrow_.data() + k * static_cast<std::size_t>(n_rows_); }
  const int* wide_rows(std::size_t k) const { return wide_.data() + k * static_cast<std::size_t>(n_rows_); }
  int row(std::size_t k, std::size_t i) const { return narrow() ? int{narrow_rows(k)[i]} : wide_rows(k)[i]; }
  const int* starts(std::size_t k) const { return starts_.data() + k * (kCodes + 1); }
  // Feature k's codes of rows 0 .. n - 1, in row order: a fill of a few features over many rows
  // reads these instead of every row's whole line of codes.
  const std::uint8_t* column(std::size_t k) const { return columns_.data() + k * static_cast<std::size_t>(n_rows_); }
  // True when every code is below width.
  bool codes_below(int width) const;

  static constexpr std::size_t kCodes = 256;
  static constexpr Eigen::Index kNarrowRows = 65536;

 private:
  // Rows per block below which a block of its own does not repay its counters.
  static constexpr Eigen::Index kBlockRows = 8192;
  // Features x blocks at most: each block keeps kCodes counters per feature.
  static constexpr std::size_t kMostBlockCounters = 4096;
  // Blocks of rows the columns and counts are shared out in; 1 keeps them feature by feature.
  static std::size_t row_blocks(Eigen::Index n, std::size_t n_features);
  void columns_by_blocks(const BinCodes& codes, std::size_t blocks);
  // Features k0 .. k1 - 1 grouped a tile of rows at a time, their rows by code too if kept.
  void group_features(const BinCodes& codes, std::size_t k0, std::size_t k1);

  Eigen::Index n_rows_ = 0;
  std::size_t n_features_ = 0;
  bool keeps_rows_ = false;
  // Written in full by the grouping, so not first cleared by the one thread that makes them.
  std::vector<std::uint16_t, UninitializedAllocator<std::uint16_t>> narrow_;  // the rows when narrow()
  std::vector<int, UninitializedAllocator<int>> wide_;                        // the rows otherwise
  std::vector<int> starts_;
  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> columns_;  // the codes feature by feature
};

}  // namespace kolp
