/*
 * Tests Expander, which fits one model per partition in prepare and then draws synthetic rows from
 * those models in generate, given a row count per partition and a seed. ReferenceDraws replays the
 * random numbers of one partition, so several tests predict the generated values exactly,
 * including the order in which draws are used up. Others check bounds, moments and column layout,
 * or compare whole outputs between strategies, row counts and thread counts. prepare has to come
 * before generate, which the helper prepared takes care of. The remaining tests check that bad
 * input is rejected and leaves a fitted Expander as it was.
 */
#include "partitioning/synthesis/expander.hpp"

#include <gtest/gtest.h>
#include <pcg_random.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXi;
using kolp::Expander;
using kolp::GenerationStrategy;
using test_support::normal_rows;

// The last entry is a value outside the named strategies; with a one-row partition it is expected
// to give the same rows as Epanechnikov.
const GenerationStrategy kAllStrategies[] = {
    GenerationStrategy::Epanechnikov,     GenerationStrategy::MultivariateKDE, GenerationStrategy::BootstrapNoise,
    GenerationStrategy::UnivariateCopula, GenerationStrategy::Auto,            GenerationStrategy::SimplexMixup,
    GenerationStrategy::Laplace,          static_cast<GenerationStrategy>(9)};

std::vector<int> all_columns(const MatrixXd& X) {
  std::vector<int> cols;
  for (int j = 0; j < X.cols(); ++j) cols.push_back(j);
  return cols;
}

VectorXi ids_of(std::initializer_list<int> ids) {
  VectorXi v(static_cast<Eigen::Index>(ids.size()));
  int i = 0;
  for (int id : ids) v(i++) = id;
  return v;
}

VectorXi counts_of(std::initializer_list<int> c) { return ids_of(c); }

// Treats each column of X as continuous and passes no categorical ones; tests that need another
// layout call prepare themselves. With the default of one thread the Expander has no pool.
Expander prepared(const MatrixXd& X, const VectorXi& ids, GenerationStrategy s, int n_threads = 1) {
  Expander e{};
  e.prepare(X, ids, all_columns(X), {}, s, "scott", n_threads);
  return e;
}

// The draw rules written out independently from their definitions: one
// PCG64 per partition seeded from seed + p * 6364136223846793005.
class ReferenceDraws {
 public:
  // Going through int64 sign-extends the seed, so -7 becomes 2^64 - 7. The product and the sum
  // wrap modulo 2^64, and partition 0 uses the seed itself.
  ReferenceDraws(int seed, int p)
      : rng_(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)) +
             static_cast<std::uint64_t>(p) * 6364136223846793005ULL) {}
  // Scales a 64-bit draw by 2^-64. The conversion to double rounds, so the largest draws give
  // exactly 1.0 and the range is [0, 1] with both ends.
  double unit() { return std::ldexp(static_cast<double>(rng_()), -64); }
  double symmetric() { return 2.0 * unit() - 1.0; }
  // Uniform integer in [0, m), taken from the low bits of a draw and drawn again when too large.
  // For m = 3 the mask is 3 and the value 3 is rejected; for m = 4 the same mask never rejects.
  // With m = 1 no draw is used, which matters for the numbers that follow.
  int below(int m) {
    if (m == 1) return 0;
    const int w = m - 1 >= 4 ? 3 : (m - 1 >= 2 ? 2 : 1);  // enough for m <= 8
    for (;;) {
      const int v = static_cast<int>(rng_() & ((1u << w) - 1));
      if (v < m) return v;
      ++rejections;
    }
  }
  // Marsaglia's polar method: a point in the unit circle gives two normals, a * f now and b * f on
  // the next call. The spare is kept across rows, so an odd number of calls shifts where the next
  // pair is drawn.
  double normal() {
    if (cached_) {
      cached_ = false;
      return spare_;
    }
    for (;;) {
      const double a = symmetric();
      const double b = symmetric();
      const double s = a * a + b * b;
      // Points outside the circle are drawn again, and so is the centre, where the logarithm and
      // the division by s would fail.
      if (s > 1.0 || s == 0.0) continue;
      const double f = std::sqrt(-2.0 * std::log(s) / s);
      spare_ = b * f;
      cached_ = true;
      return a * f;
    }
  }
  // Counts the redraws of below only; those of normal are not included.
  int rejections = 0;

 private:
  pcg64 rng_;
  // While true, spare_ holds the second normal of the last pair; otherwise spare_ has no meaning.
  bool cached_ = false;
  double spare_ = 0.0;
};

TEST(Generate, NotFittedIsRejected) {
  const Expander e{};
  try {
    e.generate(counts_of({1}), 0);
    FAIL() << "expected std::runtime_error";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "Expander not fitted");
  }
}

TEST(Generate, ZeroOrNoCountsGiveNoRows) {
  const Expander e = prepared(normal_rows(10, 3, 1), ids_of({0, 0, 1, 1, 1, 0, 1, 0, 0, 1}),
                              GenerationStrategy::Epanechnikov);
  // With no rows to draw the result still has the 3 columns of the prepared data, for zero counts
  // as well as for no counts at all.
  const MatrixXd none = e.generate(counts_of({0, 0}), 3);
  EXPECT_EQ(none.rows(), 0);
  EXPECT_EQ(none.cols(), 3);
  const MatrixXd empty = e.generate(VectorXi(0), 3);
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_EQ(empty.cols(), 3);
  // A shorter counts vector draws only from the leading partitions.
  EXPECT_EQ(e.generate(counts_of({4}), 3), e.generate(counts_of({4, 0}), 3));
}

TEST(Prepare, PartitionsWithoutRowsGiveZeroRows) {
  const MatrixXd X = normal_rows(4, 2, 2);
  Expander e = prepared(X, ids_of({0, 0, 2, 2}), GenerationStrategy::MultivariateKDE);
  // The number of models is the largest id plus one, so the unused id 1 still gets a slot and
  // counts can be indexed by partition id.
  ASSERT_EQ(e.models.size(), 3u);
  EXPECT_EQ(e.models[1].partition_id, 1);
  EXPECT_EQ(e.models[1].n_samples, 0);
  EXPECT_EQ(e.models[1].data.size(), 0);
  EXPECT_EQ(e.models[2].partition_id, 2);
  EXPECT_EQ(e.models[2].n_samples, 2);
  EXPECT_TRUE(e.fitted);

  const MatrixXd rows = e.generate(counts_of({1, 2, 1}), 5);
  ASSERT_EQ(rows.rows(), 4);
  // Rows are laid out by partition: row 0 from partition 0, rows 1 and 2 from the empty partition
  // 1, row 3 from partition 2. The tolerance of 0.0 asks for exact zeros.
  EXPECT_TRUE(rows.middleRows(1, 2).isZero(0.0));
  EXPECT_FALSE(rows.row(0).isZero(0.0));
  EXPECT_FALSE(rows.row(3).isZero(0.0));

  // Slot 1 had rows in between; losing them again gives zeros again.
  e.prepare(X, ids_of({1, 1, 1, 0}), all_columns(X), {}, GenerationStrategy::MultivariateKDE, "", 1);
  // The largest id is now 1, so the list shrinks from 3 models to 2 and slot 1 is fitted on three
  // rows. The next prepare must not leave any of that fit behind.
  EXPECT_EQ(e.models.size(), 2u);
  EXPECT_FALSE(e.generate(counts_of({0, 2}), 5).isZero(0.0));
  e.prepare(X, ids_of({2, 0, 2, 0}), all_columns(X), {}, GenerationStrategy::MultivariateKDE, "", 1);
  ASSERT_EQ(e.models.size(), 3u);
  EXPECT_EQ(e.models[1].n_samples, 0);
  EXPECT_TRUE(e.generate(counts_of({0, 2, 0}), 5).isZero(0.0));
}

TEST(Generate, OneRowPartitionPerStrategy) {
  MatrixXd X(1, 3);
  X << 0.5, -2.0, 7.0;
  const int n_rows = 400;
  // Baseline for the strategies that fall back to Epanechnikov. It uses the same seed and count,
  // so a fallback has to match it value for value.
  const MatrixXd epan = prepared(X, ids_of({0}), GenerationStrategy::Epanechnikov).generate(counts_of({n_rows}), 11);
  for (GenerationStrategy s : kAllStrategies) {
    SCOPED_TRACE(static_cast<int>(s));
    const MatrixXd rows = prepared(X, ids_of({0}), s).generate(counts_of({n_rows}), 11);
    ASSERT_EQ(rows.rows(), n_rows);
    const MatrixXd dev = rows.rowwise() - X.row(0);
    switch (s) {
      case GenerationStrategy::BootstrapNoise: {
        const double sd = std::sqrt(dev.array().square().mean());
        // BootstrapNoise adds (z * 0.1) * col_std, so a deviation of 1e-5 corresponds to a col_std
        // of 1e-4 for a single row. The 1200 values estimate it to about 2 percent, well inside
        // the 10 percent allowed.
        EXPECT_NEAR(sd, 1e-5, 1e-6);
        break;
      }
      case GenerationStrategy::Laplace:
        // The largest Laplace offset is |ln 1e-15| = 34.54 scales, so this bound holds for a scale
        // of 1e-8, where the offset reaches 3.454e-7.
        EXPECT_LE(dev.cwiseAbs().maxCoeff(), 3.5e-7);
        break;
      default:
        // Epanechnikov itself and every fallback to it.
        EXPECT_EQ(rows, epan);
        EXPECT_LE(dev.cwiseAbs().maxCoeff(), 1e-4 + 1e-12);
        EXPECT_GT(dev.cwiseAbs().maxCoeff(), 0.0);
    }
  }
}

TEST(Generate, EpanechnikovNoiseHasTheKernelsMoments) {
  // On [-1, 1] the kernel 3/4 (1 - z^2) has E|z| = 3/8 and E z^2 = 1/5.
  const MatrixXd X = MatrixXd::Zero(1, 3);
  const MatrixXd rows = prepared(X, ids_of({0}), GenerationStrategy::Epanechnikov).generate(counts_of({8000}), 3);
  // X is zero, so the rows are pure noise and dividing by the width 1e-4 gives the kernel
  // variable. The 24000 values put the standard error of the mean near 0.003, against a tolerance
  // of 0.01.
  const Eigen::ArrayXXd z = rows.array() / 1e-4;
  EXPECT_LE(z.abs().maxCoeff(), 1.0 + 1e-12);
  EXPECT_NEAR(z.abs().mean(), 3.0 / 8.0, 0.01);
  EXPECT_NEAR(z.square().mean(), 1.0 / 5.0, 0.01);
  EXPECT_NEAR(z.mean(), 0.0, 0.01);
}

TEST(Generate, TwoRowPartitions) {
  MatrixXd X(2, 2);
  X << 0.0, 1.0,
       4.0, -3.0;
  const VectorXi ids = ids_of({0, 0});
  const VectorXi counts = counts_of({300});
  const MatrixXd epan = prepared(X, ids, GenerationStrategy::Epanechnikov).generate(counts, 4);
  // Two rows are too few for the copula, which gives the Epanechnikov rows, while the KDE below
  // does have a factor of its own.
  EXPECT_EQ(prepared(X, ids, GenerationStrategy::UnivariateCopula).generate(counts, 4), epan);

  const Expander kde = prepared(X, ids, GenerationStrategy::MultivariateKDE);
  ASSERT_EQ(kde.models[0].kde_chol.rows(), 2);
  const MatrixXd kde_rows = kde.generate(counts, 4);
  EXPECT_NE(kde_rows, epan);
  // Correlated noise: the residuals follow the factor's direction.
  const MatrixXd& L = kde.models[0].kde_chol;
  const MatrixXd cov_model = L * L.transpose();
  // From row 0 to row 1 the first column rises by 4 and the second falls by 4, so the modelled
  // covariance must be negative.
  EXPECT_LT(cov_model(0, 1), 0.0);

  const MatrixXd mix = prepared(X, ids, GenerationStrategy::SimplexMixup).generate(counts, 4);
  const Eigen::RowVector2d dir = X.row(1) - X.row(0);
  for (int r = 0; r < mix.rows(); ++r) {
    const Eigen::RowVector2d off = mix.row(r) - X.row(0);
    // Projects the row onto the line from row 0 to row 1, with dir = (4, -4). A mixed row (1, 0)
    // has off = (1, -1), so t = 8 / 32 = 0.25. A t in [0, 1] and no remainder mean that the row
    // lies on the segment between the two.
    const double t = off.dot(dir) / dir.squaredNorm();
    EXPECT_GE(t, 0.0);
    EXPECT_LE(t, 1.0);
    EXPECT_NEAR((off - t * dir).norm(), 0.0, 1e-12);
  }
}

TEST(Generate, RowDrawsRejectAboveTheBound) {
  // Mixup with one column of distinct values exposes both row draws and the
  // unit draw of every row.
  for (int n : {3, 4}) {
    SCOPED_TRACE(n);
    MatrixXd X(n, 1);
    // The values 1, 10, 100 and 1000 are far apart, so a wrong row index shows in the result.
    for (int i = 0; i < n; ++i) X(i, 0) = std::pow(10.0, i);
    // Partition 0 holds one other row, so partition 1's seed is the one used.
    MatrixXd X2(n + 1, 1);
    X2 << -5.0, X;
    VectorXi ids2(n + 1);
    ids2 << 0, VectorXi::Constant(n, 1);
    const Expander e = prepared(X2, ids2, GenerationStrategy::SimplexMixup);
    const int seed = -7;
    const MatrixXd rows = e.generate(counts_of({0, 200}), seed);
    ReferenceDraws ref(seed, 1);
    for (int r = 0; r < 200; ++r) {
      // Each row uses its draws in the order first row, second row, weight. The weight is drawn
      // even when a equals b, and leaving it out would shift every later row.
      const int a = ref.below(n);
      const int b = ref.below(n);
      const double t = ref.unit();
      // Compared for exact equality, so the expression must keep this form; an equivalent formula
      // could round differently.
      const double want = X(a, 0) + (X(b, 0) - X(a, 0)) * t;
      ASSERT_EQ(rows(r, 0), want) << "row " << r;
    }
    // Below 3 the low-bit value 3 is drawn again; below 4 nothing is.
    EXPECT_EQ(ref.rejections > 0, n == 3);
  }
}

TEST(Generate, NormalAndCategoricalDrawsFollowTheGenerator) {
  // Four rows of partition 2, two continuous columns and one categorical.
  MatrixXd X(4, 3);
  X << 1.0, 2.0, 0.0,
       3.0, 5.0, 1.0,
       -1.0, 0.5, 1.0,
       2.0, 2.0, 3.0;
  const VectorXi ids = ids_of({2, 2, 2, 2});
  Expander e{};
  e.prepare(X, ids, {0, 1}, {2}, GenerationStrategy::BootstrapNoise, "", 1);
  const int seed = 123;
  const MatrixXd rows = e.generate(counts_of({0, 0, 25}), seed);
  const auto& M = e.models[2];
  ReferenceDraws ref(seed, 2);
  for (int r = 0; r < 25; ++r) {
    // Each row draws its source row first and then one normal per continuous column. With two
    // columns a row uses up a whole pair of normals, so no spare is carried into the next row.
    const int i = ref.below(4);
    for (int j = 0; j < 2; ++j) {
      const double z = ref.normal();
      ASSERT_EQ(rows(r, j), (z * 0.1) * M.col_std[j] + X(i, j)) << r << "," << j;
    }
  }
  // Categorical draws come after the whole block: (0: .25, 1: .5, 3: .25).
  for (int r = 0; r < 25; ++r) {
    const double u = ref.unit();
    // The bounds are the running sums of the shares, 0.25 and 0.75, and a draw equal to a bound
    // takes the lower value. A u of 0.6 gives 1.
    const double want = u <= 0.25 ? 0.0 : (u <= 0.75 ? 1.0 : 3.0);
    ASSERT_EQ(rows(r, 2), want) << r;
  }

  Expander lap{};
  lap.prepare(X, ids, {1, 0}, {2}, GenerationStrategy::Laplace, "", 1);
  const MatrixXd lrows = lap.generate(counts_of({0, 0, 10}), seed);
  const auto& L = lap.models[2];
  ReferenceDraws lref(seed, 2);
  for (int r = 0; r < 10; ++r) {
    for (int j = 0; j < 2; ++j) {
      const double u = lref.unit();
      const double v = std::abs(u - 0.5);
      // The logarithm is zero or negative except for the tiny 1e-15, so the minus sign moves draws
      // above 0.5 upwards: u = 0.75 gives v = 0.25 and loc + 0.693 * scale. The 1e-15 keeps the
      // logarithm finite when u is 0 or 1.
      const double f = u > 0.5 ? -L.laplace_scale[j] : L.laplace_scale[j];
      // Block column j goes to the j-th continuous column (here 1, then 0).
      ASSERT_EQ(lrows(r, j == 0 ? 1 : 0), L.laplace_loc(j) + f * std::log((1.0 - 2.0 * v) + 1e-15));
    }
  }
}

TEST(Generate, CopulaMapsNormalDrawsThroughTheMarginal) {
  // Values 0, 1, 2 make the quantile function exactly 2u, so every row is
  // 2 * Phi(z) for the partition's normal draw z, clamped to [1e-6, 1 - 1e-6].
  MatrixXd X(3, 1);
  X << 2.0, 0.0, 1.0;
  const Expander e = prepared(X, ids_of({0, 0, 0}), GenerationStrategy::UnivariateCopula);
  // With a single column the factor is 1, so each normal draw reaches the marginal unchanged.
  ASSERT_EQ(e.models[0].copula_chol, MatrixXd::Identity(1, 1));
  const MatrixXd rows = e.generate(counts_of({500}), 77);
  ReferenceDraws ref(77, 0);
  int clamped = 0;
  for (int r = 0; r < 500; ++r) {
    const double z = ref.normal();
    // The standard normal distribution function written with erf. A draw of z = 0 gives u = 0.5
    // and a generated value of 1, the middle of the data.
    double u = 0.5 * (1.0 + std::erf(z / std::sqrt(2.0)));
    if (u > 0.999999 || u < 1e-6) ++clamped;
    u = std::min(std::max(u, 1e-6), 0.999999);
    ASSERT_NEAR(rows(r, 0), 2.0 * u, 1e-12) << r;
  }
  EXPECT_EQ(clamped, 0);  // no draw this far out with 500 rows

  // Two perfectly correlated columns stay (almost) perfectly correlated.
  const MatrixXd base = normal_rows(40, 1, 13);
  MatrixXd X2(40, 2);
  X2 << base, 3.0 * base.array() + 1.0;
  const MatrixXd pair = prepared(X2, VectorXi::Zero(40), GenerationStrategy::UnivariateCopula)
                            .generate(counts_of({400}), 5);
  const Eigen::ArrayXd a = pair.col(0).array() - pair.col(0).mean();
  const Eigen::ArrayXd b = pair.col(1).array() - pair.col(1).mean();
  // The Pearson correlation of the centred columns. The second source column is 3 times the first
  // plus 1, so the true value is 1 and only a small loss is accepted.
  EXPECT_GT((a * b).sum() / std::sqrt(a.square().sum() * b.square().sum()), 0.99);
}

TEST(Generate, LaplaceAndCopulaStayInTheirBounds) {
  const MatrixXd X = normal_rows(30, 3, 21);
  const VectorXi ids = VectorXi::Zero(30);
  const MatrixXd cop = prepared(X, ids, GenerationStrategy::UnivariateCopula).generate(counts_of({3000}), 8);
  for (int j = 0; j < 3; ++j) {
    // Copula values are read from the quantiles of the data, so they may not pass its smallest or
    // largest value, not even by a rounding error.
    EXPECT_GE(cop.col(j).minCoeff(), X.col(j).minCoeff());
    EXPECT_LE(cop.col(j).maxCoeff(), X.col(j).maxCoeff());
    // The marginal is the empirical one, not a point mass.
    EXPECT_GT(cop.col(j).maxCoeff() - cop.col(j).minCoeff(), 0.5 * (X.col(j).maxCoeff() - X.col(j).minCoeff()));
  }

  const Expander lap = prepared(X, ids, GenerationStrategy::Laplace);
  const MatrixXd lrows = lap.generate(counts_of({3000}), 8);
  for (int j = 0; j < 3; ++j) {
    const double loc = lap.models[0].laplace_loc(j), scale = lap.models[0].laplace_scale[j];
    // 34.6 lies just above |ln 1e-15| = 34.54, the farthest a draw can fall from loc in units of
    // scale. The mean of 3000 draws has a standard error of about 0.026 scales, so 0.2 is a wide
    // margin.
    EXPECT_LE((lrows.col(j).array() - loc).abs().maxCoeff(), 34.6 * scale);
    EXPECT_NEAR(lrows.col(j).mean(), loc, 0.2 * scale);
  }
}

TEST(Generate, ColumnLayoutFollowsTheColumnLists) {
  MatrixXd X(1, 4);
  X << 10.0, 20.0, 30.0, 2.0;
  Expander e{};
  // The continuous columns are given out of order to show that values return to their own
  // positions in X: column 2 must come back near 30, not near 10. Column 1 is in neither list.
  e.prepare(X, ids_of({0}), {2, 0}, {3}, GenerationStrategy::Epanechnikov, "", 1);
  EXPECT_EQ(e.n_features, 4);
  EXPECT_EQ(e.n_continuous, 2);
  const MatrixXd rows = e.generate(counts_of({20}), 1);
  for (int r = 0; r < 20; ++r) {
    EXPECT_NEAR(rows(r, 0), 10.0, 1.1e-4);
    EXPECT_EQ(rows(r, 1), 0.0);  // neither continuous nor categorical
    EXPECT_NEAR(rows(r, 2), 30.0, 1.1e-4);
    EXPECT_EQ(rows(r, 3), 2.0);
  }
  // No continuous column: only the categorical draws fill the rows.
  MatrixXd C(6, 2);
  C << 1, 9, 1, 9, 2, 9, 2, 9, 2, 9, 5, 9;
  for (GenerationStrategy s : kAllStrategies) {
    SCOPED_TRACE(static_cast<int>(s));
    Expander cat{};
    cat.prepare(C, VectorXi::Zero(6), {}, {0}, s, "", 1);
    const MatrixXd drawn = cat.generate(counts_of({300}), 2);
    std::set<double> seen(drawn.col(0).data(), drawn.col(0).data() + drawn.rows());
    // Value 5 has a share of 1/6, so missing it in 300 draws has a chance of about 2e-24. Column 1
    // is not listed and stays 0 although its source value is 9.
    EXPECT_EQ(seen, (std::set<double>{1.0, 2.0, 5.0}));
    EXPECT_TRUE(drawn.col(1).isZero(0.0));
  }
}

TEST(Generate, PartitionRowsIgnoreOtherCounts) {
  const MatrixXd base = normal_rows(20, 2, 31);
  MatrixXd X(41, 2);
  X << base, base, normal_rows(1, 2, 32);  // partitions 0 and 1 hold the same rows
  VectorXi ids(41);
  for (int i = 0; i < 41; ++i) ids(i) = i / 20;  // row 40 alone in partition 2
  for (GenerationStrategy s : kAllStrategies) {
    SCOPED_TRACE(static_cast<int>(s));
    const Expander e = prepared(X, ids, s);
    const MatrixXd a = e.generate(counts_of({4, 6, 5}), 9);
    const MatrixXd b = e.generate(counts_of({4, 2, 5}), 9);
    const MatrixXd c = e.generate(counts_of({0, 6, 9}), 9);
    // The blocks start at different rows: partition 2 begins at row 10 in a, at row 6 in b and at
    // row 6 in c. The counts of other partitions may move a block but not change its values.
    EXPECT_EQ(a.topRows(4), b.topRows(4));
    EXPECT_EQ(a.middleRows(4, 2), b.middleRows(4, 2));
    EXPECT_EQ(a.bottomRows(5), b.bottomRows(5));
    // Here partition 1 asks for 6 rows and then for 2, and the shorter block is the start of the
    // longer one. This is checked without categorical columns, whose draws follow the whole block
    // and so depend on the partition's own count.
    EXPECT_EQ(a.middleRows(4, 6), c.topRows(6));
    EXPECT_EQ(a.bottomRows(5), c.bottomRows(9).topRows(5));
    // Same seed, different partition ids: different draws.
    EXPECT_NE(e.generate(counts_of({3, 0}), 9), e.generate(counts_of({0, 3}), 9));
    // generate changes nothing.
    EXPECT_EQ(e.generate(counts_of({4, 6, 5}), 9), a);
  }
}

TEST(Prepare, ThreadCountDoesNotChangeRows) {
  const int n = 240;
  const MatrixXd X = normal_rows(n, 3, 41);
  VectorXi ids(n);
  std::mt19937 gen(3);
  for (int i = 0; i < n; ++i) ids(i) = static_cast<int>(gen() % 12);
  // The random ids end at 11, so 12 and 13 belong to these rows alone. The largest id of 13 gives
  // 14 models, which is the length of counts below.
  ids(0) = 12;        // a one-row partition
  ids(1) = ids(2) = 13;  // a two-row partition
  for (int i = 0; i < n; ++i)
    if (ids(i) == 5) ids(i) = 6;  // an empty partition
  VectorXi counts = VectorXi::Constant(14, 7);
  for (GenerationStrategy s : kAllStrategies) {
    SCOPED_TRACE(static_cast<int>(s));
    const Expander serial = prepared(X, ids, s, 1);
    Expander parallel = prepared(X, ids, s, 4);
    ASSERT_NE(parallel.pool, nullptr);
    EXPECT_EQ(parallel.pool->workers_.size(), 4u);
    EXPECT_EQ(serial.pool, nullptr);
    ASSERT_EQ(parallel.models.size(), serial.models.size());
    for (size_t p = 0; p < serial.models.size(); ++p) {
      // The fitted values are compared bit for bit, not within a tolerance, so the fit of a
      // partition may not depend on which worker ran it.
      EXPECT_EQ(parallel.models[p].kde_chol, serial.models[p].kde_chol);
      EXPECT_EQ(parallel.models[p].copula_quantiles, serial.models[p].copula_quantiles);
      EXPECT_EQ(parallel.models[p].copula_chol, serial.models[p].copula_chol);
      EXPECT_EQ(parallel.models[p].laplace_scale, serial.models[p].laplace_scale);
    }
    const MatrixXd want = serial.generate(counts, 17);
    EXPECT_EQ(parallel.generate(counts, 17), want);

    // The pool is kept for the same count, replaced for another one and
    // left alone by a serial preparation.
    const kolp::ThreadPool* first = parallel.pool.get();
    parallel.prepare(X, ids, all_columns(X), {}, s, "", 4);
    EXPECT_EQ(parallel.pool.get(), first);
    parallel.prepare(X, ids, all_columns(X), {}, s, "", 2);
    ASSERT_NE(parallel.pool, nullptr);
    // A new pool may be placed at the address of a released one, so the worker count is what
    // proves the replacement.
    EXPECT_EQ(parallel.pool->workers_.size(), 2u);
    const kolp::ThreadPool* second = parallel.pool.get();
    parallel.prepare(X, ids, all_columns(X), {}, s, "", 1);
    EXPECT_EQ(parallel.pool.get(), second);
    EXPECT_EQ(parallel.generate(counts, 17), want);
  }
}

// A set large enough to be gathered on the compute pool: each partition's model holds its rows in
// row order, its continuous columns in the order given, and counts its categorical values.
TEST(Prepare, PartitionsHoldTheirRowsInOrder) {
  struct Restore {
    ~Restore() { kolp::set_compute_threads(0); }
  } restore;
  const int n = 30000;
  MatrixXd X = normal_rows(n, 4, 43);
  std::mt19937 gen(8);
  // Column 1 is overwritten with the categories 0, 1 and 2, which serve directly as indexes when
  // they are counted below.
  for (int i = 0; i < n; ++i) X(i, 1) = static_cast<double>(gen() % 3);
  VectorXi ids(n);
  for (int i = 0; i < n; ++i) ids(i) = static_cast<int>(gen() % 9);
  for (int i = 0; i < n; ++i)
    if (ids(i) == 4) ids(i) = 5;  // an empty partition
  const std::vector<int> cont = {3, 0, 2};
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    kolp::set_compute_threads(threads);
    Expander e{};
    // prepare itself always gets 4 threads; the loop varies only the compute pool.
    e.prepare(X, ids, cont, {1}, GenerationStrategy::Epanechnikov, "", 4);
    ASSERT_EQ(e.models.size(), 9u);
    for (int p = 0; p < 9; ++p) {
      SCOPED_TRACE(p);
      std::vector<int> rows;
      for (int i = 0; i < n; ++i)
        if (ids(i) == p) rows.push_back(i);
      const kolp::PartitionModel& m = e.models[static_cast<std::size_t>(p)];
      EXPECT_EQ(m.partition_id, p);
      ASSERT_EQ(m.n_samples, static_cast<int>(rows.size()));
      // The empty partition 4 ends here: it has no rows to compare, and its shares would divide by
      // zero.
      if (rows.empty()) continue;
      // Picks the partition's rows in ascending order and the columns in the order 3, 0, 2, so a
      // model that sorted its columns would fail.
      EXPECT_EQ(m.data, MatrixXd(X(rows, cont)));
      std::vector<int> count(3, 0);
      for (const int i : rows) ++count[static_cast<std::size_t>(X(i, 1))];
      ASSERT_EQ(m.cat_dists.size(), 1u);
      ASSERT_EQ(m.cat_dists[0].size(), 3u);
      for (int v = 0; v < 3; ++v) {
        // Each entry pairs a category with its share of the partition's rows, in ascending order
        // of category.
        EXPECT_EQ(m.cat_dists[0][static_cast<std::size_t>(v)].first, v);
        EXPECT_EQ(m.cat_dists[0][static_cast<std::size_t>(v)].second,
                  static_cast<double>(count[static_cast<std::size_t>(v)]) / static_cast<double>(rows.size()));
      }
    }
  }
}

TEST(Prepare, BadInputIsRejectedBeforeAnythingChanges) {
  const MatrixXd X = normal_rows(3, 2, 5);
  struct Case {
    const char* name;
    // Takes the Expander as an argument so that one bad call can be tried on a fresh object and on
    // one already in use.
    std::function<void(Expander&)> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no rows", [](Expander& e) { e.prepare(MatrixXd(0, 2), VectorXi(0), {0}, {}, GenerationStrategy::Auto, "", 1); },
       "prepare: X has no rows"},
      {"ids vs rows", [&](Expander& e) { e.prepare(X, ids_of({0, 1}), {0}, {}, GenerationStrategy::Auto, "", 1); },
       "prepare: partition_ids has 2 entries, X has 3 rows"},
      {"negative id", [&](Expander& e) { e.prepare(X, ids_of({0, -1, 0}), {0}, {}, GenerationStrategy::Auto, "", 4); },
       "prepare: partition_ids[1] is -1, ids must be >= 0"},
      {"continuous col", [&](Expander& e) { e.prepare(X, ids_of({0, 0, 0}), {0, 2}, {}, GenerationStrategy::Auto, "", 1); },
       "prepare: continuous_cols[1] is 2, X has 2 columns"},
      {"categorical col", [&](Expander& e) { e.prepare(X, ids_of({0, 0, 0}), {0}, {-1}, GenerationStrategy::Auto, "", 1); },
       "prepare: categorical_cols[0] is -1, X has 2 columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Expander fresh{};
    try {
      c.call(fresh);
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& err) {
      EXPECT_STREQ(err.what(), c.message);
    }
    EXPECT_FALSE(fresh.fitted);
    EXPECT_TRUE(fresh.models.empty());
    // The negative id case asks for 4 threads, so a null pool shows that the input is checked
    // before any pool is made.
    EXPECT_EQ(fresh.pool, nullptr);

    // Prepared with two partitions and both columns, so a rejected call that had already stored
    // its ids, columns or strategy would show in the checks that follow.
    Expander used = prepared(X, ids_of({1, 0, 1}), GenerationStrategy::Laplace);
    const MatrixXd before = used.generate(counts_of({2, 2}), 1);
    EXPECT_THROW(c.call(used), std::invalid_argument);
    EXPECT_EQ(used.models.size(), 2u);
    EXPECT_EQ(used.continuous_cols, (std::vector<int>{0, 1}));
    EXPECT_EQ(used.generate(counts_of({2, 2}), 1), before);
  }
}

// More counts than models are an error, whereas fewer are accepted as zeros for the rest. INT_MAX
// and 1 are each valid, but their sum of 2147483648 is one more than an int can hold, so the total
// has to be checked in a wider type or before adding.
TEST(Generate, BadCountsAreRejected) {
  const Expander e = prepared(normal_rows(4, 2, 6), ids_of({0, 1, 1, 0}), GenerationStrategy::Epanechnikov);
  struct Case { VectorXi counts; const char* message; };
  const Case cases[] = {
      {counts_of({1, -2}), "generate: counts[1] is -2, counts must be >= 0"},
      {counts_of({1, 1, 1}), "generate: counts has 3 entries, there are 2 models"},
      {counts_of({INT_MAX, 1}), "generate: counts add up to more than 2147483647 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      e.generate(c.counts, 0);
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& err) {
      EXPECT_STREQ(err.what(), c.message);
    }
  }
}

}  // namespace
