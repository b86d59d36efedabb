#include "boosting/neighbours/noise_estimate.hpp"

#include "boosting/neighbours/distance_blocks.hpp"
#include "boosting/neighbours/distance_table.hpp"
#include "boosting/neighbours/nearest_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/common/nan_order.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using tarnel::estimate_noise_modulation;
using test_support::brute_distance;

Eigen::MatrixXd random_rows(int n, int d, unsigned seed) {
  return test_support::uniform_rows<std::mt19937_64>(n, d, seed);
}

Eigen::VectorXd normal_noise(int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::VectorXd y(n);
  for (int i = 0; i < n; ++i) y(i) = g(gen);
  return y;
}

// The shuffle rule written out independently: every position, bit width by log2.
std::vector<int> reference_query_rows(int N, int seed) {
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

// Brute force: a double loop of distances; per query its 12 nearest other rows, nearest first.
struct Oracle {
  std::vector<std::vector<int>> nearest;
  double v_y;
  Eigen::VectorXd y;

  Oracle(const Eigen::MatrixXd& X, const Eigen::VectorXd& target, int seed) : y(target) {
    const int N = static_cast<int>(X.rows());
    const double mu = y.mean();
    v_y = (y.array() - mu).square().mean();
    for (int q : reference_query_rows(N, seed)) {
      // Insertion into a sorted list of the 12 nearest; ties keep the lower row.
      std::vector<std::pair<double, int>> best;
      for (int j = 0; j < N; ++j) {
        if (j == q) continue;
        const std::pair<double, int> e(brute_distance(X, q, X, j), j);
        if (best.size() == 12 && !(e < best.back())) continue;
        best.insert(std::upper_bound(best.begin(), best.end(), e), e);
        if (best.size() > 12) best.pop_back();
      }
      std::vector<int> rows;
      for (const auto& e : best) rows.push_back(e.second);
      nearest.push_back(rows);
    }
  }

  double estimate(int k_eff) const {
    std::vector<double> s;
    for (const auto& rows : nearest) {
      double sum = 0.0;
      for (int t = 0; t < k_eff; ++t) sum += y(rows[t]);
      s.push_back(sum / k_eff);
    }
    const double mu_s = std::accumulate(s.begin(), s.end(), 0.0) / s.size();
    double v_s = 0.0;
    for (double v : s) v_s += (v - mu_s) * (v - mu_s);
    v_s /= s.size();
    const double r = (v_s / v_y - 0.15) / 0.45;
    return std::isnan(r) ? 1.0 : std::clamp(r, 0.0, 1.0);
  }
};

double reference_estimate(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k_eff, int seed) {
  return Oracle(X, y, seed).estimate(k_eff);
}

// Partly smooth target: its smoothed share lies inside the linear range for 3 to 10 neighbours.
Eigen::VectorXd mixed_target(const Eigen::MatrixXd& X, unsigned seed) {
  return 0.6 * (3.0 * X.col(0)).array().sin().matrix() + normal_noise(static_cast<int>(X.rows()), seed);
}

// The single-product smoothing that the blocked one replaced, kept as its oracle: the whole
// m x N table from one product, then every query's partial sort over it.
Eigen::VectorXd plain_smoothed(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<int>& rows,
                               int k_eff) {
  const int N = static_cast<int>(X.rows());
  const int m = static_cast<int>(rows.size());
  Eigen::MatrixXd Q(m, X.cols());
  for (int q = 0; q < m; ++q) Q.row(q) = X.row(rows[static_cast<std::size_t>(q)]);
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
double plain_estimate(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed) {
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

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Restores the hardware thread count when a test ends.
struct ThreadCountGuard {
  ~ThreadCountGuard() { kolp::set_compute_threads(0); }
};

struct BlockCase {
  int N;
  int d;
  int repeats;     // every row of X occurs this often (ties), 1 for none
  int nan_x_rows;  // rows of X with a NaN entry, spread over X
  bool nan_y;      // one NaN target
};

std::string block_case_name(const BlockCase& c) {
  std::string s = "N" + std::to_string(c.N) + "_d" + std::to_string(c.d);
  if (c.repeats > 1) s += "_ties" + std::to_string(c.repeats);
  if (c.nan_x_rows > 0) s += "_nanX" + std::to_string(c.nan_x_rows);
  if (c.nan_y) s += "_nanY";
  return s;
}

class BlockedSmoothing : public ::testing::TestWithParam<BlockCase> {};

// Every way of cutting the queries into blocks, at every thread count, gives the plain single
// product's smoothed values bit for bit, and so the same estimate.
TEST_P(BlockedSmoothing, EqualsThePlainTableBitForBit) {
  const BlockCase c = GetParam();
  const ThreadCountGuard guard;
  const int distinct = (c.N + c.repeats - 1) / c.repeats;
  const Eigen::MatrixXd base = test_support::normal_rows<std::mt19937_64>(distinct, c.d, 300 + c.N + c.d);
  Eigen::MatrixXd X(c.N, c.d);
  for (int i = 0; i < c.N; ++i) X.row(i) = base.row((i * 7) % distinct);
  for (int t = 0; t < c.nan_x_rows; ++t) X((t * 37 + 5) % c.N, t % c.d) = test_support::kNaN;
  Eigen::VectorXd y = mixed_target(X.cwiseMax(-1e300), 400 + c.N);
  if (c.nan_y) y(c.N / 3) = test_support::kNaN;

  const int k_eff = std::min({10, c.N < 120 ? 3 : c.N / 30, c.N - 1});
  const std::vector<int> queries = reference_query_rows(c.N, 42);
  const Eigen::VectorXd expected = plain_smoothed(X, y, queries, k_eff);
  Eigen::MatrixXd Q(static_cast<Eigen::Index>(queries.size()), c.d);
  for (std::size_t q = 0; q < queries.size(); ++q) Q.row(static_cast<Eigen::Index>(q)) = X.row(queries[q]);
  tarnel::RowMajorMatrixXd expected_table;
  tarnel::squared_distance_table(Q, X, expected_table);
  const double expected_estimate = plain_estimate(X, y, 10, 42);
  const int hw = kolp::compute_threads();

  struct Run {
    int threads;
    int block;  // queries per block, -1: what the estimate picks
    int chunk;  // rows per chunk, -1: what the estimate picks
  };
  const Run runs[] = {{1, -1, -1}, {3, -1, -1}, {hw, -1, -1}, {hw, 0, 0},
                      {hw, 4, 24},  {2, 12, 96}, {hw, 36, 48}, {3, 0, 240}};
  for (const Run run : runs) {
    const int block = run.block < 0 ? tarnel::detail::noise_block_queries(c.N) : run.block;
    const int chunk = run.chunk < 0 ? tarnel::detail::noise_chunk_rows(c.N, c.d) : run.chunk;
    SCOPED_TRACE(std::to_string(run.threads) + " threads, blocks of " + std::to_string(block) + " queries and " +
                 std::to_string(chunk) + " rows");
    kolp::set_compute_threads(run.threads);
    const tarnel::RowMajorMatrixXd table = tarnel::detail::blocked_distance_table(X, queries, block, chunk);
    ASSERT_EQ(table.rows(), expected_table.rows());
    ASSERT_EQ(table.cols(), expected_table.cols());
    for (Eigen::Index q = 0; q < table.rows(); ++q) {
      if (std::memcmp(table.row(q).data(), expected_table.row(q).data(), sizeof(double) * table.cols()) == 0) continue;
      for (Eigen::Index j = 0; j < table.cols(); ++j) {
        ASSERT_TRUE(same_bits(table(q, j), expected_table(q, j))) << "query " << q << ", row " << j;
      }
    }
    const Eigen::VectorXd got = tarnel::detail::smoothed_neighbour_means(X, y, queries, k_eff, block, chunk);
    ASSERT_EQ(got.size(), expected.size());
    for (Eigen::Index q = 0; q < got.size(); ++q) {
      ASSERT_TRUE(same_bits(got(q), expected(q))) << "query " << q << ": " << got(q) << " vs " << expected(q);
    }
    if (run.block < 0) {
      EXPECT_TRUE(same_bits(estimate_noise_modulation(X, y, 10, 42), expected_estimate));
    }
  }
  // One neighbour, and heaps longer than a chunk (up to every row).
  for (const int k : {1, std::min(c.N - 1, 60), c.N <= 130 ? c.N - 1 : 0}) {
    if (k < 1) continue;
    const Eigen::VectorXd plain = plain_smoothed(X, y, queries, k);
    for (const Run run : {Run{hw, 4, 24}, Run{2, 36, 48}, Run{hw, 0, 0}}) {
      SCOPED_TRACE(std::to_string(k) + " neighbours, blocks of " + std::to_string(run.block) + " queries and " +
                   std::to_string(run.chunk) + " rows");
      kolp::set_compute_threads(run.threads);
      const Eigen::VectorXd got = tarnel::detail::smoothed_neighbour_means(X, y, queries, k, run.block, run.chunk);
      for (Eigen::Index q = 0; q < got.size(); ++q) {
        ASSERT_TRUE(same_bits(got(q), plain(q))) << "query " << q << ": " << got(q) << " vs " << plain(q);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockedSmoothing,
    ::testing::Values(BlockCase{5, 1, 1, 0, false}, BlockCase{13, 1, 1, 0, false}, BlockCase{64, 1, 1, 0, false},
                      BlockCase{65, 1, 2, 0, false}, BlockCase{501, 1, 3, 0, false},
                      BlockCase{1203, 1, 1, 0, false}, BlockCase{13, 2, 1, 0, false},
                      BlockCase{63, 2, 1, 1, false}, BlockCase{127, 2, 1, 0, true}, BlockCase{500, 2, 4, 0, false},
                      BlockCase{501, 2, 1, 3, false}, BlockCase{1001, 2, 2, 5, true},
                      BlockCase{64, 20, 1, 0, false}, BlockCase{301, 20, 2, 0, false},
                      BlockCase{499, 20, 1, 2, false}, BlockCase{500, 20, 1, 0, false},
                      BlockCase{501, 20, 3, 1, true}, BlockCase{1203, 20, 1, 0, false},
                      BlockCase{65, 100, 1, 0, false}, BlockCase{127, 100, 2, 1, false},
                      BlockCase{261, 100, 1, 0, false}),
    [](const auto& info) { return block_case_name(info.param); });

// Estimates on the same rows that share a cache give, step after step, the estimates made without
// one: the rows queried again, those met for the first time, and sets smaller than one draw.
TEST(NeighbourCache, GivesTheUncachedEstimatesBitForBit) {
  const ThreadCountGuard guard;
  struct Case {
    int N, d, repeats, nan_x_rows;
  };
  for (const Case c : {Case{90, 2, 1, 0}, Case{499, 3, 2, 2}, Case{500, 20, 1, 0}, Case{501, 1, 3, 4},
                       Case{777, 20, 1, 3}, Case{1203, 5, 2, 0}, Case{2000, 100, 1, 1}}) {
    SCOPED_TRACE("N " + std::to_string(c.N) + ", d " + std::to_string(c.d));
    const int distinct = (c.N + c.repeats - 1) / c.repeats;
    const Eigen::MatrixXd base = test_support::normal_rows<std::mt19937_64>(distinct, c.d, 900 + c.N);
    Eigen::MatrixXd X(c.N, c.d);
    for (int i = 0; i < c.N; ++i) X.row(i) = base.row((i * 5) % distinct);
    for (int t = 0; t < c.nan_x_rows; ++t) X((t * 41 + 3) % c.N, t % c.d) = test_support::kNaN;
    for (const int threads : {1, kolp::compute_threads()}) {
      kolp::set_compute_threads(threads);
      tarnel::NeighbourCache cache;
      // Seeds repeat, so that some steps find every query known.
      for (const int seed : {7, 8, 7, 9, 10, 8, 11}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, seed " + std::to_string(seed));
        const Eigen::VectorXd y = mixed_target(X.cwiseMax(-1e300), 500 + seed);
        const double plain = estimate_noise_modulation(X, y, 10, seed);
        ASSERT_TRUE(same_bits(estimate_noise_modulation(X, y, 10, seed, cache), plain));
      }
      // Other rows of the same shape: the cache starts afresh.
      const Eigen::MatrixXd other = X.array() + 0.5;
      const Eigen::VectorXd y = normal_noise(c.N, 3);
      ASSERT_TRUE(same_bits(estimate_noise_modulation(other, y, 10, 7, cache), estimate_noise_modulation(other, y, 10, 7)));
      // Fewer neighbours asked for: the cache starts afresh too.
      ASSERT_TRUE(same_bits(estimate_noise_modulation(other, y, 3, 7, cache), estimate_noise_modulation(other, y, 3, 7)));
      // The same rows changed in place and the cache cleared: nothing measured on the old rows is used.
      Eigen::MatrixXd in_place = other;
      ASSERT_TRUE(same_bits(estimate_noise_modulation(in_place, y, 10, 7, cache),
                            estimate_noise_modulation(in_place, y, 10, 7)));
      for (int j = 0; j < c.d; ++j) in_place.col(j).array() += 0.3 * (j + 1);
      in_place.col(0).array() *= -1.5;
      cache.clear();
      ASSERT_TRUE(same_bits(estimate_noise_modulation(in_place, y, 10, 7, cache),
                            estimate_noise_modulation(in_place, y, 10, 7)));
    }
  }
}

// A search on rows the cache knows first rules rows out in single precision. Whatever the scale
// of the rows, and where many rows lie about as far from a query as its farthest neighbour, every
// query's nearest rows are those the plain search finds, in the same order.
TEST(NeighbourCache, RowsRuledOutRoughlyAreNeverNear) {
  const ThreadCountGuard guard;
  struct Case {
    const char* name;
    int d;
    double scale;   // of every value
    double offset;  // added to every value
    int ties;       // every row occurs this often, each copy moved by a relative 1e-13
    double outlier; // one value set to this, when not 0 (NaN too)
  };
  const Case cases[] = {
      {"unit", 20, 1.0, 0.0, 1, 0.0},
      {"near_ties", 20, 1.0, 0.0, 40, 0.0},
      {"few_columns_near_ties", 3, 1.0, 0.0, 25, 0.0},
      {"large", 20, 1.0e9, 0.0, 3, 0.0},
      {"largest_kept", 8, 1.0, 0.0, 1, 4294967296.0},
      {"beyond_single", 8, 1.0, 0.0, 1, 1.0e10},
      {"offset", 20, 1.0e-2, 1.0e4, 2, 0.0},
      {"small", 20, 1.0e-9, 0.0, 2, 0.0},
      {"below_norm_floor", 20, 1.0e-11, 0.0, 1, 0.0},
      {"subnormal_single", 5, 1.0e-41, 0.0, 2, 0.0},
      {"many_columns", 100, 1.0, 0.0, 4, 0.0},
      {"missing", 20, 1.0, 0.0, 2, test_support::kNaN},
      {"infinite", 8, 1.0, 0.0, 1, std::numeric_limits<double>::infinity()},
  };
  const int N = 2400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int distinct = (N + c.ties - 1) / c.ties;
    const Eigen::MatrixXd base = test_support::normal_rows<std::mt19937_64>(distinct, c.d, 70 + c.d);
    Eigen::MatrixXd X(N, c.d);
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < c.d; ++j)
        X(i, j) = c.offset + c.scale * base((i * 11) % distinct, j) * (1.0 + 1e-13 * ((i * 7 + j) % 5));
    if (c.outlier != 0.0) X(N / 2, 1) = c.outlier;
    const Eigen::VectorXd y = normal_noise(N, 5);
    for (const int threads : {1, kolp::compute_threads()}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      kolp::set_compute_threads(threads);
      tarnel::NeighbourCache cache;
      for (const int seed : {3, 4}) {
        const double plain = estimate_noise_modulation(X, y, 10, seed);
        ASSERT_TRUE(same_bits(estimate_noise_modulation(X, y, 10, seed, cache), plain));
      }
      std::vector<int> queried;
      for (int r = 0; r < N; ++r)
        if (cache.known[static_cast<std::size_t>(r)]) queried.push_back(r);
      ASSERT_FALSE(queried.empty());
      const int heap = cache.heap;
      // Cut as the cache's searches cut the rows: rows at equal distances then end in the same order.
      const std::vector<int> expected = tarnel::detail::nearest_rows(
          X, queried, heap - 1, tarnel::detail::noise_block_queries(N), tarnel::detail::noise_chunk_rows(N, c.d));
      for (std::size_t q = 0; q < queried.size(); ++q) {
        const int* const got = cache.nearest.data() + static_cast<std::size_t>(queried[q]) * heap;
        for (int j = 0; j < heap; ++j) {
          ASSERT_EQ(got[j], expected[q * static_cast<std::size_t>(heap) + static_cast<std::size_t>(j)])
              << "query row " << queried[q] << ", neighbour " << j;
        }
      }
    }
  }
}

// The distances of every depth, those the wide products take and those deeper ones that stay with
// the matrix kernel, and of every count of last rows past a whole group of 4.
TEST(BlockedSmoothing, TableAtEveryDepthEqualsThePlainProduct) {
  const ThreadCountGuard guard;
  for (const int d : {3, 7, 33, 64, 129, 248, 249, 300}) {
    for (const int N : {96, 97, 98, 1203}) {
      SCOPED_TRACE("d " + std::to_string(d) + ", N " + std::to_string(N));
      const Eigen::MatrixXd X = test_support::normal_rows<std::mt19937_64>(N, d, 70 + N + d);
      const std::vector<int> queries = reference_query_rows(N, 5);
      Eigen::MatrixXd Q(static_cast<Eigen::Index>(queries.size()), d);
      for (std::size_t q = 0; q < queries.size(); ++q) Q.row(static_cast<Eigen::Index>(q)) = X.row(queries[q]);
      tarnel::RowMajorMatrixXd expected;
      tarnel::squared_distance_table(Q, X, expected);
      for (const auto& [block, chunk] : {std::pair<int, int>{tarnel::detail::noise_block_queries(N),
                                                             tarnel::detail::noise_chunk_rows(N, d)},
                                         {4, 24}, {36, 48}}) {
        const tarnel::RowMajorMatrixXd got = tarnel::detail::blocked_distance_table(X, queries, block, chunk);
        ASSERT_EQ(got.rows(), expected.rows());
        for (Eigen::Index q = 0; q < got.rows(); ++q)
          ASSERT_EQ(std::memcmp(got.row(q).data(), expected.row(q).data(), sizeof(double) * got.cols()), 0)
              << "query " << q << ", blocks of " << block << " and " << chunk;
      }
    }
  }
}

TEST(BlockedSmoothing, PiecesAreWholeKernelPanelsOrEverything) {
  for (const int N : {1, 63, 64, 500, 10000, 50000, 200000, 5000000}) {
    for (const int d : {1, 20, 100, 1000}) {
      SCOPED_TRACE("N " + std::to_string(N) + ", d " + std::to_string(d));
      const int b = tarnel::detail::noise_block_queries(N);
      const int c = tarnel::detail::noise_chunk_rows(N, d);
      if (N < 64) {
        EXPECT_EQ(b, 0);
        EXPECT_EQ(c, 0);
      } else {
        EXPECT_GE(b, 4);
        EXPECT_EQ(b % 4, 0);
        EXPECT_GE(c, 24);
        EXPECT_EQ(c % 24, 0);
      }
    }
  }
  const Eigen::MatrixXd X = random_rows(10, 2, 1);
  for (const auto& bad : {std::pair<int, int>{6, 0}, {-4, 0}, {0, 20}, {4, -24}}) {
    SCOPED_TRACE(std::to_string(bad.first) + ", " + std::to_string(bad.second));
    EXPECT_THROW(tarnel::detail::smoothed_neighbour_means(X, normal_noise(10, 1), test_support::iota_rows(10), 3,
                                                          bad.first, bad.second),
                 std::invalid_argument);
  }
}

TEST(SquaredDistanceTable, MatchesDoubleLoopInBothLayouts) {
  const Eigen::MatrixXd Q = random_rows(7, 4, 1);
  const Eigen::MatrixXd R = random_rows(11, 4, 2);
  Eigen::MatrixXd col_major;
  tarnel::RowMajorMatrixXd row_major;
  tarnel::squared_distance_table(Q, R, col_major);
  tarnel::squared_distance_table(Q, R, row_major);
  ASSERT_EQ(col_major.rows(), 7);
  ASSERT_EQ(col_major.cols(), 11);
  ASSERT_EQ(row_major.rows(), 7);
  ASSERT_EQ(row_major.cols(), 11);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 11; ++j) {
      EXPECT_NEAR(col_major(i, j), brute_distance(Q, i, R, j), 1e-12);
      EXPECT_NEAR(row_major(i, j), brute_distance(Q, i, R, j), 1e-12);
    }
  }
}

TEST(SquaredDistanceTable, CoincidingRowsNeverGoNegative) {
  // Large coordinates make |a|^2 + |b|^2 - 2ab cancel badly.
  Eigen::MatrixXd A(3, 3);
  A << 1e8 + 0.1, 3e7 + 0.3, -2e8 + 0.7,
       1e8 + 0.2, 3e7 + 0.1, -2e8 + 0.5,
       1e8 + 0.3, 3e7 + 0.2, -2e8 + 0.1;
  Eigen::MatrixXd D;
  tarnel::squared_distance_table(A, A, D);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_GE(D(i, j), 0.0);
}

TEST(SquaredDistanceTable, RejectsDifferentWidths) {
  Eigen::MatrixXd D;
  EXPECT_THROW(tarnel::squared_distance_table(random_rows(2, 3, 1), random_rows(2, 4, 1), D),
               std::invalid_argument);
}

TEST(NoiseModulation, ConstantOrNearlyConstantTargetGivesZero) {
  const Eigen::MatrixXd X = random_rows(50, 2, 3);
  EXPECT_EQ(estimate_noise_modulation(X, Eigen::VectorXd::Constant(50, 4.2), 10, 0), 0.0);
  Eigen::VectorXd tiny(50);
  for (int i = 0; i < 50; ++i) tiny(i) = (i % 2 ? 1.0 : -1.0) * std::sqrt(1e-13);
  EXPECT_EQ(estimate_noise_modulation(X, tiny, 10, 0), 0.0);
}

TEST(NoiseModulation, FewerThanTwoRowsGiveOne) {
  // One finite target has zero variance; a NaN one passes the variance test and meets k' = 0.
  const Eigen::MatrixXd X = random_rows(1, 2, 4);
  EXPECT_EQ(estimate_noise_modulation(X, Eigen::VectorXd::Constant(1, 5.0), 10, 0), 0.0);
  Eigen::VectorXd nan_y(1);
  nan_y(0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(estimate_noise_modulation(X, nan_y, 10, 0), 1.0);
}

TEST(NoiseModulation, NaNTargetGivesOne) {
  const Eigen::MatrixXd X = random_rows(40, 2, 5);
  Eigen::VectorXd y = normal_noise(40, 6);
  y(7) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(estimate_noise_modulation(X, y, 10, 0), 1.0);
}

// A row with NaN in X has NaN distances to every row. They must keep the neighbour sort a strict
// order (plain < does not) and leave the result in [0, 1].
TEST(NoiseModulation, NaNInXKeepsTheResultInRange) {
  struct Case {
    const char* name;
    bool whole_column;  // as a NaN entry leaves it in standardised space: every distance NaN
  };
  for (const Case c : {Case{"one entry", false}, Case{"whole column", true}}) {
    SCOPED_TRACE(c.name);
    Eigen::MatrixXd X = random_rows(60, 3, 21);
    const Eigen::VectorXd y = mixed_target(X, 22);
    if (c.whole_column) {
      X.col(1).setConstant(test_support::kNaN);
    } else {
      X(4, 1) = test_support::kNaN;
    }
    const double m = estimate_noise_modulation(X, y, 10, 3);
    EXPECT_GE(m, 0.0);
    EXPECT_LE(m, 1.0);
    EXPECT_EQ(estimate_noise_modulation(X, y, 10, 3), m);
  }
}

// A NaN row that is no query sorts after every finite row, so it is nobody's neighbour: the
// estimate equals that with the row moved farther away than any other.
TEST(NoiseModulation, NaNRowIsNobodysNeighbour) {
  const int N = 520;
  const int seed = 7;
  const std::vector<int> queries = reference_query_rows(N, seed);
  // Among the first k' + 1 = 11 candidates, where the partial sort starts from.
  int row = 0;
  while (row < N && std::find(queries.begin(), queries.end(), row) != queries.end()) ++row;
  ASSERT_LE(row, 10);
  const Eigen::MatrixXd X = random_rows(N, 2, 23);
  const Eigen::VectorXd y = mixed_target(X, 24);
  Eigen::MatrixXd X_nan = X;
  X_nan(row, 0) = test_support::kNaN;
  Eigen::MatrixXd X_far = X;
  X_far.row(row).setConstant(1e150);
  const double m = estimate_noise_modulation(X_nan, y, 10, seed);
  EXPECT_EQ(m, estimate_noise_modulation(X_far, y, 10, seed));
  EXPECT_GE(m, 0.0);
  EXPECT_LE(m, 1.0);
}

TEST(NoiseModulation, TwoRowsUseOneNeighbour) {
  // Each row is smoothed to the other's target: the variance survives whole.
  Eigen::MatrixXd X(2, 1);
  X << 0.0, 1.0;
  Eigen::VectorXd y(2);
  y << -1.0, 3.0;
  EXPECT_EQ(estimate_noise_modulation(X, y, 10, 0), 1.0);
}

struct CountCase {
  int N;
  int k_eff;
};

class NeighbourCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(NeighbourCount, UsesTheRuleCount) {
  const CountCase c = GetParam();
  const Eigen::MatrixXd X = random_rows(c.N, 2, 100 + c.N);
  const Eigen::VectorXd y = mixed_target(X, 200 + c.N);
  const double got = estimate_noise_modulation(X, y, 10, 7);
  const Oracle oracle(X, y, 7);
  const double expected = oracle.estimate(c.k_eff);
  ASSERT_GT(expected, 0.0);
  ASSERT_LT(expected, 1.0);
  EXPECT_NEAR(got, expected, 1e-12);
  EXPECT_GT(std::abs(got - oracle.estimate(c.k_eff - 1)), 1e-6);
  EXPECT_GT(std::abs(got - oracle.estimate(c.k_eff + 1)), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Table, NeighbourCount,
                         ::testing::Values(CountCase{119, 3}, CountCase{120, 4}, CountCase{299, 9},
                                           CountCase{300, 10}),
                         [](const auto& info) { return "N" + std::to_string(info.param.N); });

TEST(NoiseModulation, NeighbourCountNeverExceedsAskedOrRows) {
  // k = 2 asked with 300 rows: 2 neighbours, not 10.
  const Eigen::MatrixXd X = random_rows(300, 2, 9);
  const Eigen::VectorXd y = mixed_target(X, 10);
  EXPECT_NEAR(estimate_noise_modulation(X, y, 2, 0), reference_estimate(X, y, 2, 0), 1e-12);
  // k < 1 asked: nothing to smooth with.
  EXPECT_EQ(estimate_noise_modulation(X, y, 0, 0), 1.0);
}

TEST(NoiseModulation, SmoothTargetNearOneAndNoiseNearZero) {
  const Eigen::MatrixXd X = random_rows(400, 2, 11);
  const Eigen::VectorXd smooth = X.col(0);
  EXPECT_GE(estimate_noise_modulation(X, smooth, 10, 42), 0.95);
  EXPECT_LE(estimate_noise_modulation(X, normal_noise(400, 12), 10, 42), 0.05);
}

TEST(NoiseModulation, FiveHundredRowsAreAllQueriesInOrder) {
  const Eigen::MatrixXd X = random_rows(500, 2, 13);
  const Eigen::VectorXd y = mixed_target(X, 14);
  const double a = estimate_noise_modulation(X, y, 10, 1);
  EXPECT_NEAR(a, reference_estimate(X, y, 10, 1), 1e-12);
  EXPECT_EQ(a, estimate_noise_modulation(X, y, 10, 987654));  // no draw, so no seed dependence
}

TEST(NoiseModulation, FiveHundredOneRowsUseTheShuffledFirstFiveHundred) {
  const Eigen::MatrixXd X = random_rows(501, 2, 15);
  const Eigen::VectorXd y = mixed_target(X, 16);
  const double a = estimate_noise_modulation(X, y, 10, 42);
  const double b = estimate_noise_modulation(X, y, 10, -3);
  EXPECT_NEAR(a, reference_estimate(X, y, 10, 42), 1e-12);
  EXPECT_NE(a, b);
}

TEST(NoiseModulation, RejectsTargetOfOtherLength) {
  EXPECT_THROW(estimate_noise_modulation(random_rows(10, 2, 1), normal_noise(9, 1), 10, 0),
               std::invalid_argument);
  EXPECT_THROW(estimate_noise_modulation(random_rows(10, 2, 1), normal_noise(11, 1), 10, 0),
               std::invalid_argument);
}

}  // namespace
