// The facade's fit and refit: what they check, which columns they bin, the target they grow the
// partitioner on, and the models they prepare.
#include "partitioning/kolp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "partitioning/geometry/geometric_targets.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/selection/budgets.hpp"
#include "tests/cpp/partitioning/kolp_fixtures.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using kolp::KOLP;
using kolp::KOLPConfig;
using kolp_fixtures::expect_throw_mentioning;
using kolp_fixtures::make;
using kolp_fixtures::make_config;
using kolp_fixtures::random_matrix;
using kolp_fixtures::response;
using kolp_fixtures::Same;
using test_support::expect_throw_msg;
using test_support::kNaN;

static_assert(!std::is_copy_constructible_v<KOLP>, "KOLP owns a thread pool");
static_assert(!std::is_copy_assignable_v<KOLP>, "KOLP owns a thread pool");

// A tree grown from scratch on the facade's stored inputs with a given target.
kolp::PartitionTree reference_tree(const KOLP& k, const VectorXd& target) {
  // The facade must be fitted first, since the codes and feature lists are read from it. All
  // inputs but the target are shared, so a mismatch with the facade's own tree points to the
  // target or to state kept between builds.
  kolp::PartitionTree t;
  t.build(k.X_z, k.bin_codes, k.continuous_features, k.binary_features, target, k.config);
  return t;
}

// ---------------------------------------------------------------- errors

TEST(KOLPFitErrors, SampleCountIsTestedBeforeFeatureCount) {
  struct Case {
    int rows, cols;
    const char* msg;
  };
  // The 0 x 0 and 1 x 0 inputs break both rules at once, so their expected message is what fixes
  // the order of the two checks.
  const Case cases[] = {{0, 0, "Need at least 2 samples"}, {1, 0, "Need at least 2 samples"},
                        {0, 3, "Need at least 2 samples"}, {1, 3, "Need at least 2 samples"},
                        {2, 0, "Need at least 1 feature"}, {5, 0, "Need at least 1 feature"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    auto k = make();
    expect_throw_msg<std::invalid_argument>([&] { k->fit(MatrixXd::Zero(c.rows, c.cols)); },
                                            c.msg);
    EXPECT_FALSE(k->fitted);
    // The shape checks must come before anything is stored: a rejected call leaves neither the raw
    // matrix nor a fitted whitener behind.
    EXPECT_EQ(k->X_orig.size(), 0);
    EXPECT_FALSE(k->whitener.fitted);
  }
}

TEST(KOLPFitErrors, ResponseOfWrongLengthChangesNothing) {
  const MatrixXd X = random_matrix(20, 3, 1);
  auto fresh = make();
  expect_throw_mentioning<std::invalid_argument>(
      [&] { fresh->fit(X, VectorXd::Zero(19)); }, {"y", "19", "20"});
  EXPECT_FALSE(fresh->fitted);
  EXPECT_EQ(fresh->X_orig.size(), 0);
  // Too few rows is still reported first.
  expect_throw_msg<std::invalid_argument>([&] { fresh->fit(X.topRows(1), VectorXd::Zero(5)); },
                                          "Need at least 2 samples");

  auto fitted = make();
  fitted->fit(X, response(X));
  const VectorXi ids = fitted->partition_ids;
  const MatrixXd other = random_matrix(30, 3, 2);
  // The length check has to run before any member is overwritten. Here 29 responses meet 30 new
  // rows, and the object must still hold the first 20-row fit.
  EXPECT_THROW(fitted->fit(other, VectorXd::Zero(29)), std::invalid_argument);
  EXPECT_TRUE(Same(fitted->X_orig, X));
  EXPECT_TRUE(Same(fitted->partition_ids, ids));
}

TEST(KOLPFitErrors, BinCountBelowTwoFailsAfterStandardising) {
  KOLPConfig cfg = make_config();
  cfg.n_bins = 1;
  auto k = make(cfg);
  const MatrixXd X = random_matrix(10, 2, 3);
  expect_throw_msg<std::invalid_argument>([&] { k->fit(X); }, "n_bins must be >= 2");
  // The bin count is rejected later than a bad shape, once the input is stored and standardised.
  // The object is then partly filled, so the fitted flag tells whether it can be used, not the
  // presence of X_orig.
  EXPECT_FALSE(k->fitted);
  EXPECT_TRUE(Same(k->X_orig, X));
  EXPECT_TRUE(k->whitener.fitted);
  EXPECT_EQ(k->X_z.rows(), 10);
}

TEST(KOLPRefitErrors, BeforeFitAndBadShapes) {
  auto k = make();
  expect_throw_msg<std::runtime_error>([&] { k->refit(VectorXd::Zero(4), 0.5); },
                                       "KOLP::refit() called before fit()");
  // Use before fit wins over a bad length.
  expect_throw_msg<std::runtime_error>([&] { k->refit(std::nullopt, -1.0); },
                                       "KOLP::refit() called before fit()");

  const MatrixXd X = random_matrix(40, 3, 4);
  k->fit(X, response(X));
  // A successful refit comes first so that the snapshots below, partitions_unchanged among them,
  // hold what a refit left and not just what fit set.
  k->refit(response(X), 0.9);
  const VectorXi ids = k->partition_ids;
  const bool unchanged = k->partitions_unchanged;
  const std::size_t nodes = k->tree.nodes.size();
  expect_throw_mentioning<std::invalid_argument>(
      [&] { k->refit(VectorXd::Zero(39), 0.5); }, {"y", "39", "40"});
  EXPECT_TRUE(Same(k->partition_ids, ids));
  EXPECT_EQ(k->partitions_unchanged, unchanged);
  EXPECT_EQ(k->tree.nodes.size(), nodes);

  // A replaced geometric target must still have one entry per row.
  k->geom_target = VectorXd::Zero(10);
  expect_throw_mentioning<std::invalid_argument>([&] { k->refit(std::nullopt, 0.0); },
                                                 {"geom_target", "10", "40"});
  EXPECT_TRUE(Same(k->partition_ids, ids));
}

// ---------------------------------------------------------------- fit

TEST(KOLPFit, SplitsColumnsIntoBinaryAndContinuous) {
  MatrixXd X = random_matrix(40, 4, 7);
  for (int i = 0; i < 40; ++i) {
    X(i, 1) = (i % 3 == 0) ? 5.0 : -2.0;  // two values
    X(i, 3) = 1.5;                        // constant
  }
  auto k = make();
  k->fit(X);
  // Two distinct values make a column binary whatever those values are, here 5 and -2, and a
  // constant column is put with them. Neither kind is binned.
  EXPECT_EQ(k->continuous_features, (std::vector<int>{0, 2}));
  EXPECT_EQ(k->binary_features, (std::vector<int>{1, 3}));
  EXPECT_TRUE(Same(k->X_orig, X));
  EXPECT_TRUE(k->X_z.isApprox(k->whitener.transform(X)));
  ASSERT_TRUE(k->binner.fitted);
  ASSERT_EQ(k->bin_codes.rows(), 40);
  ASSERT_EQ(k->bin_codes.cols(), 2);
  // Code columns follow the order of continuous_features, not of X: code column 1 belongs to
  // feature 2. The binner sees standardised values, so the comparison must select from X_z.
  const MatrixXd cont = k->X_z(Eigen::all, std::vector<int>{0, 2});
  EXPECT_TRUE(Same(k->bin_codes, k->binner.transform(cont)));
  EXPECT_EQ(k->binner.edges.size(), 2u);
  // apply takes raw rows, whereas the tree itself is queried with standardised ones; passing X_z
  // here would standardise twice.
  EXPECT_TRUE(Same(k->apply(X), k->partition_ids));
  EXPECT_TRUE(k->fitted);
}

// Column kinds of real tabular data, as generators of one value from a uniform draw.
struct ColumnKind {
  const char* name;
  // A plain function pointer is enough because none of the lambdas below captures anything.
  double (*value)(double u);
};

// Each formula stays finite for draws in [0, 1), apart from the deliberate NaN. The tangent
// arguments end at 1.2 and 1.5, short of pi/2, so "rounded" gives whole numbers from -5 to 5. With
// u = 0.5, "count" gives floor(2.08) = 2 and "repeated" gives floor(3.0) = 3.
const ColumnKind kColumnKinds[] = {
    {"binary", [](double u) { return u < 0.4 ? 0.0 : 1.0; }},
    {"count", [](double u) { return std::floor(-3.0 * std::log1p(-u)); }},
    {"rounded", [](double u) { return std::round(2.0 * std::tan(u * 2.4 - 1.2)); }},
    {"repeated", [](double u) { return std::floor(u * u * 12.0); }},
    {"continuous", [](double u) { return std::tan(u * 3.0 - 1.5); }},
    {"missing cells", [](double u) { return u < 0.15 ? kNaN : std::floor(u * 7.0); }},
};

// Every split of the partitioner sends left exactly the rows whose codes it scored left: the codes of
// the rows routed left lie below those of the rows routed right. A refit keeps it so, and apply routes
// the training rows as the build did.
TEST(KOLPFit, RoutedSidesAreTheScoredCodeSides) {
  const int n = 600;
  for (const ColumnKind& kind : kColumnKinds) {
    SCOPED_TRACE(kind.name);
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    MatrixXd X(n, 3);
    VectorXd y(n);
    for (int i = 0; i < n; ++i) {
      X(i, 0) = kind.value(u(gen));
      X(i, 1) = std::floor(u(gen) * 5.0);
      X(i, 2) = u(gen);
      // A missing cell counts as 0 in the response alone, which keeps y finite while the NaN stays
      // in the feature.
      const double x0 = std::isnan(X(i, 0)) ? 0.0 : X(i, 0);
      y(i) = 2.0 * std::sin(x0) + X(i, 1) + 0.1 * X(i, 2);
    }
    KOLPConfig cfg = make_config();
    cfg.n_partitions = 24;
    cfg.y_weight = 0.8f;
    auto k = make(cfg);
    k->fit(X, y);
    for (const bool refitted : {false, true}) {
      SCOPED_TRACE(refitted ? "refit" : "fit");
      if (refitted) k->refit(VectorXd(-y), 0.9);
      const std::vector<kolp::PartitionNode>& nodes = k->tree.nodes;
      // reach[v] lists the rows that arrive at node v. It is rebuilt after the refit, because the
      // node list then describes another tree.
      std::vector<std::vector<int>> reach(nodes.size());
      for (int i = 0; i < n; ++i) reach[0].push_back(i);
      int splits_on_kind = 0;
      // One forward pass relies on children being stored after their parent: reach[v] must be
      // complete when v is visited, or the rows of that subtree would go unchecked.
      for (std::size_t v = 0; v < nodes.size(); ++v) {
        const kolp::PartitionNode& node = nodes[v];
        if (node.is_leaf) continue;
        splits_on_kind += node.feature == 0;
        // A feature number is not a code column. When column 0 is binary, for instance, feature 1
        // has its codes in column 0, so the position has to be looked up.
        const auto pos = std::find(k->continuous_features.begin(), k->continuous_features.end(), node.feature);
        // The start values lie on either side of the codes, so a binary split, which updates
        // neither, passes as -1 < 256.
        int max_left = -1, min_right = 256;
        for (const int r : reach[v]) {
          // A value equal to the threshold goes left, so the threshold belongs to the left side.
          const bool left = k->X_z(r, node.feature) <= node.threshold;
          reach[static_cast<std::size_t>(left ? node.left : node.right)].push_back(r);
          if (pos == k->continuous_features.end()) continue;  // a binary split at 0 has no codes
          const int code = k->bin_codes(r, pos - k->continuous_features.begin());
          if (left) max_left = std::max(max_left, code);
          else min_right = std::min(min_right, code);
        }
        // The inequality is strict because a code found on both sides would mean that the
        // threshold cuts through a bin. Left codes up to 4 and right codes from 5 pass; code 4 on
        // both sides fails.
        EXPECT_LT(max_left, min_right) << "node " << v << " on feature " << node.feature;
      }
      // A tree that never split on the column under test, or hardly split at all, would pass the
      // loop without showing anything.
      EXPECT_GT(splits_on_kind, 0);
      EXPECT_GT(k->tree.n_leaves, 8);
      EXPECT_TRUE(Same(k->apply(X), k->partition_ids));
    }
  }
}

TEST(KOLPFit, AllBinaryData) {
  MatrixXd X(60, 3);
  for (int i = 0; i < 60; ++i) {
    X(i, 0) = (i % 2) ? 1.0 : 0.0;
    X(i, 1) = (i % 5 < 2) ? 3.0 : -1.0;
    X(i, 2) = (i < 30) ? 0.0 : 1.0;
  }
  VectorXd y(60);
  for (int i = 0; i < 60; ++i) y(i) = X(i, 0) * 2.0 + X(i, 2) + 0.1 * (i % 7);
  KOLPConfig cfg = make_config();
  cfg.y_weight = 1.0f;
  auto k = make(cfg);
  k->fit(X, y);
  EXPECT_TRUE(k->continuous_features.empty());
  EXPECT_EQ(k->binary_features, (std::vector<int>{0, 1, 2}));
  // The code matrix keeps its row count even with no column to bin, and the binner is left
  // unfitted.
  EXPECT_EQ(k->bin_codes.rows(), 60);
  EXPECT_EQ(k->bin_codes.cols(), 0);
  EXPECT_FALSE(k->binner.fitted);
  int splits = 0;
  for (const auto& node : k->tree.nodes) {
    if (node.is_leaf) continue;
    ++splits;
    EXPECT_TRUE(node.binary_split);
    // A centred column with two values has one below zero and one above, so zero parts them and no
    // bin edge is needed.
    EXPECT_EQ(node.threshold, 0.0);
  }
  EXPECT_GT(splits, 0);
  EXPECT_TRUE(Same(k->apply(X), k->partition_ids));
  EXPECT_EQ(k->expand(20, false).cols(), 3);
}

TEST(KOLPFit, GeometricTargetByKindAndWidth) {
  using TK = kolp::TargetKind;
  using Fn = VectorXd (*)(const MatrixXd&);
  struct Case {
    TK kind;
    int cols;
    Fn want;
    const char* name;
  };
  // Width 50 is the last that uses the pairwise target; from 51 on the sum target replaces it.
  // Values outside the enumeration, 7 and -1 here, follow the same rule, while the kinds named
  // explicitly keep their own target at 51 columns.
  const Case cases[] = {
      {TK::Pairwise, 50, kolp::compute_pairwise_target, "pairwise 50"},
      {TK::Pairwise, 51, kolp::compute_sum_target, "pairwise 51"},
      {static_cast<TK>(7), 50, kolp::compute_pairwise_target, "other 50"},
      {static_cast<TK>(-1), 51, kolp::compute_sum_target, "other 51"},
      {TK::Bexo, 51, kolp::compute_bexo_target, "bexo 51"},
      {TK::Sum, 3, kolp::compute_sum_target, "sum 3"},
      {TK::Pyramid, 51, kolp::compute_pyramid_target, "pyramid 51"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLPConfig cfg = make_config();
    cfg.target_kind = c.kind;
    auto k = make(cfg);
    const MatrixXd X = random_matrix(24, c.cols, 8);
    k->fit(X, response(X));
    // The target is computed from the standardised matrix. A response is passed to fit, yet
    // geom_target must stay free of it, since refit blends from this stored vector again.
    const VectorXd want = c.want(k->X_z);
    ASSERT_EQ(k->geom_target.size(), 24);
    EXPECT_TRUE(Same(k->geom_target, want));
  }
  // The rule matters: the two targets differ on such data.
  const MatrixXd Z = random_matrix(24, 51, 8);
  EXPECT_FALSE(kolp::compute_pairwise_target(Z).isApprox(kolp::compute_sum_target(Z)));
}

TEST(KOLPFit, BlendOnlyWithResponseAndPositiveWeight) {
  const MatrixXd X = random_matrix(80, 3, 9);
  const VectorXd y = response(X);
  struct Case {
    float weight;
    bool with_y;
    bool cross;
    bool blended;
    const char* name;
  };
  // The weight has to compare greater than zero, which NaN does not, so NaN acts like weight 0. A
  // negative weight in the configuration also means no blend, unlike a negative argument to refit,
  // which selects the configured weight.
  const Case cases[] = {
      {0.3f, true, false, true, "weight 0.3"},       {0.3f, true, true, true, "cross term"},
      {0.3f, false, false, false, "no response"},    {0.0f, true, false, false, "weight 0"},
      {-0.5f, true, false, false, "negative weight"},
      {std::numeric_limits<float>::quiet_NaN(), true, false, false, "NaN weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLPConfig cfg = make_config();
    cfg.y_weight = c.weight;
    cfg.blend_cross_term = c.cross;
    auto k = make(cfg);
    if (c.with_y)
      k->fit(X, y);
    else
      k->fit(X);
    EXPECT_TRUE(Same(k->geom_target, kolp::compute_pairwise_target(k->X_z)));
    // The reference widens the same float that the configuration holds. Blending with the double
    // 0.3 instead would give a slightly different target.
    const VectorXd target =
        c.blended ? kolp::blend_target(k->geom_target, y, static_cast<double>(c.weight), c.cross)
                  : k->geom_target;
    const kolp::PartitionTree ref = reference_tree(*k, target);
    EXPECT_TRUE(Same(k->partition_ids, ref.apply(k->X_z)));
    // Equal partition ids are not enough: two targets can lead to the same split of the rows with
    // different leaf values, which predict brings out.
    EXPECT_TRUE(Same(k->tree.predict(k->X_z), ref.predict(k->X_z)));
  }
  // The blend changes the tree on this data, so the cases above are telling.
  auto k = make();
  k->fit(X, y);
  EXPECT_FALSE(Same(k->tree.predict(k->X_z), reference_tree(*k, k->geom_target).predict(k->X_z)));
}

TEST(KOLPFit, SecondFitEqualsFitOfNewObject) {
  const MatrixXd X1 = random_matrix(70, 3, 10);
  MatrixXd X2 = random_matrix(70, 3, 11);
  // Cubing changes the shape of the column's distribution, while the matrix size stays at 70 x 3.
  // Scaling or bin edges left from the first fit would therefore cause no size error and show up
  // only as different results.
  X2.col(0) = X2.col(0).array().cube() * 5.0;
  auto reused = make();
  reused->fit(X1, response(X1));
  reused->fit(X2, response(X2));
  auto fresh = make();
  fresh->fit(X2, response(X2));
  EXPECT_TRUE(Same(reused->partition_ids, fresh->partition_ids));
  EXPECT_TRUE(Same(reused->tree.predict(reused->X_z), fresh->tree.predict(fresh->X_z)));
  // Comparing generated rows extends the check from the tree to the prepared models and the random
  // draws.
  EXPECT_TRUE(Same(reused->expand(50, true), fresh->expand(50, true)));
}

// ---------------------------------------------------------------- refit

class KOLPRefit : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so a test may alter the models or refit without
  // affecting the others.
  void SetUp() override {
    X = random_matrix(120, 3, 12);
    y = response(X);
    k = make();
    k->fit(X, y);
  }
  MatrixXd X;
  VectorXd y;
  std::shared_ptr<KOLP> k;
};

TEST_F(KOLPRefit, WeightSelectsTheBlend) {
  VectorXd y2(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) y2(i) = std::cos(5.0 * X(i, 2)) - X(i, 1);
  const double configured = static_cast<double>(k->config.y_weight);
  struct Case {
    bool with_y;
    double weight;
    double used;  // 0: unblended
    const char* name;
  };
  // Negative and NaN weights both stand for "use the configured one", whereas 0 is a real request
  // for no blend. Without a response the weight has no effect, whatever it is.
  const Case cases[] = {
      {true, 0.7, 0.7, "explicit weight"}, {true, -1.0, configured, "negative: configured"},
      {true, kNaN, configured, "NaN: configured"}, {true, 0.0, 0.0, "weight 0"},
      {false, 0.7, 0.0, "no response"},    {false, -1.0, 0.0, "no response, configured"},
  };
  // The copy is taken before the loop because all cases refit the same object. Each blend must
  // start from this unblended target; building on the previous case's blend would make the weights
  // compound.
  const VectorXd geom = k->geom_target;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    k->refit(c.with_y ? std::optional<VectorXd>(y2) : std::nullopt, c.weight);
    EXPECT_TRUE(Same(k->geom_target, geom));
    const VectorXd target = c.used > 0.0 ? kolp::blend_target(geom, y2, c.used, false) : geom;
    const kolp::PartitionTree ref = reference_tree(*k, target);
    EXPECT_TRUE(Same(k->partition_ids, ref.apply(k->X_z)));
    EXPECT_TRUE(Same(k->tree.predict(k->X_z), ref.predict(k->X_z)));
  }
}

TEST_F(KOLPRefit, ConfiguredWeightZeroMeansUnblended) {
  KOLPConfig cfg = make_config();
  cfg.y_weight = 0.0f;
  auto z = make(cfg);
  z->fit(X, y);
  // The weight is resolved in two steps: -1 selects the configured value, and that value, 0, then
  // switches the blend off although a response is given.
  z->refit(y, -1.0);
  EXPECT_TRUE(Same(z->tree.predict(z->X_z), reference_tree(*z, z->geom_target).predict(z->X_z)));
}

TEST_F(KOLPRefit, UnchangedPartitionsKeepTheModels) {
  // Marks the prepared models so that a re-preparation shows.
  const std::size_t n_models = k->expander.models.size();
  ASSERT_GT(n_models, 1u);
  // Prepared ids start at 0, so -42 can survive only if the models are left alone.
  k->expander.models[0].partition_id = -42;
  // A weight of -1 resolves to the configured weight, which gives the same target and hence the
  // same partitions as fit did.
  k->refit(y, -1.0);  // the fit's own blend again
  EXPECT_TRUE(k->partitions_unchanged);
  EXPECT_EQ(k->expander.models[0].partition_id, -42);
  EXPECT_EQ(k->expander.models.size(), n_models);
}

TEST_F(KOLPRefit, MovedRowsRePrepareTheModels) {
  const VectorXi before = k->partition_ids;
  k->expander.models[0].partition_id = -42;
  VectorXd y2(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) y2(i) = std::cos(6.0 * X(i, 2));
  k->refit(y2, 1.0);
  // The test needs rows that really moved; with the same partitions the models would rightly be
  // kept and the checks below would fail for the wrong reason.
  ASSERT_FALSE(Same(k->partition_ids, before));
  EXPECT_FALSE(k->partitions_unchanged);
  EXPECT_EQ(k->expander.models[0].partition_id, 0);
  EXPECT_TRUE(Same(k->apply(X), k->partition_ids));
  // The models now describe the new partitions.
  kolp::Expander ref{};
  std::vector<int> cols = {0, 1, 2};
  // The reference repeats the facade's steps by hand: prepare on standardised rows with all three
  // columns continuous, then allot 40 rows to the partitions.
  ref.prepare(k->X_z, k->partition_ids, cols, {}, k->config.generation_strategy, "auto", 1);
  const VectorXi counts =
      kolp::compute_budgets(k->partition_ids, 40, 0, true, k->X_z, false);
  // Rows are generated in standardised units and mapped back through the whitener. Equality also
  // depends on both sides starting from the configured random_state.
  EXPECT_TRUE(Same(k->expand(40, true),
                   k->whitener.inverse_transform(ref.generate(counts, k->config.random_state))));
  // Refitting on the same target once more changes nothing.
  k->refit(y2, 1.0);
  // The flag compares with the partitions just before this refit, not with those from fit, so it
  // returns to true although the rows have moved since fit.
  EXPECT_TRUE(k->partitions_unchanged);
}

// A root shared over threads fills from the codes kept feature by feature, which the partitioner
// keeps from one refit to the next: every refit grows the tree a build from scratch grows, on one
// thread or many, and a second fit on other rows of the same shape keeps nothing of the first.
TEST(KOLPRefitShared, KeptCodeGroupsGrowTheTreesOfAFreshBuild) {
  // The destructor resets the thread setting on every way out, including the early return of a
  // failed ASSERT, so later tests do not inherit this test's count.
  struct ThreadsBack {
    ~ThreadsBack() { kolp::set_compute_threads(0); }
  } back;
  // Both matrices have the same shape, so codes kept from X1 would fit X2 without a size error and
  // be noticed only through a different tree.
  const MatrixXd X1 = random_matrix(30000, 5, 41);
  const MatrixXd X2 = random_matrix(30000, 5, 42);
  for (const int threads : {4, 1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // The count is set before the object is made, so construction, fit and refits all run under
    // it.
    kolp::set_compute_threads(threads);
    auto k = make();
    for (const MatrixXd* X : {&X1, &X2}) {
      const VectorXd y = response(*X);
      k->fit(*X, y);
      for (int step = 0; step < 3; ++step) {
        VectorXd y2 = y;
        // The step changes the frequency, so each refit gets a new target: row 2 gains sin(0.74)
        // at step 0 and sin(1.48) at step 1. Starting from y each time keeps the steps from adding
        // up.
        for (Eigen::Index i = 0; i < y2.size(); ++i) y2(i) += std::sin(0.37 * static_cast<double>(i * (step + 1)));
        k->refit(y2, 0.6);
        // The reference is a new tree object on each step, so it has no kept codes to reuse.
        const kolp::PartitionTree ref =
            reference_tree(*k, kolp::blend_target(k->geom_target, y2, 0.6, k->config.blend_cross_term));
        ASSERT_TRUE(Same(k->partition_ids, ref.apply(k->X_z)));
        ASSERT_TRUE(Same(k->tree.predict(k->X_z), ref.predict(k->X_z)));
      }
    }
  }
}

}  // namespace
