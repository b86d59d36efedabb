#include "boosting/neighbours/distance_blocks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/neighbours/distance_table.hpp"
#include "boosting/neighbours/noise_estimate.hpp"
#include "tests/cpp/boosting/neighbours/neighbour_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using neighbour_test_support::normal_noise;
using neighbour_test_support::random_rows;
using neighbour_test_support::reference_query_rows;
using neighbour_test_support::ThreadCountGuard;

// The distances of every depth, those the wide products take and those deeper ones that stay with
// the matrix kernel, and of every count of last rows past a whole group of 4.
TEST(BlockedSmoothing, TableAtEveryDepthEqualsThePlainProduct) {
  const ThreadCountGuard guard;
  for (const int d : {3, 7, 33, 64, 129, 248, 249, 300}) {
    for (const int N : {96, 97, 98, 1203}) {
      SCOPED_TRACE("d " + std::to_string(d) + ", N " + std::to_string(N));
      const Eigen::MatrixXd X = test_support::normal_rows<std::mt19937_64>(N, d, 70 + N + d);
      const std::vector<int> queries = reference_query_rows(N, 5);
      const Eigen::MatrixXd Q = X(queries, Eigen::all);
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

}  // namespace
