#include "boosting/neighbours/noise_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>

#include "boosting/neighbours/nearest_search.hpp"
#include "boosting/neighbours/search_ahead.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace tarnel {

namespace {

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
  const std::uint32_t mask = w >= 32 ? 0xFFFFFFFFu : ((std::uint32_t{1} << w) - 1u);
  std::uint32_t v = static_cast<std::uint32_t>(gen()) & mask;
  while (v > d) v = static_cast<std::uint32_t>(gen()) & mask;
  return v;
}

// Mean target of the first k_eff rows of a query's nearest (k_eff + 1 rows, nearest first) other
// than the query itself.
double neighbour_mean(const int* nearest, int k_eff, int self, const Eigen::VectorXd& y) {
  double sum = 0.0;
  int taken = 0;
  for (int j = 0; j <= k_eff && taken < k_eff; ++j) {
    const int r = nearest[j];
    if (r == self) continue;
    sum += y(r);
    ++taken;
  }
  return sum / static_cast<double>(taken);
}

}  // namespace

namespace detail {

int noise_neighbour_count(int k, int N) { return std::min({k, N < 120 ? 3 : N / 30, N - 1}); }

std::vector<int> noise_query_rows(int N, int seed) {
  const int m = std::min(N, kMaxNoiseQueries);
  std::vector<int> rows(static_cast<std::size_t>(N));
  std::iota(rows.begin(), rows.end(), 0);
  if (N > kMaxNoiseQueries) {
    std::mt19937 gen(static_cast<std::uint32_t>(seed));
    std::uint32_t d = static_cast<std::uint32_t>(N - 1);
    // Swaps from position m on never reach the first m entries, so the shuffle stops there.
    for (int p = 0; p < m && p < N - 1; ++p, --d) {
      const std::uint32_t i = draw_upto(gen, d);
      if (i != 0) std::swap(rows[static_cast<std::size_t>(p)], rows[static_cast<std::size_t>(p) + i]);
    }
    rows.resize(static_cast<std::size_t>(m));
  }
  return rows;
}

Eigen::VectorXd smoothed_neighbour_means(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                         const std::vector<int>& queries, int k_eff, int block_queries,
                                         int chunk_rows) {
  const std::vector<int> rows = nearest_rows(X, queries, k_eff, block_queries, chunk_rows);
  Eigen::VectorXd smoothed(static_cast<Eigen::Index>(queries.size()));
  for (std::size_t q = 0; q < queries.size(); ++q) {
    smoothed(static_cast<Eigen::Index>(q)) = neighbour_mean(rows.data() + q * static_cast<std::size_t>(k_eff + 1),
                                                            k_eff, queries[q], y);
  }
  return smoothed;
}

}  // namespace detail

namespace {

// The mean squared deviation of v's entries from their mean, both sums in entry order.
double spread(const Eigen::VectorXd& v) {
  const Eigen::Index n = v.size();
  double mu = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) mu += v(i);
  mu /= static_cast<double>(n);
  double sq = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) sq += (v(i) - mu) * (v(i) - mu);
  return sq / static_cast<double>(n);
}

// Per query the mean target of its k_eff nearest other rows, their rows taken from the cache or
// measured and added to it.
Eigen::VectorXd cached_neighbour_means(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<int>& queries,
                                       int k_eff, NeighbourCache& cache) {
  detail::find_neighbours(cache, X, queries, k_eff);
  const int heap = k_eff + 1;
  Eigen::VectorXd smoothed(static_cast<Eigen::Index>(queries.size()));
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const std::size_t row = static_cast<std::size_t>(queries[q]);
    smoothed(static_cast<Eigen::Index>(q)) =
        neighbour_mean(cache.nearest.data() + row * static_cast<std::size_t>(heap), k_eff, queries[q], y);
  }
  return smoothed;
}

double noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed, NeighbourCache* cache) {
  if (y.size() != X.rows()) {
    throw std::invalid_argument(
        kolp::size_mismatch("estimate_noise_modulation", "y", y.size(), "entries", "X", X.rows(), "rows"));
  }
  const double v_y = spread(y);
  if (v_y < 1e-12) return 0.0;

  const int N = static_cast<int>(X.rows());
  const int k_eff = detail::noise_neighbour_count(k, N);
  if (k_eff < 1) return 1.0;

  const std::vector<int> rows = detail::noise_query_rows(N, seed);

  const Eigen::VectorXd smoothed =
      cache ? cached_neighbour_means(X, y, rows, k_eff, *cache)
            : detail::smoothed_neighbour_means(X, y, rows, k_eff, detail::noise_block_queries(N),
                                               detail::noise_chunk_rows(N, static_cast<int>(X.cols())));

  const double v_s = spread(smoothed);

  const double r = (v_s / v_y - 0.15) / 0.45;
  if (std::isnan(r)) return 1.0;
  return std::max(std::min(r, 1.0), 0.0);
}

}  // namespace

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed) {
  return noise_modulation(X, y, k, seed, nullptr);
}

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed,
                                 NeighbourCache& cache) {
  return noise_modulation(X, y, k, seed, &cache);
}

}  // namespace tarnel
