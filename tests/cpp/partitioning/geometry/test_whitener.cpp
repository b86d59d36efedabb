/*
 * Checks that Whitener learns a mean and a population scale for each column, standardises with
 * them and can undo it. Tests fit a matrix, usually through fitted_on, compare the public mean and
 * scale with hand-worked numbers, then pass matrices through transform and inverse_transform. The
 * fit has to come first, since both transforms throw on a fresh object. A missing cell goes in as
 * NaN and comes out as 0, and a column with next to no spread is divided by 1.
 */
#include "partitioning/geometry/whitener.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "partitioning/parallel/compute_pool.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using kolp::Whitener;
using test_support::expect_throw_msg;
using test_support::kNaN;

// The mask is all false but must still have one flag per column, because fit rejects any other
// length.
Whitener fitted_on(const MatrixXd& X) {
  Whitener w;
  w.fit(X, std::vector<bool>(static_cast<std::size_t>(X.cols()), false));
  return w;
}

struct ScaleCase {
  const char* name;
  std::vector<double> column;
  double mean;
  double scale;
};

TEST(WhitenerFit, MeanAndPopulationScalePerColumn) {
  // For 1, 2, 3, 4 the squared deviations are 2.25, 0.25, 0.25 and 2.25; their sum 5 over n = 4
  // gives 1.25, where n - 1 would give 5/3.
  const ScaleCase cases[] = {
      {"population sd, divided by n", {1, 2, 3, 4}, 2.5, std::sqrt(1.25)},
      {"constant column scales by 1", {7, 7, 7}, 7.0, 1.0},
      {"sd 5e-9 is floored to 1", {0.0, 1e-8}, 5e-9, 1.0},
      {"sd 5e-8 is kept", {0.0, 1e-7}, 5e-8, 5e-8},
      // A one-pass formula on this offset loses every digit of the variance.
      {"two passes on a large offset", {1e9 + 1, 1e9 + 2, 1e9 + 3, 1e9 + 4}, 1e9 + 2.5, std::sqrt(1.25)},
      {"single row", {3.0}, 3.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatrixXd X(static_cast<Eigen::Index>(c.column.size()), 1);
    for (std::size_t i = 0; i < c.column.size(); ++i) X(static_cast<Eigen::Index>(i), 0) = c.column[i];
    const Whitener w = fitted_on(X);
    EXPECT_TRUE(w.fitted);
    EXPECT_DOUBLE_EQ(w.mean(0), c.mean);
    // The tolerance is relative to the expected scale: for 5e-8 it is 5e-20, so an absolute 1e-12
    // cannot hide an error in the small scales.
    EXPECT_NEAR(w.scale(0), c.scale, 1e-12 * c.scale);
  }
}

TEST(WhitenerFit, ColumnsAreIndependentAndMaskIsKept) {
  MatrixXd X(4, 3);
  X << 1, 10, 5,
       2, 20, 5,
       3, 30, 5,
       4, 40, 5;
  Whitener w;
  w.fit(X, {true, false, true});
  EXPECT_EQ(w.cat_mask, (std::vector<bool>{true, false, true}));
  EXPECT_DOUBLE_EQ(w.mean(1), 25.0);
  // Column 1 is ten times column 0, so its scale is ten times sqrt(1.25).
  EXPECT_NEAR(w.scale(1), 10 * std::sqrt(1.25), 1e-12);
  // Categorical flags do not exempt a column from standardisation.
  const MatrixXd Z = w.transform(X);
  // (1 - 2.5) / sqrt(1.25) equals -3 / sqrt(5), about -1.342; the factor of ten cancels in column
  // 1, so both columns give the same value.
  EXPECT_NEAR(Z(0, 0), -3 / std::sqrt(5.0), 1e-12);
  EXPECT_NEAR(Z(0, 1), -3 / std::sqrt(5.0), 1e-12);
  EXPECT_TRUE(Z.col(2).isZero());
}

TEST(WhitenerFit, MomentsComeFromThePresentCells) {
  MatrixXd X(4, 3);
  X << 1, 1, kNaN,
       kNaN, 2, kNaN,
       3, 3, kNaN,
       kNaN, 4, kNaN;
  const Whitener w = fitted_on(X);
  // Only 1 and 3 are present in column 0: mean 2, and variance (1 + 1) / 2 = 1 because the divisor
  // is the two present cells, not the four rows.
  EXPECT_EQ(w.mean(0), 2.0);
  EXPECT_EQ(w.scale(0), 1.0);
  EXPECT_EQ(w.mean(1), 2.5);
  // A column without a present cell is treated as constant.
  EXPECT_EQ(w.mean(2), 0.0);
  EXPECT_EQ(w.scale(2), 1.0);
  const MatrixXd Z = w.transform(X);
  EXPECT_TRUE(Z.allFinite());
  EXPECT_EQ(Z(1, 0), 0.0);
  EXPECT_EQ(Z(0, 2), 0.0);
}

// Values near the double range: the moments and the standardised values stay finite.
TEST(WhitenerFit, HugeValuesDoNotOverflow) {
  // Here big - (-big) exceeds the double range, and so does the plain sum of column 1, 4.5e308,
  // although its mean of 1.125e308 fits.
  const double big = std::numeric_limits<double>::max();
  MatrixXd X(4, 2);
  X << big, 1e308,
       -big, 1e308,
       -big, 1.5e308,
       big * 0.5, 1e308;
  const Whitener w = fitted_on(X);
  EXPECT_TRUE(w.mean.allFinite());
  EXPECT_TRUE(w.scale.allFinite());
  const MatrixXd Z = w.transform(X);
  EXPECT_TRUE(Z.allFinite());
  EXPECT_NEAR(Z.col(1).mean(), 0.0, 1e-12);
  EXPECT_NEAR(Z.col(1).squaredNorm() / 4, 1.0, 1e-12);
  const MatrixXd back = w.inverse_transform(Z);
  EXPECT_TRUE(back.allFinite());
  // Compared as ratios, since an absolute tolerance means nothing at this magnitude.
  EXPECT_NEAR(back(0, 0) / big, 1.0, 1e-12);
  EXPECT_NEAR(back(2, 1) / 1.5e308, 1.0, 1e-12);
}

TEST(WhitenerFit, RefitReplacesEverything) {
  // The first fit has three columns and the second one, so anything kept from the first would show
  // in the sizes.
  Whitener w = fitted_on(MatrixXd::Random(5, 3));
  MatrixXd X(2, 1);
  X << 0, 4;
  w.fit(X, {false});
  EXPECT_EQ(w.mean.size(), 1);
  EXPECT_EQ(w.scale.size(), 1);
  EXPECT_EQ(w.cat_mask.size(), 1u);
  EXPECT_DOUBLE_EQ(w.mean(0), 2.0);
  EXPECT_DOUBLE_EQ(w.scale(0), 2.0);
}

TEST(WhitenerTransform, StandardisesAndRoundTrips) {
  MatrixXd X(6, 3);
  X << 1, -100, 0.5,
       2, 300, 0.5,
       8, 7, 0.5,
       -4, 1e6, 0.5,
       0, 2, 0.5,
       3, 5, 0.5;
  const Whitener w = fitted_on(X);
  // The fit saw the complete X, so the NaN put into Q affects a single output cell and not the
  // moments.
  MatrixXd Q = X;
  Q(1, 0) = kNaN;
  const MatrixXd Z = w.transform(Q);
  ASSERT_EQ(Z.rows(), 6);
  ASSERT_EQ(Z.cols(), 3);
  for (Eigen::Index j = 0; j < 3; ++j) {
    for (Eigen::Index i = 0; i < 6; ++i) {
      if (i == 1 && j == 0) continue;
      EXPECT_DOUBLE_EQ(Z(i, j), (Q(i, j) - w.mean(j)) / w.scale(j));
    }
  }
  EXPECT_EQ(Z(1, 0), 0.0);  // a missing cell sits at the column mean
  // Standardised columns have mean 0 and population sd 1 (constant: 0).
  const MatrixXd Zx = w.transform(X);
  for (Eigen::Index j = 0; j < 2; ++j) {
    EXPECT_NEAR(Zx.col(j).mean(), 0.0, 1e-12);
    EXPECT_NEAR(Zx.col(j).squaredNorm() / 6.0, 1.0, 1e-12);
  }
  EXPECT_TRUE(Zx.col(2).isZero());
  // The constant column also comes back: 0 times scale 1 plus its mean is 0.5.
  EXPECT_TRUE(w.inverse_transform(Zx).isApprox(X, 1e-12));
}

// Large sets go over the compute pool, by columns and stretches of rows: the same numbers as on one
// thread, each entry its own formula, columns beyond the fitted ones left out.
TEST(WhitenerTransform, PooledAsOnOneThread) {
  // A destructor resets the process-wide thread count even when a failed ASSERT returns early, so
  // later tests are not left on four threads.
  struct Restore {
    ~Restore() { kolp::set_compute_threads(0); }
  } restore;
  const Eigen::Index n = 70001;
  MatrixXd X = MatrixXd::Random(n, 3);
  // On an offset of 1e6 the sums round, so adding the values in another grouping could change the
  // last digits.
  X.col(1).array() += 1e6;
  for (Eigen::Index i = 0; i < n; i += 7) X(i, 2) = kNaN;
  MatrixXd Q = MatrixXd::Random(n, 4);
  Q(5, 0) = kNaN;
  kolp::set_compute_threads(1);
  const Whitener one = fitted_on(X);
  const MatrixXd z_one = one.transform(Q);
  const MatrixXd x_one = one.inverse_transform(z_one);
  kolp::set_compute_threads(4);
  const Whitener pooled = fitted_on(X);
  // Exact equality on purpose: the moments may not depend on how many threads took part.
  EXPECT_EQ(pooled.mean, one.mean);
  EXPECT_EQ(pooled.scale, one.scale);
  const MatrixXd z = pooled.transform(Q);
  ASSERT_EQ(z.cols(), 3);
  EXPECT_EQ(z, z_one);
  EXPECT_EQ(pooled.inverse_transform(z), x_one);
  for (Eigen::Index j = 0; j < 3; ++j) {
    // Row 5, whose first cell is NaN, is not a multiple of 997, so the sampled rows never compare
    // against NaN; it is checked separately below.
    for (Eigen::Index i = 0; i < n; i += 997) {
      ASSERT_EQ(z(i, j), (Q(i, j) - one.mean(j)) / one.scale(j)) << i << ", " << j;
    }
  }
  EXPECT_EQ(z(5, 0), 0.0);
}

TEST(WhitenerTransform, ExtraColumnsAreIgnored) {
  const Whitener w = fitted_on(MatrixXd::Random(4, 2));
  const MatrixXd Q = MatrixXd::Random(3, 5);
  const MatrixXd Z = w.transform(Q);
  ASSERT_EQ(Z.cols(), 2);
  EXPECT_TRUE(Z.isApprox(w.transform(Q.leftCols(2))));
  EXPECT_EQ(w.inverse_transform(Q).cols(), 2);
}

TEST(WhitenerTransform, NoRowsGivesNoRows) {
  const Whitener w = fitted_on(MatrixXd::Random(4, 2));
  // Zero rows are valid for transform, unlike for fit, which throws on them.
  const MatrixXd Z = w.transform(MatrixXd(0, 2));
  EXPECT_EQ(Z.rows(), 0);
  EXPECT_EQ(Z.cols(), 2);
}

TEST(WhitenerErrors, MessagesAndUnchangedState) {
  Whitener fresh;
  expect_throw_msg<std::runtime_error>([&] { fresh.transform(MatrixXd::Zero(2, 2)); }, "Whitener not fitted");
  expect_throw_msg<std::runtime_error>([&] { fresh.inverse_transform(MatrixXd::Zero(2, 2)); },
                                       "Whitener not fitted");

  Whitener w = fitted_on(MatrixXd::Random(4, 3));
  // A copy taken before the failing calls; fit has to check its arguments before it writes any
  // field for the comparisons to hold.
  const Whitener before = w;
  const auto unchanged = [&] {
    EXPECT_TRUE(w.fitted);
    EXPECT_EQ(w.mean, before.mean);
    EXPECT_EQ(w.scale, before.scale);
    EXPECT_EQ(w.cat_mask, before.cat_mask);
  };
  expect_throw_msg<std::invalid_argument>([&] { w.fit(MatrixXd::Random(4, 2), {false}); },
                                          "cat_mask size must match X columns");
  unchanged();
  // The mask length matches the two columns here, so it is the row check that throws.
  expect_throw_msg<std::invalid_argument>([&] { w.fit(MatrixXd(0, 2), {false, false}); },
                                          "Whitener::fit: X has no rows (0 x 2)");
  unchanged();
  // Too few columns is an error, while surplus columns are dropped.
  expect_throw_msg<std::invalid_argument>([&] { w.transform(MatrixXd::Zero(5, 2)); },
                                          "Whitener::transform: X has 2 columns, fitted on 3");
  expect_throw_msg<std::invalid_argument>([&] { w.inverse_transform(MatrixXd::Zero(5, 0)); },
                                          "Whitener::inverse_transform: Z has 0 columns, fitted on 3");
  unchanged();
}

}  // namespace
