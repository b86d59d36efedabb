#include "partitioning/synthesis/expander.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using kolp::Expander;
using kolp::GenerationStrategy;
using kolp::PartitionModel;
using test_support::normal_rows;

const GenerationStrategy kAllStrategies[] = {
    GenerationStrategy::Epanechnikov,     GenerationStrategy::MultivariateKDE, GenerationStrategy::BootstrapNoise,
    GenerationStrategy::UnivariateCopula, GenerationStrategy::Auto,            GenerationStrategy::SimplexMixup,
    GenerationStrategy::Laplace};

PartitionModel fit(const MatrixXd& X, GenerationStrategy s, int id = 0) {
  return Expander{}.fit_partition(X, MatrixXd(X.rows(), 0), id, s);
}

// Standard normal quantile by bisection on std::erf, independent of the
// closed form the models use.
double normal_quantile(double p) {
  double lo = -10.0, hi = 10.0;
  for (int it = 0; it < 200; ++it) {
    const double mid = 0.5 * (lo + hi);
    if (0.5 * (1.0 + std::erf(mid / std::sqrt(2.0))) < p) lo = mid; else hi = mid;
  }
  return 0.5 * (lo + hi);
}

TEST(AutoSelectStrategy, SizeTable) {
  struct Case { int n, d; GenerationStrategy want; };
  const Case cases[] = {
      {15, 7, GenerationStrategy::MultivariateKDE}, {15, 1, GenerationStrategy::MultivariateKDE},
      {14, 1, GenerationStrategy::Epanechnikov},    {19, 10, GenerationStrategy::Epanechnikov},
      {20, 10, GenerationStrategy::MultivariateKDE}, {0, 0, GenerationStrategy::Epanechnikov},
      {1, 0, GenerationStrategy::Epanechnikov},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " d=" << c.d);
    EXPECT_EQ(Expander::auto_select_strategy(c.n, c.d), c.want);
    // fit_partition resolves Auto by the same rule.
    EXPECT_EQ(fit(normal_rows(c.n, c.d, 1), GenerationStrategy::Auto).strategy, c.want);
  }
}

TEST(PartitionModel, DefaultRecord) {
  const PartitionModel m;
  EXPECT_EQ(m.partition_id, -1);
  EXPECT_EQ(m.n_samples, 0);
  EXPECT_EQ(m.bandwidth_factor, 1.0);
  EXPECT_EQ(m.strategy, GenerationStrategy::Auto);
  EXPECT_TRUE(m.col_std.empty() && m.cat_dists.empty() && m.copula_grid.empty());
  EXPECT_EQ(m.kde_chol.size(), 0);
  EXPECT_EQ(m.data.size(), 0);
}

TEST(FitPartition, BandwidthFactorAndCommonFields) {
  struct Case { int n, d; double h; };
  const Case cases[] = {{32, 1, 0.5}, {16, 4, 1.0 / std::sqrt(2.0)}, {1, 3, 1.0}, {1, 0, 1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " d=" << c.d);
    const MatrixXd X = normal_rows(c.n, c.d, 7);
    const PartitionModel m = fit(X, GenerationStrategy::Epanechnikov, 5);
    EXPECT_NEAR(m.bandwidth_factor, c.h, 1e-15);
    EXPECT_EQ(m.partition_id, 5);
    EXPECT_EQ(m.n_samples, c.n);
    EXPECT_EQ(m.data, X);
    ASSERT_EQ(m.col_std.size(), static_cast<size_t>(c.d));
    for (int j = 0; j < c.d; ++j) {
      const double mean = X.col(j).mean();
      const double var = (X.col(j).array() - mean).square().sum() / c.n;
      EXPECT_NEAR(m.col_std[j], std::sqrt(var + 1e-8), 1e-12);
    }
  }
}

TEST(FitPartition, OneRowPerStrategy) {
  MatrixXd X(1, 3);
  X << 0.5, -2.0, 7.0;
  for (GenerationStrategy s : kAllStrategies) {
    SCOPED_TRACE(static_cast<int>(s));
    const PartitionModel m = fit(X, s);
    EXPECT_EQ(m.bandwidth_factor, 1.0);
    for (double sd : m.col_std) EXPECT_DOUBLE_EQ(sd, 1e-4);
    EXPECT_EQ(m.data, X);
    EXPECT_EQ(m.kde_chol.size(), 0);
    EXPECT_TRUE(m.copula_grid.empty());
    EXPECT_TRUE(m.copula_quantiles.empty());
    EXPECT_EQ(m.copula_chol.size(), 0);
    if (s == GenerationStrategy::Laplace) {
      EXPECT_EQ(m.laplace_loc, X.row(0).transpose());
      EXPECT_EQ(m.laplace_scale, std::vector<double>(3, 1e-8));
    } else {
      EXPECT_TRUE(m.laplace_scale.empty());
      EXPECT_EQ(m.laplace_loc.size(), 0);
    }
    EXPECT_EQ(m.strategy, s == GenerationStrategy::Auto ? GenerationStrategy::Epanechnikov : s);
  }
}

TEST(FitPartition, FactorsAndTablesNeedEnoughRows) {
  const MatrixXd two = normal_rows(2, 2, 3);
  const MatrixXd three = normal_rows(3, 2, 3);
  const PartitionModel kde2 = fit(two, GenerationStrategy::MultivariateKDE);
  EXPECT_EQ(kde2.kde_chol.rows(), 2);
  EXPECT_EQ(kde2.kde_chol.cols(), 2);
  EXPECT_EQ(kde2.kde_chol(0, 1), 0.0);
  EXPECT_TRUE(fit(two, GenerationStrategy::UnivariateCopula).copula_grid.empty());
  const PartitionModel cop3 = fit(three, GenerationStrategy::UnivariateCopula);
  ASSERT_EQ(cop3.copula_grid.size(), 2u);
  ASSERT_EQ(cop3.copula_quantiles.size(), 2u);
  EXPECT_EQ(cop3.copula_chol.rows(), 2);
  EXPECT_EQ(cop3.copula_chol(0, 1), 0.0);
  // Only the resolved strategy's statistics are computed.
  EXPECT_EQ(cop3.kde_chol.size(), 0);
  EXPECT_TRUE(kde2.copula_grid.empty());
  // No continuous column: nothing to factor.
  EXPECT_EQ(fit(MatrixXd(5, 0), GenerationStrategy::MultivariateKDE).kde_chol.size(), 0);
  EXPECT_TRUE(fit(MatrixXd(5, 0), GenerationStrategy::UnivariateCopula).copula_grid.empty());
}

TEST(FitPartition, LaplaceLocationIsMeanScaleIsMedianDeviation) {
  MatrixXd X(4, 2);
  X << 1, 5,
       2, 5,
       3, 5,
       10, 5;
  // Row order must not matter for the selections.
  MatrixXd shuffled(4, 2);
  shuffled << 10, 5, 3, 5, 1, 5, 2, 5;
  for (const MatrixXd& data : {X, shuffled}) {
    const PartitionModel m = fit(data, GenerationStrategy::Laplace);
    ASSERT_EQ(m.laplace_loc.size(), 2);
    EXPECT_DOUBLE_EQ(m.laplace_loc(0), 4.0);
    EXPECT_DOUBLE_EQ(m.laplace_scale[0], 1.4826 * 2.0);
    EXPECT_DOUBLE_EQ(m.laplace_loc(1), 5.0);
    EXPECT_EQ(m.laplace_scale[1], 1e-8);  // constant column
  }
}

TEST(FitPartition, CopulaQuantileTable) {
  MatrixXd X(3, 1);
  X << 4, 1, 2;
  const PartitionModel m = fit(X, GenerationStrategy::UnivariateCopula);
  ASSERT_EQ(m.copula_quantiles.size(), 1u);
  const std::vector<double>& q = m.copula_quantiles[0];
  const std::vector<double>& g = m.copula_grid[0];
  ASSERT_EQ(q.size(), 2000u);
  ASSERT_EQ(g.size(), 2000u);
  EXPECT_EQ(q[0], 1.0);
  EXPECT_NEAR(q[1000], 2.0 + 2.0 / 1999.0, 1e-12);
  EXPECT_EQ(q[1999], 4.0);
  for (int k = 0; k < 2000; ++k) {
    EXPECT_EQ(g[k], k / 1999.0);
    if (k > 0) {
      EXPECT_LE(q[k - 1], q[k]);
    }
  }
}

TEST(FitPartition, CopulaCorrelationOfNormalScores) {
  // Three distinct values score -c, 0, c in rank order; swapping the ranks
  // of two rows in the second column gives correlation c^2/2 / c^2 = 1/2.
  MatrixXd X3(3, 2);
  X3 << 1, 5,
        2, 4,
        3, 6;
  const MatrixXd& L3 = fit(X3, GenerationStrategy::UnivariateCopula).copula_chol;
  const MatrixXd R3 = L3 * L3.transpose();
  EXPECT_NEAR(R3(0, 0), 1.0, 1e-12);
  EXPECT_NEAR(R3(1, 1), 1.0, 1e-12);
  EXPECT_NEAR(R3(0, 1), 0.5, 1e-7);

  // Four rows: scores -a, -b, b, a with a, b the scores of 4/5 and 3/5; the
  // second column swaps the two lowest ranks.
  MatrixXd X4(4, 2);
  X4 << 1, 2,
        2, 1,
        3, 3,
        4, 4;
  const MatrixXd& L4 = fit(X4, GenerationStrategy::UnivariateCopula).copula_chol;
  const double a = normal_quantile(0.8), b = normal_quantile(0.6);
  const double want = (a + b) * (a + b) / (2.0 * (a * a + b * b));
  EXPECT_NEAR((L4 * L4.transpose())(0, 1), want, 2e-4);
}

// The normal scores themselves are not stored, but the 1e-8 in the
// correlation's denominator makes R depend on their absolute size, so the
// factor gives them back. Every column of a partition scores the same set of
// values; only the rank order differs. Reference values are the closed form
// evaluated in 40-digit decimals; the exact normal quantiles (0.6744897502 and
// 0.4307272993) lie well outside the tolerance.
TEST(FitPartition, CopulaNormalScoresFollowTheClosedForm) {
  const double kScore34 = 0.67457424687528499;  // U = 3/4 (and -U = 1/4)
  const double kScore23 = 0.43075387470689413;  // U = 2/3
  const double kScore56 = 0.96758907928353715;  // U = 5/6

  // Three rows score -c, 0, c. The second column swaps the two lowest ranks
  // (scores 0, -c, c), so R01 = (c^2 / 2) / (c^2 + 1e-8) exactly when the
  // median scores 0 and the ends are symmetric.
  MatrixXd X3(3, 2);
  X3 << 1, 5,
        2, 4,
        3, 6;
  const MatrixXd& L3 = fit(X3, GenerationStrategy::UnivariateCopula).copula_chol;
  ASSERT_EQ(L3.rows(), 2);
  const double r3 = (L3 * L3.transpose())(0, 1);
  const double c2 = kScore34 * kScore34;
  EXPECT_NEAR(r3, 0.5 * c2 / (c2 + 1e-8), 1e-14);
  const double c = std::sqrt(1e-8 / (0.5 / r3 - 1.0));
  EXPECT_NEAR(c, 0.67, 0.005);
  EXPECT_NEAR(c, kScore34, 1e-6);

  // Five rows score -p, -q, 0, q, p (U = 1/6 .. 5/6). With D = S + 4e-8, S
  // the column's sum of squares: swapping ranks 3 and 4 gives
  // R = (2p^2 + q^2) / D, swapping ranks 2 and 4 gives R = (2p^2 - 2q^2) / D,
  // and S = 2p^2 + 2q^2 closes the system.
  MatrixXd X5(5, 3);
  X5 << 1, 1, 1,
        2, 2, 4,
        3, 4, 3,
        4, 3, 2,
        5, 5, 5;
  const MatrixXd& L5 = fit(X5, GenerationStrategy::UnivariateCopula).copula_chol;
  ASSERT_EQ(L5.rows(), 3);
  const MatrixXd R5 = L5 * L5.transpose();
  const double a = R5(0, 1), b = R5(0, 2);
  const double D = 4e-8 / (1.0 - a - (a - b) / 3.0);
  const double Q = (a - b) * D / 3.0;
  const double P = (a * D - Q) / 2.0;
  EXPECT_NEAR(std::sqrt(Q), 0.43, 0.005);
  EXPECT_NEAR(std::sqrt(Q), kScore23, 1e-6);
  EXPECT_NEAR(std::sqrt(P), kScore56, 1e-6);
  // The third pair agrees: its scores (-p, -q, q, 0, p) and (-p, q, 0, -q, p).
  EXPECT_NEAR(R5(1, 2), (2.0 * P - Q) / D, 1e-12);
}

TEST(FitPartition, CopulaPerfectlyCorrelatedColumnsStayFactorisable) {
  MatrixXd X = normal_rows(30, 1, 11);
  MatrixXd X2(30, 2);
  X2.col(0) = X.col(0);
  X2.col(1) = 3.0 * X.col(0).array() + 1.0;
  const PartitionModel m = fit(X2, GenerationStrategy::UnivariateCopula);
  ASSERT_EQ(m.copula_chol.rows(), 2);
  const MatrixXd R = m.copula_chol * m.copula_chol.transpose();
  EXPECT_LT(R(0, 1), 1.0);
  EXPECT_GT(R(0, 1), 1.0 - 1e-5);
  EXPECT_NEAR(R(0, 0), 1.0, 1e-5);
  EXPECT_TRUE(m.copula_chol.allFinite());
}

TEST(FitPartition, KdeFactorReproducesScaledCovariance) {
  const MatrixXd X = normal_rows(40, 3, 5);
  const PartitionModel m = fit(X, GenerationStrategy::MultivariateKDE);
  const double h = m.bandwidth_factor;
  MatrixXd C = MatrixXd::Zero(3, 3);
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      const double ma = X.col(a).mean(), mb = X.col(b).mean();
      for (int i = 0; i < 40; ++i) C(a, b) += (X(i, a) - ma) * (X(i, b) - mb);
      C(a, b) *= h * h / 39.0;
    }
  ASSERT_EQ(m.kde_chol.rows(), 3);
  EXPECT_TRUE((m.kde_chol * m.kde_chol.transpose()).isApprox(C, 1e-10));
  EXPECT_TRUE(m.kde_chol.isLowerTriangular(0.0));
}

TEST(FitPartition, KdeConstantColumnIsFlooredAtTheEigenvalueFloor) {
  MatrixXd X = normal_rows(20, 2, 9);
  X.col(1).setConstant(3.0);
  const PartitionModel m = fit(X, GenerationStrategy::MultivariateKDE);
  ASSERT_EQ(m.kde_chol.rows(), 2);
  EXPECT_NEAR(m.kde_chol(1, 1), 1e-3, 1e-9);
  EXPECT_NEAR(m.kde_chol(1, 0), 0.0, 1e-9);
}

TEST(FitPartition, CategoricalRoundsHalfAwayFromZero) {
  MatrixXd cat(4, 2);
  cat << 0.5, 7,
         -0.5, 7,
         2.5, 7,
         2.49, 7;
  const PartitionModel m = Expander{}.fit_partition(MatrixXd(4, 0), cat, 0, GenerationStrategy::Epanechnikov);
  ASSERT_EQ(m.cat_dists.size(), 2u);
  const std::vector<std::pair<int, double>> want0 = {{-1, 0.25}, {1, 0.25}, {2, 0.25}, {3, 0.25}};
  EXPECT_EQ(m.cat_dists[0], want0);
  const std::vector<std::pair<int, double>> want1 = {{7, 1.0}};
  EXPECT_EQ(m.cat_dists[1], want1);
}

TEST(FitPartition, UnknownStrategyIsStoredUnchanged) {
  const PartitionModel m = fit(normal_rows(20, 2, 2), static_cast<GenerationStrategy>(9));
  EXPECT_EQ(static_cast<int>(m.strategy), 9);
  EXPECT_EQ(m.kde_chol.size(), 0);
  EXPECT_TRUE(m.copula_grid.empty());
}

TEST(FitPartition, NonFiniteAndDegenerateInputsStayInBounds) {
  MatrixXd X = normal_rows(10, 2, 4);
  X(3, 0) = std::nan("");
  X(5, 1) = INFINITY;
  for (GenerationStrategy s : kAllStrategies) {
    SCOPED_TRACE(static_cast<int>(s));
    const PartitionModel m = fit(X, s);
    EXPECT_TRUE(std::isnan(m.col_std[0]));
  }
  MatrixXd cat(3, 1);
  cat << std::nan(""), 1e300, -1e300;
  const PartitionModel m = Expander{}.fit_partition(MatrixXd(3, 1), cat, 0, GenerationStrategy::Epanechnikov);
  ASSERT_EQ(m.cat_dists.size(), 1u);
  EXPECT_EQ(m.cat_dists[0].size(), 3u);
  // No rows at all.
  const PartitionModel empty = fit(MatrixXd(0, 2), GenerationStrategy::Laplace);
  EXPECT_EQ(empty.n_samples, 0);
  EXPECT_EQ(empty.bandwidth_factor, 1.0);
  EXPECT_EQ(empty.laplace_scale.size(), 2u);
}

TEST(FitPartition, RejectsCategoricalRowsThatDoNotMatch) {
  try {
    Expander{}.fit_partition(MatrixXd(4, 1), MatrixXd(3, 1), 0, GenerationStrategy::Epanechnikov);
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "fit_partition: X_cat has 3 rows, X_cont has 4 rows");
  }
}

}  // namespace
