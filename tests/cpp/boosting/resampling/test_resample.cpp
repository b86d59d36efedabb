/*
 * Runs whole resampling steps of a TarnelRegressor and checks what comes out: the settings the
 * partitioner receives, the rows kept, the targets of synthetic rows, and the effect of a second
 * step. A step that gets a null handle fits a partitioner into it; a later step with the same
 * handle refits that object on a new target. Expected values come from a twin partitioner or twin
 * model driven through the same sequence of calls, which lets many comparisons be exact. A change
 * to the order of fits and refits in a test therefore has to be made on both twins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/resampling/resample.hpp"
#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/geometry/geometric_targets.hpp"
#include "partitioning/kolp.hpp"
#include "partitioning/selection/stratified_selection.hpp"
#include "tests/cpp/boosting/boosting_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using boosting_test_support::random_rows;
using boosting_test_support::exact_config;
using boosting_test_support::first_step;
using tarnel::ResampleResult;
using tarnel::TarnelConfig;
using tarnel::TarnelRegressor;
using Handle = std::shared_ptr<kolp::KOLP>;
using test_support::expect_throw_msg;
using test_support::smooth_target;

TEST(ResampleConfig, PartitionerFormAndTexts) {
  const Eigen::MatrixXd X = random_rows(30, 2, 2);
  const Eigen::VectorXd t = smooth_target(X);
  struct Case {
    std::string partitioner;
    kolp::TargetKind kind;
    std::string strategy;
    kolp::GenerationStrategy generation;
  };
  using G = kolp::GenerationStrategy;
  using K = kolp::TargetKind;
  // Strategy texts come in two spellings that lead to the same enumerator, as with "simplex_mixup"
  // and "SimplexMixup". Partitioner texts need not be distinct in effect: "fastkolp" and
  // "fastbexo" both end in K::Sum.
  const std::vector<Case> cases = {
      {"kolp", K::Pairwise, "epanechnikov", G::Epanechnikov},
      {"bexo", K::Bexo, "Epanechnikov", G::Epanechnikov},
      {"fastkolp", K::Sum, "multivariate_kde", G::MultivariateKDE},
      {"fastbexo", K::Sum, "MultivariateKDE", G::MultivariateKDE},
      {"pyramid_bexo", K::Pyramid, "bootstrap", G::BootstrapNoise},
      {"kolp", K::Pairwise, "BootstrapNoise", G::BootstrapNoise},
      {"kolp", K::Pairwise, "copula", G::UnivariateCopula},
      {"kolp", K::Pairwise, "UnivariateCopula", G::UnivariateCopula},
      {"kolp", K::Pairwise, "auto", G::Auto},
      {"kolp", K::Pairwise, "Auto", G::Auto},
      {"kolp", K::Pairwise, "simplex_mixup", G::SimplexMixup},
      {"kolp", K::Pairwise, "SimplexMixup", G::SimplexMixup},
      {"kolp", K::Pairwise, "laplace", G::Laplace},
      {"kolp", K::Pairwise, "Laplace", G::Laplace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.partitioner + "', '" + c.strategy + "'");
    TarnelConfig cfg = exact_config();
    cfg.kolp_n_partitions = -1;
    cfg.partitioner = c.partitioner;
    cfg.generation_strategy = c.strategy;
    Handle h;
    first_step(cfg, X, t, h);
    // An assertion rather than an expectation, because the next two lines dereference the handle.
    ASSERT_TRUE(h && h->fitted);
    EXPECT_EQ(h->config.target_kind, c.kind);
    EXPECT_EQ(h->config.generation_strategy, c.generation);
  }
}

// A text outside the tables fails the step before a partitioner is made.
TEST(ResampleConfig, UnknownTextsFailTheStep) {
  const Eigen::MatrixXd X = random_rows(30, 2, 2);
  const Eigen::VectorXd t = smooth_target(X);
  // Matching depends on case: "LAPLACE" is refused although "laplace" and "Laplace" are accepted
  // above. Each pair joins one unknown text with one known text, so the throw can be put down to a
  // single field.
  const std::pair<std::string, std::string> cases[] = {{"Bexo", "epanechnikov"}, {"", "epanechnikov"},
                                                       {"kolp", "LAPLACE"}, {"kolp", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.first + "', '" + c.second + "'");
    TarnelConfig cfg = exact_config();
    cfg.partitioner = c.first;
    cfg.generation_strategy = c.second;
    Handle h;
    EXPECT_THROW(first_step(cfg, X, t, h), std::invalid_argument);
    EXPECT_FALSE(h);
  }
}

TEST(ResampleConfig, NumericFields) {
  const Eigen::MatrixXd X = random_rows(30, 2, 2);
  const Eigen::VectorXd t = smooth_target(X);
  TarnelConfig cfg = exact_config();
  cfg.kolp_n_partitions = -1;
  cfg.kolp_min_samples_leaf = 7;  // no effect while auto-tuning
  // The largest int, so that adding the step number 3 has to leave the int range.
  cfg.random_state = 2147483647;
  cfg.y_weight = 0.2;
  cfg.blend_cross_term = true;
  cfg.bandwidth = 0.5;
  TarnelRegressor model(cfg);
  Handle h;
  model.do_resample(X, t, 3, h);
  const kolp::KOLPConfig& k = h->config;
  // The -1 is not handed through. It turns on auto_tune, and the partition count reads 50 instead.
  EXPECT_EQ(k.n_partitions, 50);
  EXPECT_EQ(k.min_samples_leaf, 7);
  EXPECT_EQ(k.max_depth, 10);
  EXPECT_EQ(k.n_bins, 16);
  EXPECT_EQ(k.n_threads, 4);
  EXPECT_EQ(k.random_state, -2147483646);  // 32-bit wrap of 2147483647 + 3
  EXPECT_EQ(k.y_weight, 0.2f);
  // The weight is narrowed to float on its way to the partitioner. 0.2 has no exact binary form,
  // so the float widened back to double differs from the double 0.2; this line pins the narrowing.
  EXPECT_NE(static_cast<double>(k.y_weight), 0.2);
  EXPECT_TRUE(k.blend_cross_term);
  EXPECT_TRUE(k.auto_tune);
  // The partitioner takes its bandwidth as text, so 0.5 arrives with six decimals. The second
  // model below sets no bandwidth and gets "auto".
  EXPECT_EQ(k.bandwidth, "0.500000");
  EXPECT_EQ(k.split_strategy, kolp::SplitStrategy::Exhaustive);

  // The opposite choices: a positive partition count is passed on and turns auto-tuning off, while
  // -1 for the leaf size is replaced by 20. Step 0 adds nothing to the seed, which stays 42.
  TarnelConfig fixed = exact_config();
  fixed.kolp_n_partitions = 4;
  fixed.kolp_min_samples_leaf = -1;
  TarnelRegressor model2(fixed);
  Handle h2;
  model2.do_resample(X, t, 0, h2);
  EXPECT_EQ(h2->config.n_partitions, 4);
  EXPECT_EQ(h2->config.min_samples_leaf, 20);
  EXPECT_FALSE(h2->config.auto_tune);
  EXPECT_EQ(h2->config.bandwidth, "auto");
  EXPECT_EQ(h2->config.random_state, 42);
}

TEST(ResampleReduction, MethodTexts) {
  const Eigen::MatrixXd X = random_rows(120, 3, 4);
  const Eigen::VectorXd t = smooth_target(X);
  // Returns the kept indices and leaves the fitted partitioner in h, because the orthant check
  // needs its standardised rows.
  auto kept = [&](const std::string& method, Handle& h) {
    TarnelConfig cfg = exact_config();
    cfg.kolp_n_partitions = 4;
    cfg.reduce_method = method;
    return first_step(cfg, X, t, h).indices;
  };
  // One null handle per method makes every call a first fit. A shared handle would turn the later
  // calls into refits.
  Handle h_var, h_empty, h_upper, h_orth;
  const Eigen::VectorXi variance = kept("variance", h_var);
  EXPECT_EQ(kept("", h_empty), variance);
  EXPECT_EQ(kept("OrthantStratified", h_upper), variance);  // per-partition variance order

  const Eigen::VectorXi orthant = kept("orthant_stratified", h_orth);
  // Calls the selection directly with what the step should hand it: standardised rows, the
  // unscaled target, 84 rows (0.7 of 120) and the seed 42. Equality includes the order of the
  // indices.
  const std::vector<int> expected = kolp::orthant_stratified(h_orth->X_z, t, 84, 42);
  EXPECT_EQ(std::vector<int>(orthant.data(), orthant.data() + orthant.size()), expected);

  Handle h_bad;
  // One capital letter is enough to miss the table, and the message repeats the text as it was
  // given.
  expect_throw_msg<std::invalid_argument>([&] { kept("Orthant_stratified", h_bad); },
                                          "Unknown reduction method: Orthant_stratified");
}

TEST(ResampleResultRows, KeptRowsCarryTheirRowsAndTargets) {
  const Eigen::MatrixXd X = random_rows(150, 3, 9);
  const Eigen::VectorXd t = smooth_target(X);
  TarnelConfig cfg;
  // Lies above the 150 input rows, so the automatic expansion has a gap to fill and the synthetic
  // part checked below is not empty.
  cfg.min_train_samples = 400;
  TarnelRegressor model(cfg);
  Handle h;
  const ResampleResult R = model.do_resample(X, t, 0, h);
  const Eigen::Index k = R.indices.size();
  ASSERT_GT(R.n_expanded, 0);
  // Rows 0 to k - 1 of the result are the kept rows in the order of indices, and the synthetic
  // rows follow. The bottomRows, head and tail calls below rely on this layout.
  ASSERT_EQ(R.X.rows(), k + R.n_expanded);
  ASSERT_EQ(R.y.size(), R.X.rows());
  for (Eigen::Index i = 0; i < k; ++i) {
    ASSERT_GE(R.indices(i), 0);
    ASSERT_LT(R.indices(i), 150);
    // Exact equality holds because kept rows appear in input units unchanged; a round trip through
    // the standardised space could alter their last bits.
    EXPECT_EQ(R.X.row(i), X.row(R.indices(i)));
    EXPECT_EQ(R.y(i), t(R.indices(i)));
  }
  // Synthetic targets: the neighbour means of the kept rows in standardised space.
  const Eigen::MatrixXd X_syn = R.X.bottomRows(R.n_expanded);
  // Synthetic rows are stored in input units and must pass through to_z first, while X_z already
  // holds the standardised input rows and is picked by index. Kept rows alone serve as neighbours,
  // so no synthetic target feeds into another.
  const Eigen::VectorXd expected = model.knn_assign_y(h->to_z(X_syn), h->X_z(R.indices, Eigen::all), R.y.head(k));
  EXPECT_EQ(R.y.tail(R.n_expanded), expected);
}

// Two models with the same state, stepped with the same arguments.
struct TwinSteps {
  // Fills the model and leaves h null, so the first do_resample on a twin is a fit. Each twin owns
  // its handle; sharing one would make the second twin's step a refit.
  explicit TwinSteps(const TarnelConfig& cfg) : model(cfg) {}
  TarnelRegressor model;
  Handle h;
};

// The three extra options act on refits. With a null handle, both configs must give identical
// rows, targets and geometry target, and neither trace may grow.
TEST(ResampleRefit, FirstStepAppliesNoRefitOption) {
  const Eigen::MatrixXd X = random_rows(120, 3, 21);
  const Eigen::VectorXd t = smooth_target(X);
  TarnelConfig plain;
  plain.min_train_samples = 300;
  TarnelConfig extras = plain;
  extras.selective_target = true;
  extras.y_geom_coupling = 0.5;
  extras.residual_correct_lambda = 1.0;
  TwinSteps a(plain), b(extras);
  const ResampleResult Ra = a.model.do_resample(X, t, 0, a.h);
  const ResampleResult Rb = b.model.do_resample(X, t, 0, b.h);
  EXPECT_EQ(Ra.indices, Rb.indices);
  EXPECT_EQ(Ra.X, Rb.X);
  EXPECT_EQ(Ra.y, Rb.y);
  EXPECT_EQ(a.h->geom_target, b.h->geom_target);
  EXPECT_TRUE(b.model.rho_trace.empty());
  EXPECT_TRUE(b.model.yw_eff_trace.empty());
}

// On a refit the target weight is scaled by rho, the strength of the link between the new target
// and the geometry target of the earlier fit. Both values are appended to the model's traces,
// which the test uses to drive the twin.
TEST(ResampleRefit, AdaptiveWeightRefitsInPlaceWithRho) {
  const Eigen::MatrixXd X = random_rows(150, 3, 22);
  const Eigen::VectorXd t0 = smooth_target(X);
  const Eigen::VectorXd t1 = X.col(0) + 0.3 * X.col(2);
  TarnelConfig cfg = exact_config();
  cfg.kolp_n_partitions = 6;
  cfg.kolp_min_samples_leaf = 5;
  cfg.y_weight = 0.6;
  TarnelRegressor model(cfg);
  Handle h;
  model.do_resample(X, t0, 0, h);
  const kolp::KOLP* first = h.get();
  // Has to be built before the second step: it copies the creation config and repeats the first
  // fit, so its geom_target is the one rho is measured against.
  auto twin = std::make_shared<kolp::KOLP>(h->config);
  twin->fit(X, t0);

  const ResampleResult R = model.do_resample(X, t1, 20, h);
  EXPECT_EQ(h.get(), first);           // refitted in place
  // Step 20 would have given 62 had a new partitioner been made.
  EXPECT_EQ(h->config.random_state, 42);  // keeps its creation seed

  const double mu = t1.mean();
  const double v = (t1.array() - mu).square().sum() / 150.0;
  // The sum is divided by n - 1 = 149 but the variance by n = 150, and geom_target enters as it
  // stands. The quotient is therefore not an exact correlation and is clamped to [-1, 1] before
  // its sign is dropped.
  const double c = ((t1.array() - mu) * twin->geom_target.array()).sum() / (149.0 * std::sqrt(v));
  const double rho = std::fabs(std::clamp(c, -1.0, 1.0));
  ASSERT_EQ(model.rho_trace.size(), 1u);
  ASSERT_EQ(model.yw_eff_trace.size(), 1u);
  EXPECT_NEAR(model.rho_trace[0], rho, 1e-12);
  EXPECT_DOUBLE_EQ(model.yw_eff_trace[0], model.rho_trace[0] * 0.6);
  // Uses the traced weight instead of the recomputed one. The two may differ in the last bits, and
  // the partition ids are compared exactly.
  twin->refit(t1, model.yw_eff_trace[0]);
  EXPECT_EQ(h->partition_ids, twin->partition_ids);
  for (Eigen::Index i = 0; i < R.indices.size(); ++i) EXPECT_EQ(R.y(i), t1(R.indices(i)));

  // A constant target passes no variance test: nothing is traced, the weight stays unscaled.
  const Eigen::VectorXd flat = Eigen::VectorXd::Constant(150, 0.25);
  model.do_resample(X, flat, 40, h);
  EXPECT_EQ(model.rho_trace.size(), 1u);
  EXPECT_EQ(model.yw_eff_trace.size(), 1u);
  // The twin repeats the refit on t1 before this one, so both partitioners have the same history.
  // The weight is the plain 0.6, not 0.6 times the last rho.
  twin->refit(flat, 0.6);
  EXPECT_EQ(h->partition_ids, twin->partition_ids);
}

// With adaptive weighting off, a refit first replaces the geometry target by the selective one and
// then blends the step target with it. The twin is given both by hand.
TEST(ResampleRefit, SelectiveTargetAndCoupling) {
  const Eigen::MatrixXd X = random_rows(150, 3, 23);
  const Eigen::VectorXd t0 = smooth_target(X);
  const Eigen::VectorXd t1 = X.col(1).array().abs().matrix() - X.col(2);
  TarnelConfig cfg = exact_config();
  cfg.kolp_n_partitions = 6;
  cfg.kolp_min_samples_leaf = 5;
  cfg.adaptive_y_weight = false;
  cfg.selective_target = true;
  cfg.selective_k_pairs = 2;
  cfg.y_geom_coupling = 0.5;
  TarnelRegressor model(cfg);
  Handle h;
  model.do_resample(X, t0, 0, h);
  auto twin = std::make_shared<kolp::KOLP>(h->config);
  twin->fit(X, t0);

  const ResampleResult R = model.do_resample(X, t1, 20, h);
  const Eigen::VectorXd selective = kolp::compute_selective_target(twin->X_z, t1, 2);
  EXPECT_EQ(h->geom_target, selective);
  // Mean and variance are summed in row order. An Eigen reduction may add in another order, and a
  // change in the last bits could move a row to another partition.
  double mu = 0.0;
  for (Eigen::Index i = 0; i < 150; ++i) mu += t1(i);
  mu /= 150.0;
  double ss = 0.0;
  for (Eigen::Index i = 0; i < 150; ++i) ss += (t1(i) - mu) * (t1(i) - mu);
  const double sigma = std::sqrt(ss / 150.0);
  Eigen::VectorXd coupled(150);
  // The standardised target and the selective target are mixed half and half, then brought back to
  // the target's scale. With mu = 1, sigma = 2, t1 = 3 and a selective value of 0 this gives (1 *
  // 0.5 + 0) * 2 + 1 = 2.
  for (Eigen::Index i = 0; i < 150; ++i) coupled(i) = ((t1(i) - mu) / sigma * 0.5 + selective(i) * 0.5) * sigma + mu;
  twin->geom_target = selective;
  twin->refit(coupled, 0.2);
  EXPECT_EQ(h->partition_ids, twin->partition_ids);
  // Kept rows carry the step target, not the coupled one.
  for (Eigen::Index i = 0; i < R.indices.size(); ++i) EXPECT_EQ(R.y(i), t1(R.indices(i)));
  EXPECT_TRUE(model.rho_trace.empty());
}

// The correction adds one constant per partition to its synthetic targets so that their mean
// equals that of the kept rows there. If the kept rows average 2.0 and the synthetic ones 1.5,
// each synthetic target rises by 0.5.
TEST(ResampleCorrections, PartitionMeansOfSyntheticRowsMatchKeptRows) {
  const Eigen::MatrixXd X = random_rows(300, 2, 31);
  const Eigen::VectorXd t = smooth_target(X);
  TarnelConfig cfg;
  cfg.min_train_samples = 600;
  cfg.kolp_n_partitions = 8;
  cfg.kolp_min_samples_leaf = 10;
  TarnelConfig corrected = cfg;
  corrected.syn_partition_correct = true;
  TwinSteps a(cfg), b(corrected);
  const ResampleResult Ra = a.model.do_resample(X, t, 0, a.h);
  const ResampleResult Rb = b.model.do_resample(X, t, 0, b.h);
  // Identical rows let the targets of the two runs be paired by position.
  ASSERT_EQ(Ra.X, Rb.X);
  const Eigen::Index k = Ra.indices.size();
  const Eigen::Index s = Ra.n_expanded;
  ASSERT_GT(s, 0);
  EXPECT_EQ(Ra.y.head(k), Rb.y.head(k));

  const Eigen::VectorXi syn_ids = b.h->apply(Rb.X.bottomRows(s));
  std::map<int, std::vector<double>> kept, before, after;
  // partition_ids is indexed by input row, so a kept row is looked up through its index. Synthetic
  // rows have no entry there and get their partition from apply.
  for (Eigen::Index i = 0; i < k; ++i) kept[b.h->partition_ids(Rb.indices(i))].push_back(Rb.y(i));
  for (Eigen::Index j = 0; j < s; ++j) {
    before[syn_ids(j)].push_back(Ra.y(k + j));
    after[syn_ids(j)].push_back(Rb.y(k + j));
  }
  auto mean = [](const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  for (const auto& [p, ys] : after) {
    SCOPED_TRACE("partition " + std::to_string(p));
    // A partition without kept rows has no mean to match, so its synthetic targets must stay
    // exactly as they were.
    if (kept.count(p) == 0) {
      EXPECT_EQ(ys, before[p]);
      continue;
    }
    EXPECT_NEAR(mean(ys), mean(kept[p]), 1e-9);
    // The first row gives the shift and the others must share it, which shows that the spread
    // within the partition survives. ys is never empty, since a key exists only after a push_back.
    const double shift = ys[0] - before[p][0];
    for (std::size_t j = 0; j < ys.size(); ++j) EXPECT_NEAR(ys[j] - before[p][j], shift, 1e-12);
  }
}

// Residual correction on one partition of n rows (a refit step), against a stump found by hand.
TEST(ResampleCorrections, ResidualStumpOnlyFromSixRows) {
  // The two sides of the limit: a stump needs 3 rows on each side, so 5 rows get no correction and
  // 6 rows allow a single split position.
  for (int n : {5, 6}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const Eigen::MatrixXd X = random_rows(n, 2, 41);
    const Eigen::VectorXd t0 = smooth_target(X);
    Eigen::VectorXd t1(n);
    for (int i = 0; i < n; ++i) t1(i) = 0.5 * i - 1.0 + X(i, 1);
    TarnelConfig cfg = exact_config();
    cfg.kolp_n_partitions = -1;  // auto-tuned: one partition for so few rows
    cfg.auto_expand = true;
    cfg.min_train_samples = 40;
    TarnelConfig corrected = cfg;
    corrected.residual_correct_lambda = 1.0;
    TwinSteps a(cfg), b(corrected);
    // The correction does not act on a first fit, so this step only prepares the handles. The
    // steps on t1 are the ones compared.
    a.model.do_resample(X, t0, 0, a.h);
    b.model.do_resample(X, t0, 0, b.h);
    const ResampleResult Ra = a.model.do_resample(X, t1, 1, a.h);
    const ResampleResult Rb = b.model.do_resample(X, t1, 1, b.h);
    ASSERT_EQ(Ra.X, Rb.X);
    ASSERT_EQ(Ra.indices.size(), n);
    // Every row is kept, and the automatic rule fills up to min_train_samples: 35 synthetic rows
    // for n = 5 and 34 for n = 6.
    ASSERT_EQ(Ra.n_expanded, 40 - n);
    ASSERT_EQ(b.h->partition_ids, Eigen::VectorXi::Zero(n));

    const Eigen::MatrixXd Z_syn = b.h->to_z(Rb.X.bottomRows(Rb.n_expanded));
    // Rows and all other settings agree, so the difference of the targets is the stump's output
    // alone.
    Eigen::VectorXd diff = Rb.y.tail(Rb.n_expanded) - Ra.y.tail(Ra.n_expanded);
    if (n == 5) {
      EXPECT_EQ(diff, Eigen::VectorXd::Zero(diff.size()));
      continue;
    }
    // Six rows: one candidate per column, 3 rows on each side.
    int feature = -1;
    // Scores are sums of squares and cannot be negative, so starting at -1 makes the first column
    // set all the stump values.
    double best = -1.0, threshold = 0.0, left = 0.0, right = 0.0;
    for (int j = 0; j < 2; ++j) {
      std::vector<std::pair<double, double>> pairs;
      for (int i = 0; i < n; ++i) pairs.emplace_back(b.h->X_z(i, j), t1(i));
      std::sort(pairs.begin(), pairs.end());
      const double SL = pairs[0].second + pairs[1].second + pairs[2].second;
      const double SR = pairs[3].second + pairs[4].second + pairs[5].second;
      // The score divides by the row count 3, but the leaf values below divide by 3 + lambda = 4.
      // A side summing to 6 thus adds 1.5 instead of its mean 2.
      const double score = SL * SL / 3 + SR * SR / 3;
      if (score > best) {
        best = score;
        feature = j;
        // The threshold is the third smallest value itself, not a midpoint, so a synthetic row
        // equal to it belongs to the left side.
        threshold = pairs[2].first;
        left = SL / 4.0;
        right = SR / 4.0;
      }
    }
    for (Eigen::Index j = 0; j < diff.size(); ++j) {
      EXPECT_NEAR(diff(j), Z_syn(j, feature) <= threshold ? left : right, 1e-12);
    }
  }
}

TEST(ResampleErrors, BadInputChangesNothing) {
  const Eigen::MatrixXd X = random_rows(40, 2, 51);
  const Eigen::VectorXd t = smooth_target(X);
  TarnelConfig cfg = exact_config();
  TarnelRegressor model(cfg);
  Handle h;
  EXPECT_THROW(model.do_resample(X, t.head(39), 0, h), std::invalid_argument);
  EXPECT_FALSE(h);

  model.do_resample(X, t, 0, h);
  const kolp::KOLP* first = h.get();
  // A copy, so that the comparison after the failed step would notice ids overwritten in place.
  const Eigen::VectorXi ids = h->partition_ids;
  // A handle fitted on other rows.
  EXPECT_THROW(model.do_resample(X.topRows(30), t.head(30), 1, h), std::invalid_argument);
  EXPECT_EQ(h.get(), first);
  EXPECT_EQ(h->partition_ids, ids);
  EXPECT_TRUE(model.rho_trace.empty());

  // The partitioner's own checks; a failed fit leaves the handle as it was.
  Handle empty;
  expect_throw_msg<std::invalid_argument>([&] { model.do_resample(X.topRows(1), t.head(1), 0, empty); },
                                          "Need at least 2 samples");
  EXPECT_FALSE(empty);
  // Five targets match five rows, so the length check passes and the missing columns are what gets
  // reported.
  expect_throw_msg<std::invalid_argument>([&] { model.do_resample(Eigen::MatrixXd(5, 0), t.head(5), 0, empty); },
                                          "Need at least 1 feature");
  EXPECT_FALSE(empty);
}

}  // namespace
