/*
 * Measures how much of a target's variance is left once the targets of sampled rows are replaced
 * by the means of their nearest other rows, and maps that share to [0, 1].
 * estimate_noise_modulation picks the query rows, has squared_distance_table measure them against
 * all rows, ranks each query's candidates and compares the two variances. Both table overloads run
 * the same template; the estimate takes the row-major one because it reads a query's distances
 * through a plain pointer. No state outlives a call, so a seed repeats its sample.
 */
#include "boosting/noise_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/nan_order.hpp"

namespace tarnel {

namespace {

template <typename Table>
void fill_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, Table& out) {
  if (Q.cols() != R.cols()) {
    throw std::invalid_argument("squared_distance_table: queries have " + std::to_string(Q.cols()) +
                                " columns, references " + std::to_string(R.cols()));
  }
  const Eigen::VectorXd q_norm = Q.rowwise().squaredNorm();
  const Eigen::VectorXd r_norm = R.rowwise().squaredNorm();
  out.resize(Q.rows(), R.rows());
  // noalias writes the product into out without a temporary, so out must not be Q or R.
  out.noalias() = -2.0 * (Q * R.transpose());
  // One pass: (-2ab + |a|^2) + |b|^2, then cancellation's tiny negatives for (nearly) coinciding
  // rows set to 0; NaN stays NaN.
  out = ((out.colwise() + q_norm).rowwise() + r_norm.transpose()).unaryExpr([](double v) {
    return v < 0.0 ? 0.0 : v;
  });
}

// Bit width of d >= 1: 1 for 1, 2 for 2 and 3, ...
int bit_width(std::uint32_t d) {
  int w = 0;
  while (d != 0) {
    ++w;
    d >>= 1;
  }
  return w;
}

// Uniform draw in [0, d] by masking to d's bit width and rejecting values above d.
std::uint32_t draw_upto(std::mt19937& gen, std::uint32_t d) {
  const int w = bit_width(d);
  // For d = 5 the mask is 7, and draws of 6 and 7 are repeated. Width 32 is apart because shifting
  // a 32-bit value by 32 is undefined.
  const std::uint32_t mask = w >= 32 ? 0xFFFFFFFFu : ((std::uint32_t{1} << w) - 1u);
  std::uint32_t v = static_cast<std::uint32_t>(gen()) & mask;
  while (v > d) v = static_cast<std::uint32_t>(gen()) & mask;
  return v;
}

}  // namespace

void squared_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, Eigen::MatrixXd& out) {
  fill_distance_table(Q, R, out);
}

void squared_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, RowMajorMatrixXd& out) {
  fill_distance_table(Q, R, out);
}

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed) {
  if (y.size() != X.rows()) {
    throw std::invalid_argument("estimate_noise_modulation: y has " + std::to_string(y.size()) +
                                " entries, X has " + std::to_string(X.rows()) + " rows");
  }
  const Eigen::Index L = y.size();
  double mu = 0.0;
  for (Eigen::Index i = 0; i < L; ++i) mu += y(i);
  mu /= static_cast<double>(L);
  double v_y = 0.0;
  for (Eigen::Index i = 0; i < L; ++i) v_y += (y(i) - mu) * (y(i) - mu);
  v_y /= static_cast<double>(L);
  // An empty y gives NaN here and passes on; k_eff is then below 1 and the result 1.
  if (v_y < 1e-12) return 0.0;

  const int N = static_cast<int>(X.rows());
  // N = 90 allows 3 neighbours, N = 600 allows 20; N - 1 leaves out the query itself.
  const int k_eff = std::min({k, N < 120 ? 3 : N / 30, N - 1});
  if (k_eff < 1) return 1.0;

  constexpr int kMaxQueries = 500;
  const int m = std::min(N, kMaxQueries);
  std::vector<int> rows(static_cast<std::size_t>(N));
  std::iota(rows.begin(), rows.end(), 0);
  if (N > kMaxQueries) {
    std::mt19937 gen(static_cast<std::uint32_t>(seed));
    std::uint32_t d = static_cast<std::uint32_t>(N - 1);
    // Swaps from position m on never reach the first m entries, so the shuffle stops there.
    for (int p = 0; p < m && p < N - 1; ++p, --d) {
      const std::uint32_t i = draw_upto(gen, d);
      // d is the distance from p to the last row, so p + i never exceeds N - 1.
      if (i != 0) std::swap(rows[static_cast<std::size_t>(p)], rows[static_cast<std::size_t>(p) + i]);
    }
    rows.resize(static_cast<std::size_t>(m));
  }

  Eigen::MatrixXd Q(m, X.cols());
  for (int q = 0; q < m; ++q) Q.row(q) = X.row(rows[static_cast<std::size_t>(q)]);
  RowMajorMatrixXd D;
  squared_distance_table(Q, X, D);

  std::vector<int> cand(static_cast<std::size_t>(N));
  Eigen::VectorXd smoothed(m);
  for (int q = 0; q < m; ++q) {
    const double* dq = D.row(q).data();
    std::iota(cand.begin(), cand.end(), 0);
    // A row with NaN in X has NaN distances; NaN-last keeps the order strict and such rows last.
    std::partial_sort(cand.begin(), cand.begin() + (k_eff + 1), cand.end(),
                      [dq](int a, int b) { return kolp::nan_last_less(dq[a], dq[b]); });
    const int self = rows[static_cast<std::size_t>(q)];
    double sum = 0.0;
    int taken = 0;
    // The query fills at most one of the k_eff + 1 places, so exactly k_eff rows are taken. The
    // bound on taken matters when coinciding rows push the query out of the list.
    for (int j = 0; j <= k_eff && taken < k_eff; ++j) {
      const int r = cand[static_cast<std::size_t>(j)];
      if (r == self) continue;
      sum += y(r);
      ++taken;
    }
    smoothed(q) = sum / static_cast<double>(taken);
  }

  double mu_s = 0.0;
  for (int q = 0; q < m; ++q) mu_s += smoothed(q);
  mu_s /= static_cast<double>(m);
  double v_s = 0.0;
  for (int q = 0; q < m; ++q) v_s += (smoothed(q) - mu_s) * (smoothed(q) - mu_s);
  v_s /= static_cast<double>(m);

  // Shares up to 0.15 map to 0 and from 0.6 to 1; 0.375 gives 0.5.
  const double r = (v_s / v_y - 0.15) / 0.45;
  // Tested first because min and max in this order would let a NaN through.
  if (std::isnan(r)) return 1.0;
  return std::max(std::min(r, 1.0), 0.0);
}

}  // namespace tarnel
