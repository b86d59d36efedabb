/*
 * Checks the functions that reduce a feature matrix, in some cases with a response vector, to one
 * standardised value per row. Small inputs are compared with formulas rebuilt here on top of
 * zscore, which has its own test against hand-worked values. Large inputs are compared bit for bit
 * with the plain versions in detail, at several thread counts. Data comes from seeded generators,
 * so a failing case can be repeated. The thread count outlives a call, so the two tests that
 * change it set it back to 0 when they end.
 */
#include "partitioning/geometry/geometric_targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using namespace kolp;
using test_support::expect_throw_msg;
using test_support::kNaN;

VectorXd vec(const std::vector<double>& v) {
  // The Map only views v; converting it to the returned VectorXd copies the entries, so a
  // temporary such as vec({1, 3}) may be passed.
  return Eigen::Map<const VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

void expect_near(const VectorXd& a, const VectorXd& b, double tol = 1e-12) {
  // A size mismatch leaves this helper before the loop could index past the shorter vector, but
  // the calling test goes on. A NaN entry fails the check below, and a tolerance of 0 still
  // accepts 0.0 against -0.0.
  ASSERT_EQ(a.size(), b.size());
  for (Eigen::Index i = 0; i < a.size(); ++i) EXPECT_NEAR(a(i), b(i), tol) << "entry " << i;
}

MatrixXd random_matrix(int n, int d, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  MatrixXd X(n, d);
  // Values are drawn column by column, so with one seed and one n the first column is the same for
  // every d. Swapping the loops would change the data of every test.
  for (int j = 0; j < d; ++j)
    for (int i = 0; i < n; ++i) X(i, j) = normal(gen);
  return X;
}

void expect_standardised(const VectorXd& t) {
  const double n = static_cast<double>(t.size());
  EXPECT_NEAR(t.sum() / n, 0.0, 1e-12);
  // The variance divides by n, not n - 1, as zscore does. The squared norm is the variance only
  // because the mean was checked to be zero.
  EXPECT_NEAR(t.squaredNorm() / n, 1.0, 1e-12);
}

TEST(Zscore, Examples) {
  // For 1 2 3 4 the mean is 2.5 and the variance 5/4, so the sd is r5 / 2 and the first entry is
  // -1.5 / (r5 / 2) = -3 / r5.
  const double r5 = std::sqrt(5.0);
  const struct {
    const char* name;
    std::vector<double> v;
    std::vector<double> expected;
  } cases[] = {
      {"1 2 3 4", {1, 2, 3, 4}, {-3 / r5, -1 / r5, 1 / r5, 3 / r5}},
      {"one element", {42}, {0}},
      {"constant", {3, 3, 3}, {0, 0, 0}},
      {"sd below 1e-8 only centres", {0, 1e-9}, {-5e-10, 5e-10}},
      {"sd 5e-8 still scales", {0, 1e-7}, {-1, 1}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_near(zscore(vec(c.v)), vec(c.expected), 1e-15);
  }
  // One NaN spoils the mean, and through it every entry, not just its own.
  const VectorXd nan_in = zscore(vec({1, kNaN, 3}));
  EXPECT_TRUE(nan_in.array().isNaN().all());
}

TEST(GeometricTargets, SingleColumn) {
  // One column has no pairs, so the pairwise and bexo sums are empty, and |x| - |x| makes the
  // pyramid value zero. Only the sum target keeps the column.
  const MatrixXd X = random_matrix(9, 1, 1);
  EXPECT_TRUE(compute_pairwise_target(X).isZero());
  EXPECT_TRUE(compute_bexo_target(X).isZero());
  EXPECT_TRUE(compute_pyramid_target(X).isZero());
  expect_near(compute_sum_target(X), zscore(X.col(0)));
}

TEST(GeometricTargets, NoColumns) {
  const MatrixXd X(4, 0);
  for (const VectorXd& t : {compute_pairwise_target(X), compute_sum_target(X), compute_bexo_target(X),
                            compute_pyramid_target(X)}) {
    // The length follows the rows even when there is nothing to sum, so the result is four zeros
    // and not an empty vector.
    ASSERT_EQ(t.size(), 4);
    EXPECT_TRUE(t.isZero());
  }
}

bool same_bits(const VectorXd& a, const VectorXd& b) {
  // Sizes are compared first because this form of std::equal assumes the second range is long
  // enough. Comparing bytes lets a NaN match an identical NaN and tells 0.0 from -0.0; the ==
  // operator does neither.
  return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data(), [](double x, double y) {
           return std::memcmp(&x, &y, sizeof(double)) == 0;
         });
}

// Large inputs take the pooled form: pair moments on tasks, then blocks of rows; the bits are those
// of summing one pair after another, at every thread count.
TEST(GeometricTargets, PooledPairwiseTargetIsThePlainOneBitForBit) {
  struct Restore {
    // The destructor also runs if the test throws or returns early, so later tests do not inherit
    // the last count of 8.
    ~Restore() { kolp::set_compute_threads(0); }
  } restore;
  struct Case {
    int n, d, nan_cells;
    bool constant_column;
  };
  for (const Case c : {Case{5000, 21, 0, false}, Case{1100, 50, 7, false}, Case{2049, 40, 0, true},
                       Case{100, 20, 0, false}}) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", d " + std::to_string(c.d));
    MatrixXd X = random_matrix(c.n, c.d, 100 + c.n);
    // The strides put the NaN cells in different rows and columns: with 1100 rows and 50 columns,
    // t = 4 lands in row 388 and column 52 % 50 = 2.
    for (int t = 0; t < c.nan_cells; ++t) X((t * 97) % c.n, (t * 13) % c.d) = kNaN;
    if (c.constant_column) X.col(3).setConstant(2.5);
    const VectorXd plain = kolp::detail::pairwise_target_plain(X);
    for (const int threads : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      kolp::set_compute_threads(threads);
      EXPECT_TRUE(same_bits(compute_pairwise_target(X), plain));
    }
  }
}

// The blend of many rows takes its median between two values of a sample, on the pool: bit for bit
// the plain blend, with ties, zeros of both signs, missing values, a constant target, and a sample
// that misses the median's ranks.
TEST(GeometricTargets, BlendOfManyRowsIsThePlainOneBitForBit) {
  struct Restore {
    ~Restore() { kolp::set_compute_threads(0); }
  } restore;
  struct Case {
    const char* name;
    int n;
    std::function<double(int, std::mt19937_64&)> y;
  };
  // One distribution serves both the lambdas and g, and it may carry a spare value from one case
  // into the next, so the data can depend on the order of the cases although gen is reseeded for
  // each. Both blends still receive the same vectors.
  std::normal_distribution<double> normal;
  const std::vector<Case> cases = {
      {"normal, even", 200000, [&](int, std::mt19937_64& g) { return normal(g); }},
      {"normal, odd", 40001, [&](int, std::mt19937_64& g) { return normal(g); }},
      {"few values", 32768, [](int, std::mt19937_64& g) { return static_cast<double>(g() % 5); }},
      {"zeros of both signs", 50000,
       [](int i, std::mt19937_64& g) {
         // About two thirds of the values are zeros, -0.0 in even rows and 0.0 in odd ones, so the
         // median falls among them.
         return g() % 3 == 0 ? 1.0 + static_cast<double>(i % 7) : (i % 2 ? 0.0 : -0.0);
       }},
      {"missing values", 45001, [&](int i, std::mt19937_64& g) { return i % 11 == 5 ? kNaN : normal(g); }},
      {"constant", 40000, [](int, std::mt19937_64&) { return 3.0; }},
      {"ascending", 60000, [](int i, std::mt19937_64&) { return static_cast<double>(i); }},
      {"sample above", 70000, [](int, std::mt19937_64& g) { return static_cast<double>(g() % 1000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 gen(static_cast<std::uint64_t>(c.n));
    VectorXd y(c.n);
    VectorXd g(c.n);
    for (int i = 0; i < c.n; ++i) {
      y(i) = c.y(i, gen);
      g(i) = normal(gen);
    }
    // Every place of the evenly spaced sample holds the largest value: its bracket lies above the
    // median, which is then selected from all the values.
    if (std::string(c.name) == "sample above")
      for (Eigen::Index k = 0; k < 2048; ++k) y(k * c.n / 2048) = 1e9;
    for (const bool cross : {false, true}) {
      const VectorXd plain = kolp::detail::blend_target_plain(g, y, 0.35, cross);
      for (const int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads" + (cross ? ", cross term" : ""));
        kolp::set_compute_threads(threads);
        EXPECT_TRUE(same_bits(blend_target(g, y, 0.35, cross), plain));
      }
    }
  }
}

TEST(GeometricTargets, PairwiseSumsStandardisedProducts) {
  const MatrixXd X2 = random_matrix(12, 2, 2);
  // With two columns there is one pair, and its product is standardised once as a term and once
  // more as the total.
  expect_near(compute_pairwise_target(X2), zscore(zscore(X2.col(0).cwiseProduct(X2.col(1)))));
  const MatrixXd X = random_matrix(12, 3, 3);
  const VectorXd p01 = zscore(X.col(0).cwiseProduct(X.col(1)));
  const VectorXd p02 = zscore(X.col(0).cwiseProduct(X.col(2)));
  const VectorXd p12 = zscore(X.col(1).cwiseProduct(X.col(2)));
  const VectorXd t = compute_pairwise_target(X);
  // Each product is standardised before the sum, so a pair with a large spread does not outweigh
  // the others.
  expect_near(t, zscore(p01 + p02 + p12));
  expect_standardised(t);
}

TEST(GeometricTargets, SumBexoPyramidAgainstRowFormulas) {
  const MatrixXd X = random_matrix(15, 4, 4);
  VectorXd s(15), bexo(15), pyr(15);
  // A row (1, -2, 3, 0) has sum 2 and absolute sum 6, so its pyramid value is 2 - 6 = -4; its bexo
  // value is 2 + 3 + 6 = 11, as the pairs with 0 add nothing.
  for (int r = 0; r < 15; ++r) {
    double sum = 0, abs_sum = 0, pairs = 0;
    for (int j = 0; j < 4; ++j) {
      sum += X(r, j);
      abs_sum += std::abs(X(r, j));
      for (int k = j + 1; k < 4; ++k) pairs += std::abs(X(r, j)) * std::abs(X(r, k));
    }
    s(r) = sum;
    bexo(r) = pairs;
    pyr(r) = std::abs(sum) - abs_sum;
  }
  expect_near(compute_sum_target(X), zscore(s));
  expect_near(compute_bexo_target(X), zscore(bexo));
  expect_near(compute_pyramid_target(X), zscore(pyr));
}

TEST(GeometricTargets, PyramidIsZeroOnSameSignRows) {
  // The last row gives |2 - 1| - (2 + 1) = -2. The four raw values have mean -1 and sd 1, which
  // makes the expected entries exactly 1 and -1.
  MatrixXd X(4, 2);
  X << 1, 2,
       -1, -3,
       1, -1,
       2, -1;
  // Raw values 0, 0, -2, -2.
  expect_near(compute_pyramid_target(X), vec({1, 1, -1, -1}));
}

TEST(BlendTarget, MedianOfMinMaxScaledTarget) {
  const MatrixXd G = random_matrix(4, 1, 5);
  const struct {
    const char* name;
    std::vector<double> y;
    std::vector<double> dev;  // |u - median|
  } cases[] = {
      // u = (1, 0, 0.25, 0.5): even count, median 3/8.
      {"even count", {4, 0, 1, 2}, {0.625, 0.375, 0.125, 0.125}},
      // u = (1, 0, 0.5): odd count, median 0.5.
      {"odd count", {9, 1, 5}, {0.5, 0.5, 0.0}},
      {"min-max scale removes offset and unit", {-30, -70, -60, -50}, {0.625, 0.375, 0.125, 0.125}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VectorXd y = vec(c.y);
    // G has four rows but the odd case has three values, and blend_target rejects vectors of
    // different lengths.
    const VectorXd g = G.col(0).head(y.size());
    // w = 1 without the cross term is the standardised deviation alone.
    expect_near(blend_target(g, y, 1.0, false), zscore(zscore(vec(c.dev))));
  }
}

TEST(BlendTarget, WeightsAndCrossTerm) {
  const VectorXd g = random_matrix(20, 1, 6).col(0);
  // Exponentials of normal values are skewed, so the median and the mean lie apart and the
  // expected values fit only the median.
  const VectorXd y = random_matrix(20, 1, 7).col(0).array().exp().matrix();
  VectorXd u = (y.array() - y.minCoeff()) / (y.maxCoeff() - y.minCoeff());
  std::vector<double> sorted(u.data(), u.data() + u.size());
  std::sort(sorted.begin(), sorted.end());
  // Twenty values have no single middle one, so the median is the mean of the 10th and 11th in
  // order.
  const double med = (sorted[9] + sorted[10]) / 2;
  const VectorXd zd = zscore((u.array() - med).abs().matrix());
  const VectorXd zg = zscore(g);
  const double w = 0.3;
  expect_near(blend_target(g, y, w, false), zscore(w * zd + (1 - w) * zg));
  // The product of the two standardised parts is standardised again before w is applied, and the
  // whole blend once more at the end.
  expect_near(blend_target(g, y, w, true), zscore(w * zd + (1 - w) * zg + w * zscore(zg.cwiseProduct(zd))));
  // The cross term is scaled by w and vanishes with it.
  expect_near(blend_target(g, y, 0.0, true), zscore(zg));
  expect_standardised(blend_target(g, y, 0.7, true));
}

TEST(BlendTarget, ConstantTarget) {
  const VectorXd g = random_matrix(10, 1, 8).col(0);
  const VectorXd y = VectorXd::Constant(10, 2.5);
  // A constant y has no range to scale by, and its deviation part must come out as zero. What is
  // left is 0.6 times the standardised g, which the last standardisation brings back to zscore(g).
  expect_near(blend_target(g, y, 0.4, true), zscore(g));
  // With w = 1 g has no weight either, so nothing remains and the result is zero.
  EXPECT_TRUE(blend_target(g, y, 1.0, false).isZero());
}

TEST(BlendTarget, EmptyAndMismatched) {
  // Two empty vectors agree in length, so they give an empty result and no exception, although
  // there is no median to take.
  EXPECT_EQ(blend_target(VectorXd(), VectorXd(), 0.5, true).size(), 0);
  expect_throw_msg<std::invalid_argument>([] { blend_target(VectorXd::Zero(3), VectorXd::Zero(4), 0.5, false); },
                                          "blend_target: g has 3 entries, y has 4 entries");
}

TEST(BlendTarget, NaNInTargetStaysInBounds) {
  const VectorXd g = random_matrix(40, 1, 9).col(0);
  VectorXd y = random_matrix(40, 1, 10).col(0);
  // Fourteen of the 40 values become NaN. NaN breaks the strict weak ordering that standard
  // sorting and selection need, so only the length of the result is asserted and its values are
  // left open.
  for (int i = 0; i < 40; i += 3) y(i) = kNaN;
  EXPECT_EQ(blend_target(g, y, 0.5, true).size(), 40);
}

TEST(SelectiveTarget, FewRowsOrColumnsGiveStandardisedTarget) {
  const VectorXd y2 = vec({1, 3});
  // Five columns offer ten pairs, but two rows are too few to rank them, so y is returned
  // standardised: mean 2 and sd 1 turn 1 and 3 into -1 and 1.
  expect_near(compute_selective_target(random_matrix(2, 5, 11), y2, -1), vec({-1, 1}));
  const VectorXd y = random_matrix(8, 1, 12).col(0);
  expect_near(compute_selective_target(random_matrix(8, 1, 13), y, -1), zscore(y));
  // An explicit k changes nothing when there are no pairs to keep.
  expect_near(compute_selective_target(MatrixXd(8, 0), y, 3), zscore(y));
}

// Pairwise target over a chosen subset of pairs, summed in the given order.
VectorXd pairs_target(const MatrixXd& X, const std::vector<std::pair<int, int>>& pairs) {
  VectorXd acc = VectorXd::Zero(X.rows());
  for (const auto& p : pairs) acc += zscore(X.col(p.first).cwiseProduct(X.col(p.second)));
  return zscore(acc);
}

TEST(SelectiveTarget, DefaultPairCounts) {
  // (columns, pairs kept by default): 5 unless d (d - 1) / 8 reaches 6.
  const struct {
    int d;
    // The quotient is rounded down: d = 7 gives 42 / 8 = 5, and d = 10 gives 90 / 8 = 11 of 45
    // pairs. The count may exceed the pairs that exist, as for d = 3 with only 3.
    int default_k;
  } cases[] = {{3, 5}, {4, 5}, {7, 5}, {8, 7}, {10, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    const MatrixXd X = random_matrix(30, c.d, 20 + static_cast<unsigned>(c.d));
    const VectorXd y = random_matrix(30, 1, 40 + static_cast<unsigned>(c.d)).col(0) +
                       X.col(0).cwiseProduct(X.col(1));
    const int P = c.d * (c.d - 1) / 2;
    const VectorXd by_default = compute_selective_target(X, y, 0);
    // Zero and negative k both ask for the default count, and the results must be equal, not just
    // close.
    expect_near(compute_selective_target(X, y, -3), by_default, 0.0);
    // With d = 3 the default already covers all pairs. One pair fewer or more, k = 4 or 6, would
    // cover them too, so the inequality checks below cannot apply.
    if (c.default_k >= P) {
      expect_near(by_default, compute_pairwise_target(X), 0.0);
      continue;
    }
    expect_near(compute_selective_target(X, y, c.default_k), by_default, 0.0);
    // Together with the next check this fixes the count: dropping the last pair or adding one more
    // must change the result.
    EXPECT_FALSE(compute_selective_target(X, y, c.default_k - 1).isApprox(by_default));
    EXPECT_FALSE(compute_selective_target(X, y, c.default_k + 1).isApprox(by_default));
  }
}

// An independent selection: rank the pairs by |correlation of their product with y|.
TEST(SelectiveTarget, KeepsThePairsMostCorrelatedWithTheTarget) {
  const int n = 50, d = 4;
  const MatrixXd X = random_matrix(n, d, 30);
  // The weight of -2 makes a strong negative correlation, which has to rank by its size and not
  // its sign.
  const VectorXd y = 3 * X.col(0).cwiseProduct(X.col(1)) - 2 * X.col(2).cwiseProduct(X.col(3)) +
                     X.col(1).cwiseProduct(X.col(3)) + 0.5 * random_matrix(n, 1, 31).col(0);
  std::vector<std::pair<double, std::pair<int, int>>> ranked;
  const VectorXd yc = y.array() - y.mean();
  for (int i = 0; i < d; ++i) {
    for (int j = i + 1; j < d; ++j) {
      const VectorXd p = X.col(i).cwiseProduct(X.col(j));
      const VectorXd pc = p.array() - p.mean();
      // The score is negated so that an ascending sort puts the strongest pair first; equal scores
      // would fall back on the order of (i, j).
      ranked.push_back({-std::abs(pc.dot(yc)) / (pc.norm() * yc.norm()), {i, j}});
    }
  }
  std::sort(ranked.begin(), ranked.end());
  ASSERT_GT(ranked[5].first - ranked[4].first, 1e-3);  // the data leaves no near tie at the cut
  std::vector<std::pair<int, int>> best;
  for (int m = 0; m < 5; ++m) best.push_back(ranked[static_cast<std::size_t>(m)].second);
  // Default k keeps 5 of the 6 pairs, in descending order of correlation.
  const VectorXd t = compute_selective_target(X, y, -1);
  expect_near(t, pairs_target(X, best));
  expect_standardised(t);
  expect_near(compute_selective_target(X, y, 1), pairs_target(X, {best[0]}));
  expect_near(compute_selective_target(X, y, 2), pairs_target(X, {best[0], best[1]}));
  // Keeping all six pairs must equal the pairwise target exactly. Adding the terms in order of
  // rank could round differently, so the order of summation matters here.
  expect_near(compute_selective_target(X, y, 6), compute_pairwise_target(X), 0.0);
}

TEST(SelectiveTarget, EqualScoresKeepTheEarlierPair) {
  // Column 3 is column 2 negated, so pairs (0, 2) and (0, 3) tie with opposite
  // targets: the earlier pair wins.
  const int n = 40;
  MatrixXd X = random_matrix(n, 4, 50);
  X.col(3) = -X.col(2);
  const VectorXd y = X.col(0).cwiseProduct(X.col(2)) + 0.1 * random_matrix(n, 1, 51).col(0);
  const VectorXd one = compute_selective_target(X, y, 1);
  expect_near(one, pairs_target(X, {{0, 2}}), 0.0);
  // Pair (0, 3) would give the same target with its sign flipped, so a positive product with y
  // confirms that (0, 2) was kept.
  EXPECT_GT(one.dot(zscore(y)), 0.0);
}

TEST(SelectiveTarget, NaNColumnScoresOne) {
  // Every pair with column 2 is chosen first although y ignores it.
  const int n = 30;
  MatrixXd X = random_matrix(n, 4, 60);
  const VectorXd y = X.col(0).cwiseProduct(X.col(1));
  X(5, 2) = kNaN;
  const VectorXd t = compute_selective_target(X, y, 4);
  // The NaN sits in row 5 only, but standardising a product with column 2 spreads it to all rows,
  // and the sum of the pairs carries it on.
  EXPECT_TRUE(t.array().isNaN().all());
  // Replacing that one cell with a finite value makes the same call finite.
  X(5, 2) = 0.0;
  EXPECT_FALSE(compute_selective_target(X, y, 4).array().isNaN().any());
}

TEST(SelectiveTarget, MismatchedTargetIsRejected) {
  // Four rows and three columns are enough to get past the fallback for small inputs, so this
  // covers the length check on the path that ranks pairs.
  expect_throw_msg<std::invalid_argument>(
      [] { compute_selective_target(MatrixXd::Zero(4, 3), VectorXd::Zero(5), -1); },
      "compute_selective_target: y has 5 entries, X has 4 rows (4 x 3)");
}

}  // namespace
