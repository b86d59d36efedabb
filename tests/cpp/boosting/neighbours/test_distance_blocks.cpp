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

// Rows too deep for the wide products are packed once for the matrix kernel: every chunk's
// products from the packed rows are those the kernel gives from X, bit for bit, for blocks of the
// size the rows were packed for, shorter ones (a last block, the search ahead's 8) and chunks that
// take the rest of the rows.
TEST(BlockedSmoothing, PackedRowsGiveTheKernelsProducts) {
  const ThreadCountGuard guard;
  struct Case {
    int N;
    int d;
    int block;  // queries the rows are packed for
    int chunk;  // rows a chunk, 0 for all
  };
  const Case cases[] = {{96, 249, 64, 48},  {1203, 300, 64, 96}, {250, 517, 64, 96}, {2000, 500, 64, 96},
                        {97, 1100, 8, 24},  {600, 1000, 64, 96}, {500, 260, 36, 0}, {130, 2, 4, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE("N " + std::to_string(c.N) + ", d " + std::to_string(c.d) + ", block " + std::to_string(c.block) +
                 ", chunk " + std::to_string(c.chunk));
    const Eigen::MatrixXd X = test_support::normal_rows<std::mt19937_64>(c.N, c.d, 7 + c.N + c.d);
    const auto packed = tarnel::detail::packed_rows(X, c.block, c.chunk);
    if (!packed) {
      // Rows the wide products take are not packed.
      ASSERT_LE(c.d, 248);
      continue;
    }
    std::vector<int> queries;
    for (int q = 0; q < 70 && q < c.N; ++q) queries.push_back((q * 37) % c.N);
    for (const int b : {c.block, 8, 4, 13, 2}) {
      SCOPED_TRACE("blocks of " + std::to_string(b));
      const tarnel::detail::DistanceBlocks plain(X, queries, b - b % 4 > 0 ? b - b % 4 : 4, c.chunk);
      const tarnel::detail::DistanceBlocks fast(X, queries, b - b % 4 > 0 ? b - b % 4 : 4, c.chunk,
                                                tarnel::detail::RowAids{nullptr, nullptr, nullptr, packed});
      ASSERT_TRUE(fast.packed);
      for (Eigen::Index blk = 0; blk < plain.n_blocks; ++blk) {
        const Eigen::MatrixXd Qb = plain.Q.middleRows(plain.block_first(blk), plain.block_size(blk));
        for (Eigen::Index ch = 0; ch < plain.n_chunks; ++ch) {
          const Eigen::Index len = plain.chunk_size(ch, X.rows());
          std::vector<double> expected(static_cast<std::size_t>(Qb.rows() * (len + 3)), -1.0);
          std::vector<double> got(expected.size(), -1.0);
          plain.products(X, blk, ch, Qb, expected.data(), len + 3);
          fast.products(X, blk, ch, Qb, got.data(), len + 3);
          ASSERT_EQ(std::memcmp(got.data(), expected.data(), sizeof(double) * got.size()), 0)
              << "block " << blk << ", chunk " << ch;
        }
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
