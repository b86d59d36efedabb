/*
 * Checks that cutting a neighbour search into blocks of queries and chunks of rows, on various
 * thread counts, changes no bit of the result. Each case builds rows with optional ties and NaN
 * entries, then computes a reference table, smoothed means and estimate without blocking. The same
 * inputs then go through the blocked functions under several thread, block and chunk settings.
 * Comparison is by bits because the promise is identity, not closeness.
 */
#include "boosting/neighbours/nearest_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boosting/neighbours/distance_blocks.hpp"
#include "boosting/neighbours/distance_table.hpp"
#include "boosting/neighbours/noise_estimate.hpp"
#include "tests/cpp/boosting/neighbours/neighbour_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using neighbour_test_support::mixed_target;
using neighbour_test_support::plain_estimate;
using neighbour_test_support::plain_smoothed;
using neighbour_test_support::reference_query_rows;
using neighbour_test_support::same_bits;
using neighbour_test_support::ThreadCountGuard;
using tarnel::estimate_noise_modulation;

struct BlockCase {
  int N;
  int d;
  int repeats;     // every row of X occurs this often (ties), 1 for none
  int nan_x_rows;  // rows of X with a NaN entry, spread over X
  bool nan_y;      // one NaN target
};

// Test names must be unique within the suite, so every field that sets cases apart goes in, for
// example N501_d20_ties3_nanX1_nanY.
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
  // Rounded up, so that the repeats cover all N rows. With N = 501 and 3 repeats there are 167
  // distinct rows, and copies of one row lie 167 apart, which puts ties in different chunks.
  const int distinct = (c.N + c.repeats - 1) / c.repeats;
  const Eigen::MatrixXd base = test_support::normal_rows<std::mt19937_64>(distinct, c.d, 300 + c.N + c.d);
  Eigen::MatrixXd X(c.N, c.d);
  for (int i = 0; i < c.N; ++i) X.row(i) = base.row((i * 7) % distinct);
  // Steps through rows and columns together: for 1001 rows, 2 columns and 5 NaN entries it hits
  // rows 5, 42, 79, 116 and 153 in columns 0, 1, 0, 1, 0.
  for (int t = 0; t < c.nan_x_rows; ++t) X((t * 37 + 5) % c.N, t % c.d) = test_support::kNaN;
  Eigen::VectorXd y = mixed_target(X.cwiseMax(-1e300), 400 + c.N);
  if (c.nan_y) y(c.N / 3) = test_support::kNaN;

  // Has to match the count the estimate derives when asked for 10 neighbours, as its result is
  // compared too. N = 5 gives 3, N = 127 gives 4 and N = 500 gives 10.
  const int k_eff = std::min({10, c.N < 120 ? 3 : c.N / 30, c.N - 1});
  const std::vector<int> queries = reference_query_rows(c.N, 42);
  const Eigen::VectorXd expected = plain_smoothed(X, y, queries, k_eff);
  const Eigen::MatrixXd Q = X(queries, Eigen::all);
  tarnel::RowMajorMatrixXd expected_table;
  tarnel::squared_distance_table(Q, X, expected_table);
  const double expected_estimate = plain_estimate(X, y, 10, 42);
  // Read before the loop below changes the thread count.
  const int hw = kolp::compute_threads();

  struct Run {
    int threads;
    int block;  // queries per block, -1: what the estimate picks
    int chunk;  // rows per chunk, -1: what the estimate picks
  };
  const Run runs[] = {{1, -1, -1}, {3, -1, -1}, {hw, -1, -1}, {hw, 0, 0},
                      {hw, 4, 24},  {2, 12, 96}, {hw, 36, 48}, {3, 0, 240}};
  for (const Run run : runs) {
    // Only negative values are replaced by the estimate's own choice; 0 is passed on as it stands.
    const int block = run.block < 0 ? tarnel::detail::noise_block_queries(c.N) : run.block;
    const int chunk = run.chunk < 0 ? tarnel::detail::noise_chunk_rows(c.N, c.d) : run.chunk;
    SCOPED_TRACE(std::to_string(run.threads) + " threads, blocks of " + std::to_string(block) + " queries and " +
                 std::to_string(chunk) + " rows");
    kolp::set_compute_threads(run.threads);
    const tarnel::RowMajorMatrixXd table = tarnel::detail::blocked_distance_table(X, queries, block, chunk);
    ASSERT_EQ(table.rows(), expected_table.rows());
    ASSERT_EQ(table.cols(), expected_table.cols());
    for (Eigen::Index q = 0; q < table.rows(); ++q) {
      // Rows are contiguous in a row-major table, so one comparison settles a matching row.
      // Otherwise the entry loop decides and names the query and row that differ. Comparing with
      // == would reject equal NaNs and accept zeros of opposite sign.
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
    // The estimate takes no block or chunk size, so it is checked only in the runs that use its
    // own choice, at three thread settings.
    if (run.block < 0) {
      EXPECT_TRUE(same_bits(estimate_noise_modulation(X, y, 10, 42), expected_estimate));
    }
  }
  // One neighbour, and heaps longer than a chunk (up to every row).
  for (const int k : {1, std::min(c.N - 1, 60), c.N <= 130 ? c.N - 1 : 0}) {
    // The 0 stands for no third count when N is above 130. N = 65 tries 1, 60 and 64 neighbours,
    // and 60 cannot be filled from a single chunk of 24 or 48 rows.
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

// The sizes 499, 500 and 501 lie around the point where the queries stop being all rows and become
// 500 drawn ones.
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

}  // namespace
