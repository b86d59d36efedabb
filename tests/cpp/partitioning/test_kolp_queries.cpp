// The queries of a fitted facade (reduce, expand, partitions, novelty, apply), the texts that name
// its methods, and its results on one thread and on many.
#include "partitioning/kolp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// ---------------------------------------------------------------- errors

TEST(KOLPQueryErrors, UnfittedObject) {
  // The object is never fitted in this test, so each throwing query below has to stop at its own
  // fitted test before it reads the tree, the whitener or the training rows.
  auto k = make();
  const MatrixXd X = random_matrix(5, 3, 5);
  const std::string msg = "KOLP not fitted";
  expect_throw_msg<std::runtime_error>(
      [&] { k->reduce_indices(3, std::nullopt, "variance", false, std::nullopt); }, msg);
  // The fitted test comes before the method name is parsed.
  expect_throw_msg<std::runtime_error>(
      [&] { k->reduce_indices(3, std::nullopt, "bogus", false, std::nullopt); }, msg);
  expect_throw_msg<std::runtime_error>(
      [&] { k->reduce(3, std::nullopt, "variance", false, std::nullopt); }, msg);
  expect_throw_msg<std::runtime_error>([&] { k->expand(3, false); }, msg);
  expect_throw_msg<std::runtime_error>([&] { k->augment(0, false); }, msg);
  expect_throw_msg<std::runtime_error>([&] { k->apply(X); }, msg);
  expect_throw_msg<std::runtime_error>([&] { k->to_z(X); }, msg);
  expect_throw_msg<std::runtime_error>([&] { k->get_partitions(); }, msg);
  expect_throw_msg<std::runtime_error>([&] { k->compute_novelty(X); }, msg);
  // The fitted test also comes before the shape test.
  expect_throw_msg<std::runtime_error>([&] { k->apply(MatrixXd::Zero(2, 9)); }, msg);
  // These two work without a fit: the unfitted object reports an empty list instead of throwing,
  // and recommend_params is called on the class and has no fitted state to read.
  EXPECT_TRUE(k->unique_partitions().empty());
  EXPECT_EQ(KOLP::recommend_params(X), kolp::PartitionTree::auto_tune_params(5, 3, true));
}

// A fit on 3 columns fixes the width for later queries. Narrower, wider and zero-column matrices
// must all be refused before any arithmetic on them.
TEST(KOLPQueryErrors, ColumnCountMustMatchTraining) {
  auto k = make();
  const MatrixXd X = random_matrix(30, 3, 6);
  k->fit(X);
  for (int cols : {2, 4, 0}) {
    SCOPED_TRACE(cols);
    const MatrixXd Q = MatrixXd::Zero(4, cols);
    // The message has to carry both widths, so for a 4-column query it mentions "4 columns" as
    // well as the trained 3.
    const std::vector<std::string> parts = {std::to_string(cols) + " columns", "3"};
    expect_throw_mentioning<std::invalid_argument>([&] { k->apply(Q); }, parts);
    expect_throw_mentioning<std::invalid_argument>([&] { k->to_z(Q); }, parts);
    expect_throw_mentioning<std::invalid_argument>([&] { k->compute_novelty(Q); }, parts);
  }
  // The object is fitted here, so the call gets past the fitted test and reaches the name parser,
  // whose error repeats the rejected text.
  expect_throw_msg<std::invalid_argument>(
      [&] { k->reduce_indices(5, std::nullopt, "Variance", false, std::nullopt); },
      "Unknown reduction method: Variance");
}

// ---------------------------------------------------------------- parsing

TEST(KOLPParse, ReductionMethods) {
  using RM = kolp::ReductionMethod;
  // Each method has a snake_case spelling and its enumerator's spelling; VarianceOrdered also
  // answers to the short "variance".
  const std::pair<const char*, RM> table[] = {
      {"centroid_fps", RM::CentroidFPS},       {"CentroidFPS", RM::CentroidFPS},
      {"medoid_fps", RM::MedoidFPS},           {"MedoidFPS", RM::MedoidFPS},
      {"variance", RM::VarianceOrdered},       {"variance_ordered", RM::VarianceOrdered},
      {"VarianceOrdered", RM::VarianceOrdered}, {"stratified", RM::Stratified},
      {"Stratified", RM::Stratified},          {"orthant_stratified", RM::OrthantStratified},
      {"OrthantStratified", RM::OrthantStratified}};
  for (const auto& [text, want] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(KOLP::parse_reduction_method(text), want);
  }
  // Matching is exact: a capital letter, a trailing space or a shortened name is refused, not
  // normalised. For the empty text the message simply ends after the colon and space.
  for (const char* bad : {"Variance", "", "variance ", "CENTROID_FPS", "fps"}) {
    SCOPED_TRACE(bad);
    expect_throw_msg<std::invalid_argument>([&] { KOLP::parse_reduction_method(bad); },
                                            std::string("Unknown reduction method: ") + bad);
  }
}

TEST(KOLPParse, GenerationStrategies) {
  using GS = kolp::GenerationStrategy;
  const std::pair<const char*, GS> table[] = {
      {"epanechnikov", GS::Epanechnikov},     {"Epanechnikov", GS::Epanechnikov},
      {"multivariate_kde", GS::MultivariateKDE}, {"MultivariateKDE", GS::MultivariateKDE},
      {"bootstrap", GS::BootstrapNoise},      {"BootstrapNoise", GS::BootstrapNoise},
      {"copula", GS::UnivariateCopula},       {"UnivariateCopula", GS::UnivariateCopula},
      {"auto", GS::Auto},                     {"Auto", GS::Auto},
      {"simplex_mixup", GS::SimplexMixup},    {"SimplexMixup", GS::SimplexMixup},
      {"laplace", GS::Laplace},               {"Laplace", GS::Laplace}};
  for (const auto& [text, want] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(KOLP::parse_generation_strategy(text), want);
  }
  // "bootstrap_noise" is refused although "BootstrapNoise" and "bootstrap" are accepted, so a
  // snake_case form can't be derived from the enumerator's name.
  for (const char* bad : {"", "kde", "LAPLACE", "bootstrap_noise"}) {
    SCOPED_TRACE(bad);
    expect_throw_msg<std::invalid_argument>([&] { KOLP::parse_generation_strategy(bad); },
                                            std::string("Unknown generation strategy: ") + bad);
  }
}

// ---------------------------------------------------------------- queries

// With a single partition the requested count reaches the selection unchanged.
TEST(KOLPReduce, RequestedCount) {
  struct Case {
    int N;
    std::optional<int> n;
    std::optional<double> ratio;
    int want;
    const char* name;
  };
  // With neither value given, 7 rows ask for 7 / 2 = 3 by integer division. A ratio is multiplied
  // by N and halves go up: 0.25 * 10 = 2.5 gives 3, where rounding to even would give 2. Zero,
  // negative, NaN and unrepresentably large requests all end at 1, while a too large n stops at N.
  // When both are set, n = 4 stands and the 9 rows of ratio 0.9 are ignored.
  const Case cases[] = {
      {7, std::nullopt, std::nullopt, 3, "N / 2"},
      {10, std::nullopt, 0.25, 3, "ratio 0.25 rounds 2.5 up"},
      {10, std::nullopt, 0.35, 4, "ratio 0.35"},
      {10, std::nullopt, 0.0, 1, "ratio 0"},
      {10, std::nullopt, kNaN, 1, "ratio NaN"},
      {10, std::nullopt, 1e30, 1, "ratio out of range"},
      {10, 0, std::nullopt, 1, "n = 0"},
      {10, -5, std::nullopt, 1, "n = -5"},
      {10, 1000, std::nullopt, 10, "n = 1000"},
      {10, 4, 0.9, 4, "n wins over ratio"},
  };
  KOLPConfig cfg = make_config();
  cfg.n_partitions = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = make(cfg);
    const MatrixXd X = random_matrix(c.N, 2, 13);
    k->fit(X);
    // The expected counts hold only if all rows share partition 0; with more partitions the
    // selection could settle on another number.
    ASSERT_EQ(k->unique_partitions(), std::vector<int>{0});
    for (const char* method : {"variance", "stratified", "centroid_fps"}) {
      SCOPED_TRACE(method);
      const std::vector<int> idx = k->reduce_indices(c.n, c.ratio, method, false, std::nullopt);
      EXPECT_EQ(static_cast<int>(idx.size()), c.want);
      // A right count could still hide wrong rows, so the indices are compared with a direct call
      // that gets the already resolved count plus the config's seed and thread count.
      EXPECT_EQ(idx, kolp::reduce(k->X_z, k->partition_ids, c.want,
                                  KOLP::parse_reduction_method(method), false, std::nullopt,
                                  cfg.random_state, cfg.n_threads));
    }
  }
}

TEST(KOLPReduce, RowsAndMethods) {
  auto k = make();
  const MatrixXd X = random_matrix(150, 3, 14);
  k->fit(X, response(X));
  const std::vector<int> idx = k->reduce_indices(40, std::nullopt, "stratified", true, std::nullopt);
  // The closing 7 and 1 are the seed and thread count, so they must stay in step with the
  // fixture's config.
  EXPECT_EQ(idx, kolp::reduce(k->X_z, k->partition_ids, 40, kolp::ReductionMethod::Stratified,
                              true, std::nullopt, 7, 1));
  const MatrixXd rows = k->reduce(40, std::nullopt, "stratified", true, std::nullopt);
  ASSERT_EQ(rows.rows(), static_cast<Eigen::Index>(idx.size()));
  // reduce returns rows of X in the caller's units, not whitened ones, and in the same order as
  // the indices.
  for (std::size_t r = 0; r < idx.size(); ++r) EXPECT_TRUE(Same(rows.row(r), X.row(idx[r])));
  // The two names parse to different enumerators, yet both must select the same rows here.
  EXPECT_EQ(k->reduce_indices(40, std::nullopt, "orthant_stratified", false, std::nullopt),
            k->reduce_indices(40, std::nullopt, "variance", false, std::nullopt));
  EXPECT_EQ(k->reduce_indices(40, std::nullopt, "medoid_fps", false, 2),
            kolp::reduce(k->X_z, k->partition_ids, 40, kolp::ReductionMethod::MedoidFPS, false, 2,
                         7, 1));
}

TEST(KOLPExpand, ZeroRowsAndBudgets) {
  auto k = make();
  const MatrixXd X = random_matrix(90, 3, 15) * 10.0;
  k->fit(X, response(X));
  // An empty result keeps the 3 columns, so it can still be stacked under X.
  const MatrixXd none = k->expand(0, true);
  EXPECT_EQ(none.rows(), 0);
  EXPECT_EQ(none.cols(), 3);
  EXPECT_TRUE(Same(k->augment(0, true), X));
  // A negative count is treated as zero, not as an error.
  EXPECT_EQ(k->expand(-3, false).rows(), 0);

  for (bool vw : {false, true}) {
    SCOPED_TRACE(vw);
    // The budgets are worked out independently here. The row count is checked against their sum
    // and not against 37, because it is the per-partition budgets that decide how many rows are
    // generated.
    const VectorXi counts = kolp::compute_budgets(k->partition_ids, 37, 0, vw, k->X_z, false);
    const MatrixXd rows = k->expand(37, vw, 0.5f, "laplace", true, 3);
    // The path is spelled out: generate in whitened space from the budgets and seed 7, then map
    // back to the units of X.
    EXPECT_TRUE(Same(rows, k->whitener.inverse_transform(k->expander.generate(counts, 7))));
    EXPECT_EQ(rows.rows(), counts.sum());
    // Leaving out the trailing arguments must give the same rows, so the values passed above don't
    // alter the output.
    EXPECT_TRUE(Same(rows, k->expand(37, vw)));  // same seed every call
    const MatrixXd aug = k->augment(37, vw, 5);
    // This has to hold before the slices below, since taking more rows than aug has would be out
    // of range. The training rows come first and the generated ones follow.
    ASSERT_EQ(aug.rows(), X.rows() + rows.rows());
    EXPECT_TRUE(Same(aug.topRows(X.rows()), X));
    EXPECT_TRUE(Same(aug.bottomRows(rows.rows()), rows));
  }
}

TEST(KOLPPartitions, UniqueAndInfo) {
  auto k = make();
  MatrixXd X(3, 2);
  X << 1.0, -2.0, 3.0, 0.5, -1.0, 4.0;
  k->fit(X);
  // Overwriting the ids after the fit gives known groups of two rows and one row. The queries
  // below read this field and X_z, so the tree's own assignment no longer matters.
  k->partition_ids = (VectorXi(3) << 0, 0, 1).finished();
  EXPECT_EQ(k->unique_partitions(), (std::vector<int>{0, 1}));
  const std::vector<kolp::PartitionInfo> info = k->get_partitions();
  ASSERT_EQ(info.size(), 2u);
  const MatrixXd& Z = k->X_z;
  // The divisor is the 2 columns, which makes this one row's mean; a partition's value is then the
  // average over its rows.
  auto row_mean_abs = [&](int i) { return Z.row(i).cwiseAbs().sum() / 2.0; };
  auto sq = [&](int i) { return Z.row(i).squaredNorm(); };
  EXPECT_EQ(info[0].id, 0);
  EXPECT_EQ(info[0].size, 2);
  EXPECT_NEAR(info[0].mean_abs_z, (row_mean_abs(0) + row_mean_abs(1)) / 2.0, 1e-12);
  const double mean_norm = (std::sqrt(sq(0)) + std::sqrt(sq(1))) / 2.0;
  // This is the population variance of the row norms, the mean square less the squared mean. Norms
  // 1 and 3 would give 5 - 4 = 1, where dividing by n - 1 would give 2.
  EXPECT_NEAR(info[0].norm_variance, (sq(0) + sq(1)) / 2.0 - mean_norm * mean_norm, 1e-12);
  EXPECT_EQ(info[1].id, 1);
  EXPECT_EQ(info[1].size, 1);
  EXPECT_NEAR(info[1].mean_abs_z, row_mean_abs(2), 1e-12);
  EXPECT_NEAR(info[1].norm_variance, 0.0, 1e-12);

  // An id that no row carries still gets a record, with zeros.
  k->partition_ids = (VectorXi(3) << 2, 0, 2).finished();
  EXPECT_EQ(k->unique_partitions(), (std::vector<int>{0, 2}));
  const std::vector<kolp::PartitionInfo> gap = k->get_partitions();
  // Records run from 0 to the largest id, so ids {0, 2} yield three, and info[i] always has id i.
  // unique_partitions lists only the ids in use.
  ASSERT_EQ(gap.size(), 3u);
  EXPECT_EQ(gap[1].id, 1);
  EXPECT_EQ(gap[1].size, 0);
  // Exact zeros are required: an empty partition must not divide by its size, which would give
  // NaN.
  EXPECT_EQ(gap[1].mean_abs_z, 0.0);
  EXPECT_EQ(gap[1].norm_variance, 0.0);
  EXPECT_EQ(gap[2].size, 2);
}

TEST(KOLPNovelty, MatchesBruteForceAcrossBlocks) {
  auto k = make();
  const MatrixXd X = random_matrix(300, 3, 16);
  k->fit(X);
  const VectorXd self = k->compute_novelty(X);
  ASSERT_EQ(self.size(), 300);
  // Each training row is its own nearest neighbour, and the distance must be exactly zero, with no
  // rounding residue.
  EXPECT_TRUE(Same(self, VectorXd::Zero(300)));

  MatrixXd Q = random_matrix(25, 3, 17) * 1.5;
  Q.row(0) = X.row(299);  // found only in the short second block
  const VectorXd got = k->compute_novelty(Q);
  const MatrixXd Qz = k->whitener.transform(Q);
  for (int i = 0; i < Q.rows(); ++i) {
    // Novelty is the Euclidean distance in whitened space to the nearest training row, so the
    // query is whitened first and the root is taken once, after the minimum.
    const double want = std::sqrt((k->X_z.rowwise() - Qz.row(i)).rowwise().squaredNorm().minCoeff());
    EXPECT_NEAR(got(i), want, 1e-12) << "row " << i;
  }
  EXPECT_EQ(got(0), 0.0);
  // No query rows gives an empty vector; the matrix still has 3 columns to satisfy the width
  // check.
  EXPECT_EQ(k->compute_novelty(MatrixXd::Zero(0, 3)).size(), 0);
}

TEST(KOLPQueries, ApplyAndToZ) {
  auto k = make();
  const MatrixXd X = random_matrix(100, 4, 18) * 3.0;
  k->fit(X, response(X));
  // Sending the training rows through the query path must reproduce what fit stored, both ids and
  // whitened values.
  EXPECT_TRUE(Same(k->apply(X), k->partition_ids));
  EXPECT_TRUE(Same(k->to_z(X), k->X_z));
  const MatrixXd Q = random_matrix(10, 4, 19);
  EXPECT_TRUE(Same(k->apply(Q), k->tree.apply(k->whitener.transform(Q))));
  // An all-zero matrix is enough because the expected parameters are computed from the row and
  // column counts alone.
  EXPECT_EQ(KOLP::recommend_params(MatrixXd::Zero(1000, 4)),
            kolp::PartitionTree::auto_tune_params(1000, 4, true));
}

// ---------------------------------------------------------------- threads

struct RoundTrip {
  VectorXi fit_ids, refit_ids;
  bool unchanged;
  std::vector<std::vector<int>> reduced;
  MatrixXd expanded, applied_z;
  VectorXi applied;
};

// Runs fit, refit, reduction, expansion and re-application in one sequence. Data and seeds are
// fixed, so two calls with the same strategy differ only in thread count.
RoundTrip round_trip(int threads, kolp::GenerationStrategy strategy) {
  KOLPConfig cfg = make_config();
  cfg.n_threads = threads;
  cfg.n_partitions = 12;
  cfg.min_samples_leaf = 10;
  cfg.generation_strategy = strategy;
  auto k = make(cfg);
  const MatrixXd X = random_matrix(300, 4, 20) * 2.0;
  k->fit(X, response(X));
  RoundTrip r;
  // Copied now, because refit overwrites partition_ids.
  r.fit_ids = k->partition_ids;
  VectorXd g(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) g(i) = std::sin(3.0 * X(i, 3)) * X(i, 1);
  k->refit(g, 0.8);
  r.refit_ids = k->partition_ids;
  r.unchanged = k->partitions_unchanged;
  // These run after the refit, so the reductions depend on the new partitions and would carry on
  // any difference between them.
  for (const char* m : {"variance", "stratified", "centroid_fps", "medoid_fps"})
    r.reduced.push_back(k->reduce_indices(120, std::nullopt, m, true, std::nullopt));
  r.expanded = k->expand(200, true, std::nullopt, "epanechnikov", false, std::nullopt);
  r.applied = k->apply(r.expanded);
  r.applied_z = k->to_z(r.expanded);
  return r;
}

TEST(KOLPThreads, OneAndFourThreadsAgree) {
  for (auto strategy : {kolp::GenerationStrategy::Epanechnikov,
                        kolp::GenerationStrategy::MultivariateKDE}) {
    SCOPED_TRACE(static_cast<int>(strategy));
    const RoundTrip a = round_trip(1, strategy);
    const RoundTrip b = round_trip(4, strategy);
    EXPECT_TRUE(Same(a.fit_ids, b.fit_ids));
    EXPECT_TRUE(Same(a.refit_ids, b.refit_ids));
    // If refit had kept the partitions, comparing refit_ids would only repeat the check on
    // fit_ids.
    EXPECT_FALSE(a.unchanged);
    EXPECT_EQ(a.unchanged, b.unchanged);
    EXPECT_EQ(a.reduced, b.reduced);
    EXPECT_TRUE(Same(a.expanded, b.expanded));
    EXPECT_TRUE(Same(a.applied, b.applied));
    EXPECT_TRUE(Same(a.applied_z, b.applied_z));
    // These two keep the agreement from being trivial: some rows must have been generated, and an
    // id of at least 3 must occur.
    EXPECT_GT(a.expanded.rows(), 0);
    EXPECT_GT(a.fit_ids.maxCoeff(), 2);
  }
}

TEST(KOLPThreads, FacadeKeepsItsPool) {
  KOLPConfig cfg = make_config();
  cfg.n_threads = 4;
  auto k = make(cfg);
  const MatrixXd X = random_matrix(120, 3, 21);
  k->fit(X, response(X));
  ASSERT_NE(k->expander.pool, nullptr);
  // A plain pointer for comparing identity; the expander keeps its own hold on the pool.
  const kolp::ThreadPool* pool = k->expander.pool.get();
  VectorXd y2(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) y2(i) = std::cos(6.0 * X(i, 2));
  k->refit(y2, 1.0);
  // The refit must really have changed the partitions, or an untouched pool would prove nothing
  // about rebuilding.
  ASSERT_FALSE(k->partitions_unchanged);
  EXPECT_EQ(k->expander.pool.get(), pool);
}
}  // namespace
