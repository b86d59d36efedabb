#include "boosting/neighbours/noise_estimate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/cpp/boosting/neighbours/neighbour_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using neighbour_test_support::mixed_target;
using neighbour_test_support::normal_noise;
using neighbour_test_support::random_rows;
using neighbour_test_support::reference_query_rows;
using tarnel::estimate_noise_modulation;
using test_support::brute_distance;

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
  test_support::expect_throw_msg<std::invalid_argument>(
      [] { estimate_noise_modulation(random_rows(10, 2, 1), normal_noise(9, 1), 10, 0); },
      "estimate_noise_modulation: y has 9 entries, X has 10 rows");
  test_support::expect_throw_msg<std::invalid_argument>(
      [] { estimate_noise_modulation(random_rows(10, 2, 1), normal_noise(11, 1), 10, 0); },
      "estimate_noise_modulation: y has 11 entries, X has 10 rows");
}

}  // namespace
