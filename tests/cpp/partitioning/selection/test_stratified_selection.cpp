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

#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Rows = std::vector<int>;
using test_support::iota_rows;
using test_support::uniform_rows;

// The 128-bit permuted congruential generator written out from its definition, as an oracle of
// seeding (state = (s + inc) * mul + inc), advance-then-output and the XSL-RR output.
class Pcg64Ref {
 public:
  explicit Pcg64Ref(std::uint64_t seed) : state_((static_cast<u128>(seed) + inc()) * mul() + inc()) {}
  std::uint64_t next() {
    state_ = state_ * mul() + inc();
    const auto x = static_cast<std::uint64_t>(state_ >> 64) ^ static_cast<std::uint64_t>(state_);
    const auto rot = static_cast<unsigned>(state_ >> 122);
    return (x >> rot) | (x << ((64U - rot) & 63U));
  }

 private:
  using u128 = unsigned __int128;
  static u128 mul() { return (static_cast<u128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL; }
  static u128 inc() { return (static_cast<u128>(6364136223846793005ULL) << 64) | 1442695040888963407ULL; }
  u128 state_;
};

// --- stratified_select ------------------------------------------------------

TEST(StratifiedSelect, FirstKRowsByAscendingKey) {
  const struct { int n, k; std::uint64_t seed; } cases[] = {
      {10, 3, 42}, {50, 49, 0}, {200, 17, 45}, {7, 1, ~0ULL}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
    Pcg64Ref ref(c.seed);
    std::vector<double> key;
    for (int i = 0; i < c.n; ++i) key.push_back(static_cast<double>(ref.next()) * 0x1p-64);
    Rows want = iota_rows(c.n);
    std::stable_sort(want.begin(), want.end(), [&](int a, int b) { return key[a] < key[b]; });
    want.resize(static_cast<std::size_t>(c.k));
    const MatrixXd X = uniform_rows(c.n, 2, 1);
    EXPECT_EQ(kolp::stratified_select(X, c.k, c.seed), want);
    // Only the row count matters, not the values.
    EXPECT_EQ(kolp::stratified_select(uniform_rows(c.n, 3, 2), c.k, c.seed), want);
  }
  const MatrixXd X = uniform_rows(30, 2, 1);
  EXPECT_NE(kolp::stratified_select(X, 10, 42), kolp::stratified_select(X, 10, 43));
}

TEST(StratifiedSelect, CountsAtTheEnds) {
  const MatrixXd X = uniform_rows(6, 2, 1);
  EXPECT_EQ(kolp::stratified_select(X, 6, 1), iota_rows(6));
  EXPECT_EQ(kolp::stratified_select(X, 60, 1), iota_rows(6));
  EXPECT_EQ(kolp::stratified_select(X, 0, 1), Rows{});
  EXPECT_EQ(kolp::stratified_select(MatrixXd(0, 2), 0, 1), Rows{});
  EXPECT_EQ(kolp::stratified_select(MatrixXd(0, 2), 3, 1), Rows{});
  EXPECT_THROW(kolp::stratified_select(X, -1, 1), std::invalid_argument);
}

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
