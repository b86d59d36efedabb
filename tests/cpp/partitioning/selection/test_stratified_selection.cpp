#include "partitioning/selection/stratified_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/partitioning/selection/pcg64_reference.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Rows = std::vector<int>;
using test_support::Pcg64Ref;
using test_support::uniform_rows;

// --- orthant_stratified -----------------------------------------------------

TEST(OrthantStratified, EmptyShapesAndCounts) {
  const VectorXd y3 = VectorXd::Zero(3);
  EXPECT_EQ(kolp::orthant_stratified(MatrixXd(0, 2), VectorXd(0), 5, 1), Rows{});
  EXPECT_EQ(kolp::orthant_stratified(MatrixXd(3, 0), y3, 5, 1), Rows{});
  const MatrixXd X = uniform_rows(12, 2, 3);
  const VectorXd y = VectorXd::LinSpaced(12, 0, 11);
  EXPECT_EQ(kolp::orthant_stratified(X, y, 0, 1).size(), 1u);
  EXPECT_EQ(kolp::orthant_stratified(X, y, -4, 1).size(), 1u);
  EXPECT_EQ(kolp::orthant_stratified(X, y, 0, 1), kolp::orthant_stratified(X, y, 1, 1));
  EXPECT_EQ(kolp::orthant_stratified(X, y, 99, 1), kolp::orthant_stratified(X, y, 12, 1));
  EXPECT_LE(kolp::orthant_stratified(X, y, 12, 1).size(), 12u);
  EXPECT_EQ(kolp::orthant_stratified(MatrixXd::Ones(1, 3), VectorXd::Ones(1), 4, 1), Rows{0});
}

TEST(OrthantStratified, RejectsShortY) {
  const MatrixXd X = uniform_rows(5, 2, 3);
  try {
    kolp::orthant_stratified(X, VectorXd::Zero(4), 2, 1);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "orthant_stratified: y has 4 values, X has 5 rows");
  }
  EXPECT_EQ(kolp::orthant_stratified(X, VectorXd::Zero(6), 5, 1).size(), 5u);  // longer y: first rows
}

// Rows 2i hold -(1 + i^2), rows 2i + 1 hold 1 + i^2: the median is 0 and each half is a group of
// 10 whose L1 distances to its centroid are |i^2 - 28.5|, so that descending they run over
// i = 9, 8, 0, 1, 2, 7, 3, 4, 6, 5.
struct TwoGroups {
  MatrixXd X{20, 1};
  TwoGroups() {
    for (int i = 0; i < 10; ++i) {
      X(2 * i, 0) = -(1.0 + i * i);
      X(2 * i + 1, 0) = 1.0 + i * i;
    }
  }
};

TEST(OrthantStratified, PicksSpreadFromFarthestToNearest) {
  const TwoGroups g;
  // Equal spread (mad 0 everywhere): quotas follow the group sizes, 3 each, at positions 0, 5, 9.
  const Rows want{10, 11, 14, 15, 18, 19};
  EXPECT_EQ(kolp::orthant_stratified(g.X, VectorXd::Zero(20), 6, 7), want);
  // A NaN target makes the total not a number: both groups get k / 2.
  VectorXd y = VectorXd::Zero(20);
  y(4) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(kolp::orthant_stratified(g.X, y, 6, 7), want);
}

TEST(OrthantStratified, QuotasFollowTheTargetSpread) {
  const TwoGroups g;
  VectorXd y = VectorXd::Zero(20);
  for (int i = 0; i < 10; ++i) y(2 * i + 1) = i;  // mad 3 in the upper group, 0 in the lower
  // Quota 5 plus the deficit row: positions 0, 2, 4, 5, 7, 9, i.e. i = 9, 0, 2, 7, 4, 5.
  EXPECT_EQ(kolp::orthant_stratified(g.X, y, 6, 7), (Rows{1, 5, 9, 11, 15, 19}));
  // Asking for 15 fills the upper group; its excess is lost, the lower group gets one deficit row.
  const Rows got = kolp::orthant_stratified(g.X, y, 15, 7);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](int r) { return r % 2 == 1; }), 10);
}

// Groups of four: y 0, 1, 2, 10 has median 2 (the upper middle value) and mad 2, y 0, 1, 2, 3 has
// mad 1, so three rows split 2 : 1. The distances to the upper centroid 3.75 order its rows
// 7, 4, 5, 6; two picks take positions 0 and 3.
TEST(OrthantStratified, GroupMedianIsTheUpperMiddleValue) {
  MatrixXd X(8, 1);
  X << -1, -2, -4, -8, 1, 2, 4, 8;
  VectorXd y(8);
  y << 0, 1, 2, 3, 0, 1, 2, 10;
  EXPECT_EQ(kolp::orthant_stratified(X, y, 3, 0), (Rows{3, 6, 7}));
}

// Two groups of 2 and 98 rows (the -inf rows all sit on the minus side of an infinite median):
// y 0 and 100 in the small group (mad 100), all 0 in the large one. k = 50 gives quotas 2 and 0;
// the deficit pass finds the small group full and adds one row to the large group.
TEST(OrthantStratified, DeficitPassCanFallShort) {
  MatrixXd X = MatrixXd::Constant(100, 1, -std::numeric_limits<double>::infinity());
  VectorXd y = VectorXd::Zero(100);
  X(17, 0) = 1.0;
  X(60, 0) = 2.0;
  y(60) = 100.0;
  const Rows got = kolp::orthant_stratified(X, y, 50, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::count(got.begin(), got.end(), 17), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), 60), 1);
}

// Values 0, 2.5, 3, 4, 10: the median 3 is row 2's value, so row 2 draws its sign. It then joins
// the group of three, whose farthest row from its centroid is row 0 (minus) or row 4 (plus).
TEST(OrthantStratified, NearMedianEntriesDrawTheirSign) {
  MatrixXd X(5, 1);
  X << 0, 2.5, 3, 4, 10;
  std::set<int> seen;
  for (int seed = -3; seed < 16; ++seed) {
    SCOPED_TRACE("seed=" + std::to_string(seed));
    Pcg64Ref ref(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)));
    const int want = (ref.next() & 1U) ? 4 : 0;
    const Rows got = kolp::orthant_stratified(X, VectorXd::Zero(5), 1, seed);
    EXPECT_EQ(got, Rows{want});
    seen.insert(want);
  }
  EXPECT_EQ(seen.size(), 2u);
}

// A constant column makes every row draw, in row order. With k = 1 and equal rows the larger group
// gives its first row.
TEST(OrthantStratified, ConstantColumnDrawsForEveryRow) {
  const MatrixXd X = MatrixXd::Constant(9, 1, 2.0);
  std::set<Rows> seen;
  for (int seed = -8; seed < 12; ++seed) {
    SCOPED_TRACE("seed=" + std::to_string(seed));
    Pcg64Ref ref(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)));
    Rows minus, plus;
    for (int i = 0; i < 9; ++i) ((ref.next() & 1U) ? plus : minus).push_back(i);
    const Rows& big = plus.size() > minus.size() ? plus : minus;
    const Rows got = kolp::orthant_stratified(X, VectorXd::Zero(9), 1, seed);
    EXPECT_EQ(got, Rows{big.front()});
    seen.insert(got);
  }
  EXPECT_GT(seen.size(), 1u);
}

// Even row counts without entries at the median (1, 2, 3, 4 has median 2.5) make no draws.
TEST(OrthantStratified, NoDrawsAwayFromTheMedian) {
  MatrixXd X(8, 2);
  X << 1, 8, 2, 7, 3, 5, 4, 6, 1.5, 1, 2.5, 2, 3.5, 3, 4.5, 4;
  const VectorXd y = VectorXd::LinSpaced(8, -1, 3);
  const Rows first = kolp::orthant_stratified(X, y, 3, 0);
  for (int seed : {1, 2, -1, 1000}) EXPECT_EQ(kolp::orthant_stratified(X, y, 3, seed), first);
  EXPECT_EQ(first.size(), 3u);
}

}  // namespace
