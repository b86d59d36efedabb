/*
 * Tests a regressor's assignment of targets to query rows from their three nearest reference rows,
 * weighted by inverse distance. Most expected values come from a brute force written here or from
 * small cases worked by hand. Each call also leaves its squared distances in model.knn_distances,
 * one row per query, which several tests read right after the call. Above 5000 references only a
 * subsample is searched, and its draw is repeated here so that both sides see the same rows in the
 * same order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "boosting/tarnel_regressor.hpp"
#include "tests/cpp/boosting/boosting_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using boosting_test_support::random_rows;
using test_support::brute_distance;
using test_support::lcg_draw;

// Brute force: every pair by a double loop, a stable sort, the three nearest.
Eigen::VectorXd brute_assign(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, const Eigen::VectorXd& y) {
  Eigen::VectorXd out(Q.rows());
  for (int q = 0; q < Q.rows(); ++q) {
    std::vector<std::pair<double, int>> dist;
    for (int a = 0; a < R.rows(); ++a) dist.emplace_back(brute_distance(Q, q, R, a), a);
    // Only the distance is compared, and pairs were added in row order, so the stable sort leaves
    // equal distances with the lower row first. Distances must not be NaN here, since < would then
    // be no valid sort order.
    std::stable_sort(dist.begin(), dist.end(),
                     [](const auto& l, const auto& r) { return l.first < r.first; });
    double W = 0.0, S = 0.0;
    for (std::size_t t = 0; t < std::min<std::size_t>(3, dist.size()); ++t) {
      // The stored distances are squared, hence the root. The 1e-10 keeps the weight finite for a
      // coinciding row: distance 0 gives 1e10.
      const double w = 1.0 / (std::sqrt(dist[t].first) + 1e-10);
      W += w;
      S += w * y(dist[t].second);
    }
    out(q) = S / W;
  }
  return out;
}

// The reference subsample written out again from its rule.
std::vector<int> subsample_rows(int nR) {
  // Needs nR of at least 5000, since the loop fixes one place per step and takes remainders by nR
  // - j.
  std::vector<int> idx(nR);
  std::iota(idx.begin(), idx.end(), 0);
  std::uint64_t state = static_cast<std::uint64_t>(nR | 1);
  for (int j = 0; j < 5000; ++j) {
    std::uint64_t r = lcg_draw(state);
    // The draw becomes an offset into the places not yet fixed, so no row is taken twice. For nR =
    // 5001 the offset runs over 0 to 5000 at step 0 and over 0 to 1 at the last step, j = 4999.
    if (r >= static_cast<std::uint64_t>(nR - j)) r %= static_cast<std::uint64_t>(nR - j);
    std::swap(idx[j], idx[j + r]);
  }
  idx.resize(5000);
  return idx;
}

class KnnAssign : public ::testing::Test {
 protected:
  tarnel::TarnelRegressor model{tarnel::TarnelConfig{}};
};

TEST_F(KnnAssign, DistanceTableMatchesDoubleLoop) {
  const Eigen::MatrixXd Q = random_rows(9, 3, 1);
  const Eigen::MatrixXd R = random_rows(13, 3, 2);
  model.knn_assign_y(Q, R, Eigen::VectorXd::Zero(13));
  ASSERT_EQ(model.knn_distances.rows(), 9);
  ASSERT_EQ(model.knn_distances.cols(), 13);
  for (int q = 0; q < 9; ++q)
    for (int a = 0; a < 13; ++a) EXPECT_NEAR(model.knn_distances(q, a), brute_distance(Q, q, R, a), 1e-12);
}

TEST_F(KnnAssign, ThreeNearestInverseDistanceWeighted) {
  const Eigen::MatrixXd Q = random_rows(25, 4, 3);
  const Eigen::MatrixXd R = random_rows(60, 4, 4);
  const Eigen::VectorXd y = random_rows(60, 1, 5).col(0);
  const Eigen::VectorXd got = model.knn_assign_y(Q, R, y);
  const Eigen::VectorXd want = brute_assign(Q, R, y);
  for (int q = 0; q < 25; ++q) EXPECT_NEAR(got(q), want(q), 1e-12);
}

TEST_F(KnnAssign, NoReferenceGivesNaN) {
  const Eigen::VectorXd got = model.knn_assign_y(random_rows(4, 2, 6), Eigen::MatrixXd(0, 2), Eigen::VectorXd());
  ASSERT_EQ(got.size(), 4);
  for (int q = 0; q < 4; ++q) EXPECT_TRUE(std::isnan(got(q)));
  EXPECT_EQ(model.knn_distances.rows(), 4);
  EXPECT_EQ(model.knn_distances.cols(), 0);
}

TEST_F(KnnAssign, OneReferenceGivesItsTargetEverywhere) {
  // With a single neighbour its weight cancels in S / W, so the distance has no influence.
  const Eigen::VectorXd got =
      model.knn_assign_y(random_rows(5, 2, 7), random_rows(1, 2, 8), Eigen::VectorXd::Constant(1, -2.5));
  for (int q = 0; q < 5; ++q) EXPECT_NEAR(got(q), -2.5, 1e-12);
}

TEST_F(KnnAssign, TwoReferencesBothWeighted) {
  Eigen::MatrixXd Q(1, 1), R(2, 1);
  Q << 0.0;
  R << 1.0, -2.0;
  Eigen::VectorXd y(2);
  y << 10.0, 40.0;
  // The weights are about 1 and 0.5, so the result is about (10 + 20) / 1.5 = 20.
  const double w1 = 1.0 / (1.0 + 1e-10), w2 = 1.0 / (2.0 + 1e-10);
  EXPECT_NEAR(model.knn_assign_y(Q, R, y)(0), (w1 * 10.0 + w2 * 40.0) / (w1 + w2), 1e-12);
}

TEST_F(KnnAssign, EqualDistancesTakeEarlierReferences) {
  // Five references at distance exactly 1 from the query, one farther: the first three win.
  Eigen::MatrixXd Q(1, 1), R(6, 1);
  Q << 0.0;
  // Row 0 is the farther one. Rows 1, 2 and 3 win with equal weights and targets 1, 2 and 4, so
  // the result is 7 / 3.
  R << 3.0, 1.0, -1.0, 1.0, -1.0, 1.0;
  Eigen::VectorXd y(6);
  y << 1000.0, 1.0, 2.0, 4.0, 8.0, 16.0;
  EXPECT_NEAR(model.knn_assign_y(Q, R, y)(0), (1.0 + 2.0 + 4.0) / 3.0, 1e-12);
  // A later reference must be strictly nearer to displace an equal one.
  R << 1.0, 1.0, 1.0, 1.0, 1.0, 0.5;
  // Row 5 now comes first with weight about 2, then rows 0 and 1 with weight about 1 each: (32 +
  // 1000 + 1) / 4 = 258.25.
  const double w_near = 1.0 / (0.5 + 1e-10), w_one = 1.0 / (1.0 + 1e-10);
  EXPECT_NEAR(model.knn_assign_y(Q, R, y)(0), (w_near * 16.0 + w_one * 1000.0 + w_one * 1.0) / (w_near + 2 * w_one),
              1e-12);
}

TEST_F(KnnAssign, CoincidingRowGetsPracticallyItsTarget) {
  Eigen::MatrixXd R(3, 2);
  R << 1.5, -0.3, 0.2, 0.9, -1.0, -1.0;
  Eigen::VectorXd y(3);
  y << 7.0, -3.0, 11.0;
  // The references serve as queries, and a query's own row is not left out. At distance 0 that row
  // weighs 1e10 against less than 1 for each other row, which shifts the result by only about
  // 1e-9.
  const Eigen::VectorXd got = model.knn_assign_y(R, R, y);
  for (int q = 0; q < 3; ++q) {
    EXPECT_TRUE(std::isfinite(got(q)));
    EXPECT_NEAR(got(q), y(q), 1e-7);
    EXPECT_GE(model.knn_distances(q, q), 0.0);
  }
}

TEST_F(KnnAssign, NaNQueryGetsNaN) {
  Eigen::MatrixXd Q = random_rows(2, 2, 9);
  Q(1, 0) = std::nan("");
  // With every target 1, the finite query must give 1 whichever neighbours it gets, so this shows
  // that the NaN row does not spoil the other one.
  const Eigen::VectorXd got = model.knn_assign_y(Q, random_rows(10, 2, 10), Eigen::VectorXd::Ones(10));
  EXPECT_NEAR(got(0), 1.0, 1e-12);
  EXPECT_TRUE(std::isnan(got(1)));
}

TEST_F(KnnAssign, FiveThousandReferencesAreAllSearched) {
  const Eigen::MatrixXd Q = random_rows(6, 2, 11);
  const Eigen::MatrixXd R = random_rows(5000, 2, 12);
  const Eigen::VectorXd y = random_rows(5000, 1, 13).col(0);
  const Eigen::VectorXd got = model.knn_assign_y(Q, R, y);
  // 5000 is the largest count searched whole, so the table still has a column for every reference.
  EXPECT_EQ(model.knn_distances.cols(), 5000);
  const Eigen::VectorXd want = brute_assign(Q, R, y);
  for (int q = 0; q < 6; ++q) EXPECT_NEAR(got(q), want(q), 1e-12);
}

TEST_F(KnnAssign, AboveFiveThousandReferencesUseTheSizeSeededSubsample) {
  const int nR = 5001;
  const Eigen::MatrixXd Q = random_rows(6, 2, 14);
  const Eigen::MatrixXd R = random_rows(nR, 2, 15);
  const Eigen::VectorXd y = random_rows(nR, 1, 16).col(0);
  const Eigen::VectorXd got = model.knn_assign_y(Q, R, y);
  ASSERT_EQ(model.knn_distances.cols(), 5000);

  // The first swap draws from the state one step after 5001.
  const std::uint64_t s1 = 5001ULL * 6364136223846793005ULL + 1442695040888963407ULL;
  // Column 0 of the table belongs to the first row drawn, so this pins the seed and the draw by
  // plain arithmetic, apart from the helper used below.
  const int first = static_cast<int>((s1 >> 33) % 5001ULL);
  for (int q = 0; q < 6; ++q) EXPECT_NEAR(model.knn_distances(q, 0), brute_distance(Q, q, R, first), 1e-12);

  const std::vector<int> idx = subsample_rows(nR);
  ASSERT_EQ(idx[0], first);
  const Eigen::VectorXd want = brute_assign(Q, R(idx, Eigen::all), y(idx));
  for (int q = 0; q < 6; ++q) EXPECT_NEAR(got(q), want(q), 1e-12);
  // Nothing but the row count seeds it: the same call gives the same values.
  EXPECT_EQ(model.knn_assign_y(Q, R, y), got);
}

TEST_F(KnnAssign, RejectsMismatchedShapes) {
  struct Case {
    int ref_cols, targets;
    const char* message;
  };
  // The first case has the right number of targets, so only the width is wrong. The other two have
  // matching widths and one target too few or too many.
  for (const Case c : {Case{3, 4, "knn_assign_y: Z_query has 2 columns, Z_ref has 3 columns"},
                       Case{2, 3, "knn_assign_y: y_ref has 3 entries, Z_ref has 4 rows"},
                       Case{2, 5, "knn_assign_y: y_ref has 5 entries, Z_ref has 4 rows"}}) {
    test_support::expect_throw_msg<std::invalid_argument>(
        [&] {
          model.knn_assign_y(random_rows(3, 2, 1), random_rows(4, c.ref_cols, 1), Eigen::VectorXd::Zero(c.targets));
        },
        c.message);
  }
}

}  // namespace
