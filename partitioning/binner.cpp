#include "partitioning/binner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "partitioning/compute_pool.hpp"

namespace kolp {

namespace {

// a < b; returns an edge e with a < e <= b, halfway where the doubles allow it.
double edge_between(double a, double b) {
  double mid = (a + b) * 0.5;
  if (std::isinf(mid) && std::isfinite(a) && std::isfinite(b)) mid = a * 0.5 + b * 0.5;
  return mid > a ? mid : b;
}

// Edges of one column from its present (non-NaN) values, sorted ascending.
Eigen::VectorXd column_edges(const std::vector<double>& sorted, int n_bins, bool& binary) {
  const std::size_t n = sorted.size();
  // A column without a present value codes like a constant one.
  if (n == 0) {
    binary = true;
    return Eigen::VectorXd::Zero(2);
  }
  std::vector<double> u;
  u.reserve(n);
  for (double v : sorted) {
    if (u.empty() || !(u.back() == v)) u.push_back(v);
  }
  Eigen::VectorXd e;
  if (u.size() <= 2) {
    binary = true;
    e.resize(2);
    e << u.front(), u.back();
    return e;
  }
  binary = false;
  if (u.size() <= static_cast<std::size_t>(n_bins)) {
    // Few enough values for a bin each, cut halfway between neighbours: a value between two levels
    // (a synthetic row, a new query) codes as the nearer one.
    const Eigen::Index t = static_cast<Eigen::Index>(u.size());
    e.resize(t + 1);
    e(0) = u.front();
    for (Eigen::Index c = 1; c < t; ++c) e(c) = edge_between(u[c - 1], u[c]);
    e(t) = u.back();
    return e;
  }
  const int k = n_bins;
  const long last = static_cast<long>(n) - 1;
  std::vector<double> kept;
  kept.reserve(static_cast<std::size_t>(k) + 1);
  for (int q = 0; q <= k; ++q) {
    const double t = static_cast<double>(q) / static_cast<double>(k) * static_cast<double>(n - 1);
    const long pos = std::clamp(static_cast<long>(std::round(t)), 0L, last);
    const double c = sorted[static_cast<std::size_t>(pos)];
    // Only equal candidates merge: values apart by any amount, at any scale, stay apart.
    if (kept.empty() || c > kept.back()) kept.push_back(c);
  }
  // The first candidate is the minimum and the last the maximum, which exceeds it.
  return Eigen::Map<const Eigen::VectorXd>(kept.data(), static_cast<Eigen::Index>(kept.size()));
}

}  // namespace

double binary_midpoint(double a, double b) {
  double mid = (a + b) * 0.5;
  // Two huge edges of one sign overflow their sum; halving first keeps the midpoint between them.
  if (std::isinf(mid) && std::isfinite(a) && std::isfinite(b)) mid = a * 0.5 + b * 0.5;
  // Between two adjacent doubles the midpoint rounds onto one of them; it must stay below b.
  return mid < b ? mid : a;
}

std::vector<bool> Binner::fit(const Eigen::MatrixXd& X, int n_bins) {
  if (n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
  if (n_bins > 256) {
    throw std::invalid_argument("Binner::fit: n_bins is " + std::to_string(n_bins) +
                                ", codes are 8 bits so at most 256 bins");
  }
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  if (n == 0) {
    throw std::invalid_argument("Binner::fit: X has no rows (0 x " + std::to_string(d) + ")");
  }
  std::vector<Eigen::VectorXd> new_edges(static_cast<std::size_t>(d));
  std::vector<char> binary(static_cast<std::size_t>(d), 0);
  const auto fit_column = [&](int j, std::vector<double>& col) {
    // A missing cell (NaN) takes no part in the edges; it has a code of its own past the last bin.
    col.clear();
    for (Eigen::Index i = 0; i < n; ++i) {
      if (!std::isnan(X(i, j))) col.push_back(X(i, j));
    }
    // That code must fit in 8 bits too, so a column with missing cells has at most 255 bins.
    const int bins = static_cast<Eigen::Index>(col.size()) < n ? std::min(n_bins, kMaxCodes - 1) : n_bins;
    // One full sort yields both the distinct values and every order statistic.
    std::sort(col.begin(), col.end());
    bool b = false;
    new_edges[static_cast<std::size_t>(j)] = column_edges(col, bins, b);
    binary[static_cast<std::size_t>(j)] = b;
  };
  // Columns are sorted apart, on the compute pool once they are long enough to repay it.
  parallel_for_with_buffers(static_cast<int>(d), static_cast<std::size_t>(n), n >= kParallelSortRows && d > 1,
                            fit_column);
  this->n_bins = n_bins;
  edges = std::move(new_edges);
  is_binary.assign(binary.begin(), binary.end());
  fitted = true;
  return is_binary;
}

BinCodes Binner::transform(const Eigen::MatrixXd& X) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  const Eigen::Index d = static_cast<Eigen::Index>(edges.size());
  if (X.cols() != d) {
    throw std::invalid_argument("Binner::transform: X has " + std::to_string(X.cols()) +
                                " columns, fitted on " + std::to_string(d));
  }
  const Eigen::Index n = X.rows();
  BinCodes codes(n, d);
  // Blocks of rows on the compute pool: the codes are stored row by row, so each task writes a
  // stretch of its own.
  constexpr Eigen::Index kBlockRows = 4096;
  const Eigen::Index n_blocks = (n + kBlockRows - 1) / kBlockRows;
  parallel_for(static_cast<int>(n_blocks), [&](int blk) {
    const Eigen::Index r0 = blk * kBlockRows;
    const Eigen::Index r1 = std::min(n, r0 + kBlockRows);
    for (Eigen::Index j = 0; j < d; ++j) {
      const Eigen::VectorXd& e = edges[static_cast<std::size_t>(j)];
      const Eigen::Index m = e.size();
      // A column fitted without missing cells may have all 256 codes in use: there NaN shares the last.
      const std::uint8_t missing = static_cast<std::uint8_t>(std::min(missing_code(m), kMaxCodes - 1));
      if (is_binary[static_cast<std::size_t>(j)]) {
        const double mid = binary_midpoint(e(0), e(1));
        for (Eigen::Index i = r0; i < r1; ++i) {
          const double x = X(i, j);
          codes(i, j) = x <= mid ? 0 : std::isnan(x) ? missing : 1;
        }
        continue;
      }
      const double* first = e.data();
      const double* end = first + m;
      const Eigen::Index top = m - 2;
      for (Eigen::Index i = r0; i < r1; ++i) {
        const double x = X(i, j);
        if (std::isnan(x)) {
          codes(i, j) = missing;
          continue;
        }
        const Eigen::Index b = std::upper_bound(first, end, x) - first;
        const Eigen::Index code = b == 0 ? 0 : std::min(b - 1, top);
        codes(i, j) = static_cast<std::uint8_t>(code);
      }
    }
  });
  return codes;
}

double Binner::get_threshold(int feature, int bin) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  if (feature < 0 || static_cast<std::size_t>(feature) >= edges.size()) {
    throw std::out_of_range("Binner::get_threshold: feature " + std::to_string(feature) + " outside the " +
                            std::to_string(edges.size()) + " fitted columns");
  }
  const Eigen::VectorXd& e = edges[static_cast<std::size_t>(feature)];
  if (bin < 0 || static_cast<Eigen::Index>(bin) >= e.size() - 1) throw std::out_of_range("bin out of range");
  return (e(bin) + e(bin + 1)) * 0.5;
}

std::vector<Eigen::VectorXd> split_thresholds(const Binner& binner) {
  std::vector<Eigen::VectorXd> table(binner.edges.size());
  for (std::size_t j = 0; j < table.size(); ++j) {
    const Eigen::VectorXd& e = binner.edges[j];
    Eigen::VectorXd& t = table[j];
    if (binner.is_binary[j]) {
      // Three entries give the one candidate "code 0 | code 1"; a constant column keeps two and none.
      if (e(0) < e(1)) {
        t.resize(3);
        t << e(0), binary_midpoint(e(0), e(1)), e(1);
      } else {
        t = e;
      }
      continue;
    }
    // The tree scores "code <= j", which is v < e(j + 1), and routes v <= threshold: the double just
    // below each inner edge makes the rows routed left exactly the rows scored left.
    t = e;
    for (Eigen::Index i = 1; i + 1 < t.size(); ++i) {
      t(i) = std::nextafter(t(i), -std::numeric_limits<double>::infinity());
    }
  }
  return table;
}

}  // namespace kolp
