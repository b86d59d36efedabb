#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "partitioning/binning/bin_codes.hpp"

namespace kolp {

// Per-column binner. Edges come from the present values of a column: NaN marks
// a missing cell and takes no part in them. A column of at most n_bins distinct
// values gets a bin for each (its edges are the minimum, the midpoints between
// neighbouring values and the maximum); a column of more gets quantile edges,
// of which only equal ones merge. With m edges the bins are
// 0 .. m - 2; bin c holds e(c) <= v < e(c + 1), bin 0 also everything below e0,
// the last bin also e(m - 1) and everything above it. A binary column (at most
// two distinct present values) codes 0 at or below the midpoint of its two edges,
// else 1. NaN, a missing cell, has a code of its own, missing_code(m), past every
// bin. A column without a present value is binary with edges {0, 0}.
// a <= b  the two edges of a binary column; returns the midpoint that separates its codes (a <= mid < b
// when a < b)
double binary_midpoint(double a, double b);

// Codes are 8 bits.
inline constexpr int kMaxCodes = 256;

// n_entries  values in a column's edge list, or in a tree's threshold entry for the column; returns the
// code of the column's missing cells: one past its last bin, never the code of a present value.
inline int missing_code(Eigen::Index n_entries) { return n_entries > 3 ? static_cast<int>(n_entries) - 1 : 2; }

struct Binner {
  int n_bins = 32;                     // bin count of the last fit
  std::vector<Eigen::VectorXd> edges;  // d ascending edge lists
  std::vector<bool> is_binary;         // d flags: at most two distinct values at fit
  bool fitted = false;

  // X  n x d rows (n >= 1); n_bins in 2 .. 256; returns a copy of the d is_binary flags
  std::vector<bool> fit(const Eigen::MatrixXd& X, int n_bins);
  // X  n x d rows, d the fitted column count; returns n x d bin codes
  BinCodes transform(const Eigen::MatrixXd& X) const;
  // feature  column index in 0 .. d - 1; bin  0 .. m - 2; returns the midpoint of edges bin, bin + 1
  double get_threshold(int feature, int bin) const;
};

namespace detail {

// values[0 .. 2m - 1], none of values[0 .. m - 1] NaN; sorts values[0 .. m - 1] ascending into the
// order std::sort gives them, values[m .. 2m - 1] serving as scratch
void sort_present(double* values, std::size_t m);
// e  m >= 1 ascending edges; x  not NaN; returns how many edges are at or below x, std::upper_bound's
// answer
Eigen::Index edges_at_or_below(const double* e, Eigen::Index m, double x);

}  // namespace detail

// binner  fitted on d columns; returns the d threshold entries a tree grown on its codes splits at:
// candidate j of entry k routes left (value <= entry(j + 1)) exactly the rows whose code is at most j.
// A binary column's entry offers its one candidate, a constant column's none.
std::vector<Eigen::VectorXd> split_thresholds(const Binner& binner);

}  // namespace kolp
