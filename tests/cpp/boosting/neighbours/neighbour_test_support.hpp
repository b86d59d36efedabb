#pragma once

// Fixtures shared by the neighbour search's tests: rows and targets, the estimate's query draw
// written out on its own, and the plain search the blocked one replaced (a single distance table
// and a partial sort per query), which the blocked search must equal bit for bit.

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "boosting/neighbours/distance_table.hpp"
#include "partitioning/common/nan_order.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "tests/cpp/test_support.hpp"

namespace neighbour_test_support {

inline Eigen::MatrixXd random_rows(int n, int d, unsigned seed) {
  return test_support::uniform_rows<std::mt19937_64>(n, d, seed);
}

inline Eigen::VectorXd normal_noise(int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::VectorXd y(n);
  for (int i = 0; i < n; ++i) y(i) = g(gen);
  return y;
}

// The shuffle rule written out independently: every position, bit width by log2.
inline std::vector<int> reference_query_rows(int N, int seed) {
  std::vector<int> rows(N);
  std::iota(rows.begin(), rows.end(), 0);
  if (N <= 500) return rows;
  std::mt19937 gen(static_cast<std::uint32_t>(seed));
  for (int p = 0; p + 1 < N; ++p) {
    const std::uint32_t d = static_cast<std::uint32_t>(N - 1 - p);
    const int w = static_cast<int>(std::floor(std::log2(static_cast<double>(d)))) + 1;
    const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
    std::uint64_t v;
    do {
      v = gen() & mask;
    } while (v > d);
    std::swap(rows[p], rows[p + v]);
  }
  rows.resize(500);
  return rows;
}

// Partly smooth target: its smoothed share lies inside the linear range for 3 to 10 neighbours.
inline Eigen::VectorXd mixed_target(const Eigen::MatrixXd& X, unsigned seed) {
  return 0.6 * (3.0 * X.col(0)).array().sin().matrix() + normal_noise(static_cast<int>(X.rows()), seed);
}

// The single-product smoothing that the blocked one replaced, kept as its oracle: the whole
// m x N table from one product, then every query's partial sort over it.
inline Eigen::VectorXd plain_smoothed(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                      const std::vector<int>& rows, int k_eff) {
  const int N = static_cast<int>(X.rows());
  const int m = static_cast<int>(rows.size());
  const Eigen::MatrixXd Q = X(rows, Eigen::all);
  tarnel::RowMajorMatrixXd D;
  tarnel::squared_distance_table(Q, X, D);
  std::vector<int> cand(static_cast<std::size_t>(N));
  Eigen::VectorXd smoothed(m);
  for (int q = 0; q < m; ++q) {
    const double* dq = D.row(q).data();
    std::iota(cand.begin(), cand.end(), 0);
    std::partial_sort(cand.begin(), cand.begin() + (k_eff + 1), cand.end(),
                      [dq](int a, int b) { return kolp::nan_last_less(dq[a], dq[b]); });
    const int self = rows[static_cast<std::size_t>(q)];
    double sum = 0.0;
    int taken = 0;
    for (int j = 0; j <= k_eff && taken < k_eff; ++j) {
      const int r = cand[static_cast<std::size_t>(j)];
      if (r == self) continue;
      sum += y(r);
      ++taken;
    }
    smoothed(q) = sum / static_cast<double>(taken);
  }
  return smoothed;
}

// The whole estimate around the plain smoothing, as it stood before the blocking.
inline double plain_estimate(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed) {
  const Eigen::Index L = y.size();
  double mu = 0.0;
  for (Eigen::Index i = 0; i < L; ++i) mu += y(i);
  mu /= static_cast<double>(L);
  double v_y = 0.0;
  for (Eigen::Index i = 0; i < L; ++i) v_y += (y(i) - mu) * (y(i) - mu);
  v_y /= static_cast<double>(L);
  if (v_y < 1e-12) return 0.0;
  const int N = static_cast<int>(X.rows());
  const int k_eff = std::min({k, N < 120 ? 3 : N / 30, N - 1});
  if (k_eff < 1) return 1.0;
  const Eigen::VectorXd smoothed = plain_smoothed(X, y, reference_query_rows(N, seed), k_eff);
  const int m = static_cast<int>(smoothed.size());
  double mu_s = 0.0;
  for (int q = 0; q < m; ++q) mu_s += smoothed(q);
  mu_s /= static_cast<double>(m);
  double v_s = 0.0;
  for (int q = 0; q < m; ++q) v_s += (smoothed(q) - mu_s) * (smoothed(q) - mu_s);
  v_s /= static_cast<double>(m);
  const double r = (v_s / v_y - 0.15) / 0.45;
  if (std::isnan(r)) return 1.0;
  return std::max(std::min(r, 1.0), 0.0);
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Restores the hardware thread count when a test ends.
struct ThreadCountGuard {
  ~ThreadCountGuard() { kolp::set_compute_threads(0); }
};

}  // namespace neighbour_test_support
