#include "partitioning/binner.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "partitioning/compute_pool.hpp"

namespace kolp {

namespace {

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
  const int k = static_cast<int>(std::min<std::size_t>(u.size(), static_cast<std::size_t>(n_bins)));
  const long last = static_cast<long>(n) - 1;
  std::vector<double> kept;
  kept.reserve(static_cast<std::size_t>(k) + 1);
  for (int q = 0; q <= k; ++q) {
    const double t = static_cast<double>(q) / static_cast<double>(k) * static_cast<double>(n - 1);
    const long pos = std::clamp(static_cast<long>(std::round(t)), 0L, last);
    const double c = sorted[static_cast<std::size_t>(pos)];
    if (kept.empty() || c > kept.back() + 1e-15) kept.push_back(c);
  }
  if (kept.size() < 2) {
    e.resize(2);
    e << u.front(), u.back();
  } else {
    e = Eigen::Map<const Eigen::VectorXd>(kept.data(), static_cast<Eigen::Index>(kept.size()));
  }
  return e;
}

}  // namespace

double binary_midpoint(double a, double b) {
  const double mid = (a + b) * 0.5;
  // Two huge edges of one sign overflow their sum; halving first keeps the midpoint between them.
  return std::isinf(mid) && std::isfinite(a) && std::isfinite(b) ? a * 0.5 + b * 0.5 : mid;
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
    // A missing cell (NaN) takes no part in the edges; it codes into the last bin.
    col.clear();
    for (Eigen::Index i = 0; i < n; ++i) {
      if (!std::isnan(X(i, j))) col.push_back(X(i, j));
    }
    // One full sort yields both the distinct values and every order statistic.
    std::sort(col.begin(), col.end());
    bool b = false;
    new_edges[static_cast<std::size_t>(j)] = column_edges(col, n_bins, b);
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
      if (is_binary[static_cast<std::size_t>(j)]) {
        const double mid = binary_midpoint(e(0), e(1));
        // NaN goes to the last bin here too, the side every split sends it to.
        for (Eigen::Index i = r0; i < r1; ++i) codes(i, j) = X(i, j) <= mid ? 0 : 1;
        continue;
      }
      const double* first = e.data();
      const double* end = first + m;
      const Eigen::Index top = m - 2;
      for (Eigen::Index i = r0; i < r1; ++i) {
        // NaN compares below no edge, so it lands past the end: the last bin.
        const Eigen::Index b = std::upper_bound(first, end, X(i, j)) - first;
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

}  // namespace kolp
