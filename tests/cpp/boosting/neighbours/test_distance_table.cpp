/*
 * Checks an all-pairs squared distance routine against a plain double loop, once into a
 * column-major and once into a row-major output. The outputs start empty, so the call has to size
 * them to one row per row of Q and one column per row of R. Inputs of different widths must throw,
 * with both column counts in the message.
 */
#include "boosting/neighbours/distance_table.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "tests/cpp/boosting/neighbours/neighbour_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using neighbour_test_support::random_rows;
using test_support::brute_distance;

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
  // The squared norms are near 5.09e16, where neighbouring doubles lie 8 apart, yet the true
  // squared distance of rows 0 and 1 is 0.09.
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
  test_support::expect_throw_msg<std::invalid_argument>(
      [&] { tarnel::squared_distance_table(random_rows(2, 3, 1), random_rows(2, 4, 1), D); },
      "squared_distance_table: Q has 3 columns, R has 4 columns");
}

}  // namespace
