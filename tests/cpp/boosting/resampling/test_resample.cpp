#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <utility>

#include "boosting/neighbours/noise_estimate.hpp"
#include "boosting/resampling/resample.hpp"
#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/geometry/geometric_targets.hpp"
#include "partitioning/kolp.hpp"
#include "partitioning/selection/stratified_selection.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using tarnel::ResampleResult;
using tarnel::TarnelConfig;
using tarnel::TarnelRegressor;
using Handle = std::shared_ptr<kolp::KOLP>;
using test_support::expect_throw_msg;
using test_support::kNaN;
using test_support::smooth_target;

Eigen::MatrixXd random_rows(int n, int d, unsigned seed) {
  return test_support::normal_rows<std::mt19937_64>(n, d, seed);
}

// m = 1 (no noise estimate), no synthetic rows, one partition so that every count is exact.
TarnelConfig exact_config() {
  TarnelConfig cfg;
  cfg.auto_noise = false;
  cfg.auto_expand = false;
  cfg.kolp_n_partitions = 1;
  return cfg;
}

ResampleResult first_step(const TarnelConfig& cfg, const Eigen::MatrixXd& X, const Eigen::VectorXd& t,
                          Handle& h) {
  TarnelRegressor model(cfg);
  return model.do_resample(X, t, 0, h);
}

TEST(ResampleKeepCount, FollowsNoiseAndRatio) {
  struct Case {
    int n;
    double reduce_ratio;
    bool constant_target;  // with auto_noise: m = 0
    int kept;
  };
  const std::vector<Case> cases = {
      {5, 0.7, false, 5},       // count 10, but only 5 rows
      {14, 0.7, false, 10},     // v = 9
      {15, 0.7, false, 10},     // v = 10
      {16, 0.7, false, 11},     // v = 11 is kept as is
      {1000, 0.7, false, 700},  // m = 1 keeps the base share
      {100, 0.85, false, 85},   // f = 0.85
      {100, kNaN, false, 10},   // a NaN fraction keeps 10
      {100, 0.7, true, 100},    // m = 0 keeps every row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n) + ", reduce_ratio " + std::to_string(c.reduce_ratio));
    TarnelConfig cfg = exact_config();
    cfg.reduce_ratio = c.reduce_ratio;
    cfg.auto_noise = c.constant_target;
    const Eigen::MatrixXd X = random_rows(c.n, 2, 7);
    const Eigen::VectorXd t = c.constant_target ? Eigen::VectorXd::Constant(c.n, 2.5) : smooth_target(X);
    Handle h;
    const ResampleResult R = first_step(cfg, X, t, h);
    EXPECT_EQ(R.indices.size(), c.kept);
    EXPECT_EQ(R.noise_modulation, c.constant_target ? 0.0 : 1.0);
    EXPECT_EQ(R.n_expanded, 0);
  }
}

TEST(ResampleKeepCount, UsesTheNoiseEstimateOfTheStandardisedRows) {
  TarnelConfig cfg = exact_config();
  cfg.auto_noise = true;
  cfg.random_state = 5;
  const Eigen::MatrixXd X = random_rows(200, 3, 11);
  Eigen::VectorXd t = smooth_target(X);
  std::mt19937_64 gen(3);
  std::normal_distribution<double> g(0.0, 1.0);
  for (Eigen::Index i = 0; i < t.size(); ++i) t(i) += 0.8 * g(gen);

  TarnelRegressor model(cfg);
  Handle h;
  const ResampleResult R = model.do_resample(X, t, 3, h);
  const double m = tarnel::estimate_noise_modulation(h->X_z, t, 10, 5 + 3);
  EXPECT_EQ(R.noise_modulation, m);
  ASSERT_GT(m, 0.0);
  ASSERT_LT(m, 1.0);
  const double f = std::min(1.0, (1.0 - 0.7) * (1.0 - m) + 0.7);
  EXPECT_EQ(R.indices.size(), static_cast<int>(f * 200));
}

TEST(ResampleKeepCount, AdaptiveRatioFollowsTheTail) {
  // |t| has the element 1.0 at rank 50 and `tail` at rank 90 of 100.
  auto target = [](double low, double tail) {
    Eigen::VectorXd t(100);
    for (int i = 0; i < 100; ++i) {
      const double a = i < 50 ? low : (i < 90 ? 1.0 : tail);
      t(i) = (i % 2 == 0 ? 1.0 : -1.0) * a;
    }
    std::mt19937 gen(1);
    std::shuffle(t.data(), t.data() + t.size(), gen);
    return t;
  };
  struct Case {
    double tail;
    double reduce_ratio;
    bool adaptive;
    int kept;
  };
  const std::vector<Case> cases = {
      {3.0, 0.7, false, 70},
      {3.0, 0.7, true, 77},    // + (3 / (1 + 1e-12) - 1.5) / 20, just under 3/40
      {1.2, 0.7, true, 70},    // below 1.5 times the median adds nothing
      {100.0, 0.7, true, 85},  // never more than 0.15
      {100.0, 0.9, true, 100}, // never above 1
  };
  const Eigen::MatrixXd X = random_rows(100, 2, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE("tail " + std::to_string(c.tail) + (c.adaptive ? " adaptive" : ""));
    TarnelConfig cfg = exact_config();
    cfg.adaptive_reduce_ratio = c.adaptive;
    cfg.reduce_ratio = c.reduce_ratio;
    Handle h;
    EXPECT_EQ(first_step(cfg, X, target(0.5, c.tail), h).indices.size(), c.kept);
  }
}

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
    ASSERT_TRUE(h && h->fitted);
    EXPECT_EQ(h->config.target_kind, c.kind);
    EXPECT_EQ(h->config.generation_strategy, c.generation);
  }
}

// A text outside the tables fails the step before a partitioner is made.
TEST(ResampleConfig, UnknownTextsFailTheStep) {
  const Eigen::MatrixXd X = random_rows(30, 2, 2);
  const Eigen::VectorXd t = smooth_target(X);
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
  cfg.random_state = 2147483647;
  cfg.y_weight = 0.2;
  cfg.blend_cross_term = true;
  cfg.bandwidth = 0.5;
  TarnelRegressor model(cfg);
  Handle h;
  model.do_resample(X, t, 3, h);
  const kolp::KOLPConfig& k = h->config;
  EXPECT_EQ(k.n_partitions, 50);
  EXPECT_EQ(k.min_samples_leaf, 7);
  EXPECT_EQ(k.max_depth, 10);
  EXPECT_EQ(k.n_bins, 16);
  EXPECT_EQ(k.n_threads, 4);
  EXPECT_EQ(k.random_state, -2147483646);  // 32-bit wrap of 2147483647 + 3
  EXPECT_EQ(k.y_weight, 0.2f);
  EXPECT_NE(static_cast<double>(k.y_weight), 0.2);
  EXPECT_TRUE(k.blend_cross_term);
  EXPECT_TRUE(k.auto_tune);
  EXPECT_EQ(k.bandwidth, "0.500000");
  EXPECT_EQ(k.split_strategy, kolp::SplitStrategy::Exhaustive);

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
  auto kept = [&](const std::string& method, Handle& h) {
    TarnelConfig cfg = exact_config();
    cfg.kolp_n_partitions = 4;
    cfg.reduce_method = method;
    return first_step(cfg, X, t, h).indices;
  };
  Handle h_var, h_empty, h_upper, h_orth;
  const Eigen::VectorXi variance = kept("variance", h_var);
  EXPECT_EQ(kept("", h_empty), variance);
  EXPECT_EQ(kept("OrthantStratified", h_upper), variance);  // per-partition variance order

  const Eigen::VectorXi orthant = kept("orthant_stratified", h_orth);
  const std::vector<int> expected = kolp::orthant_stratified(h_orth->X_z, t, 84, 42);
  EXPECT_EQ(std::vector<int>(orthant.data(), orthant.data() + orthant.size()), expected);

  Handle h_bad;
  expect_throw_msg<std::invalid_argument>([&] { kept("Orthant_stratified", h_bad); },
                                          "Unknown reduction method: Orthant_stratified");
}

TEST(ResampleResultRows, KeptRowsCarryTheirRowsAndTargets) {
  const Eigen::MatrixXd X = random_rows(150, 3, 9);
  const Eigen::VectorXd t = smooth_target(X);
  TarnelConfig cfg;
  cfg.min_train_samples = 400;
  TarnelRegressor model(cfg);
  Handle h;
  const ResampleResult R = model.do_resample(X, t, 0, h);
  const Eigen::Index k = R.indices.size();
  ASSERT_GT(R.n_expanded, 0);
  ASSERT_EQ(R.X.rows(), k + R.n_expanded);
  ASSERT_EQ(R.y.size(), R.X.rows());
  for (Eigen::Index i = 0; i < k; ++i) {
    ASSERT_GE(R.indices(i), 0);
    ASSERT_LT(R.indices(i), 150);
    EXPECT_EQ(R.X.row(i), X.row(R.indices(i)));
    EXPECT_EQ(R.y(i), t(R.indices(i)));
  }
  // Synthetic targets: the neighbour means of the kept rows in standardised space.
  const Eigen::MatrixXd X_syn = R.X.bottomRows(R.n_expanded);
  const Eigen::VectorXd expected = model.knn_assign_y(h->to_z(X_syn), h->X_z(R.indices, Eigen::all), R.y.head(k));
  EXPECT_EQ(R.y.tail(R.n_expanded), expected);
}

TEST(ResampleExpansion, CountsOfBothRules) {
  struct Case {
    const char* name;
    int n;
    double reduce_ratio;
    int min_train_samples;
    double expand_ratio;
    bool auto_expand;
    bool constant_target;  // m = 0 with auto_noise, otherwise m = 1
    int expanded;
  };
  const std::vector<Case> cases = {
      {"auto: T = 1000 below 200 rows", 150, 0.8, 5000, 0.0, true, false, 880},
      {"auto: T capped at min_train_samples", 150, 0.8, 500, 0.0, true, false, 380},
      {"auto: T = 5 n from 200 rows", 200, 0.7, 5000, 0.0, true, false, 860},
      {"auto: floor 0.1 on m = 0", 150, 0.7, 5000, 0.0, true, true, 85},
      {"auto: not below min_train_samples", 300, 0.7, 300, 0.0, true, false, 0},
      {"auto: off", 150, 0.7, 5000, 0.0, false, false, 0},
      {"ratio 0.5", 200, 0.7, 5000, 0.5, false, false, 100},
      {"ratio 0.5 with auto_expand", 200, 0.7, 5000, 0.5, true, false, 100},
      {"ratio 0.5 with m = 0", 200, 0.7, 5000, 0.5, true, true, 10},
      {"negative ratio", 150, 0.7, 5000, -1.0, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarnelConfig cfg = exact_config();
    cfg.reduce_ratio = c.reduce_ratio;
    cfg.min_train_samples = c.min_train_samples;
    cfg.expand_ratio = c.expand_ratio;
    cfg.auto_expand = c.auto_expand;
    cfg.auto_noise = c.constant_target;
    const Eigen::MatrixXd X = random_rows(c.n, 2, 13);
    const Eigen::VectorXd t = c.constant_target ? Eigen::VectorXd::Constant(c.n, -1.0) : smooth_target(X);
    Handle h;
    const ResampleResult R = first_step(cfg, X, t, h);
    EXPECT_EQ(R.n_expanded, c.expanded);
    EXPECT_EQ(R.X.rows(), R.indices.size() + c.expanded);
  }
}

// Two models with the same state, stepped with the same arguments.
struct TwinSteps {
  explicit TwinSteps(const TarnelConfig& cfg) : model(cfg) {}
  TarnelRegressor model;
  Handle h;
};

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
  auto twin = std::make_shared<kolp::KOLP>(h->config);
  twin->fit(X, t0);

  const ResampleResult R = model.do_resample(X, t1, 20, h);
  EXPECT_EQ(h.get(), first);           // refitted in place
  EXPECT_EQ(h->config.random_state, 42);  // keeps its creation seed

  const double mu = t1.mean();
  const double v = (t1.array() - mu).square().sum() / 150.0;
  const double c = ((t1.array() - mu) * twin->geom_target.array()).sum() / (149.0 * std::sqrt(v));
  const double rho = std::fabs(std::clamp(c, -1.0, 1.0));
  ASSERT_EQ(model.rho_trace.size(), 1u);
  ASSERT_EQ(model.yw_eff_trace.size(), 1u);
  EXPECT_NEAR(model.rho_trace[0], rho, 1e-12);
  EXPECT_DOUBLE_EQ(model.yw_eff_trace[0], model.rho_trace[0] * 0.6);
  twin->refit(t1, model.yw_eff_trace[0]);
  EXPECT_EQ(h->partition_ids, twin->partition_ids);
  for (Eigen::Index i = 0; i < R.indices.size(); ++i) EXPECT_EQ(R.y(i), t1(R.indices(i)));

  // A constant target passes no variance test: nothing is traced, the weight stays unscaled.
  const Eigen::VectorXd flat = Eigen::VectorXd::Constant(150, 0.25);
  model.do_resample(X, flat, 40, h);
  EXPECT_EQ(model.rho_trace.size(), 1u);
  EXPECT_EQ(model.yw_eff_trace.size(), 1u);
  twin->refit(flat, 0.6);
  EXPECT_EQ(h->partition_ids, twin->partition_ids);
}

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
  double mu = 0.0;
  for (Eigen::Index i = 0; i < 150; ++i) mu += t1(i);
  mu /= 150.0;
  double ss = 0.0;
  for (Eigen::Index i = 0; i < 150; ++i) ss += (t1(i) - mu) * (t1(i) - mu);
  const double sigma = std::sqrt(ss / 150.0);
  Eigen::VectorXd coupled(150);
  for (Eigen::Index i = 0; i < 150; ++i) coupled(i) = ((t1(i) - mu) / sigma * 0.5 + selective(i) * 0.5) * sigma + mu;
  twin->geom_target = selective;
  twin->refit(coupled, 0.2);
  EXPECT_EQ(h->partition_ids, twin->partition_ids);
  // Kept rows carry the step target, not the coupled one.
  for (Eigen::Index i = 0; i < R.indices.size(); ++i) EXPECT_EQ(R.y(i), t1(R.indices(i)));
  EXPECT_TRUE(model.rho_trace.empty());
}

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
  ASSERT_EQ(Ra.X, Rb.X);
  const Eigen::Index k = Ra.indices.size();
  const Eigen::Index s = Ra.n_expanded;
  ASSERT_GT(s, 0);
  EXPECT_EQ(Ra.y.head(k), Rb.y.head(k));

  const Eigen::VectorXi syn_ids = b.h->apply(Rb.X.bottomRows(s));
  std::map<int, std::vector<double>> kept, before, after;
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
    if (kept.count(p) == 0) {
      EXPECT_EQ(ys, before[p]);
      continue;
    }
    EXPECT_NEAR(mean(ys), mean(kept[p]), 1e-9);
    const double shift = ys[0] - before[p][0];
    for (std::size_t j = 0; j < ys.size(); ++j) EXPECT_NEAR(ys[j] - before[p][j], shift, 1e-12);
  }
}

// Residual correction on one partition of n rows (a refit step), against a stump found by hand.
TEST(ResampleCorrections, ResidualStumpOnlyFromSixRows) {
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
    a.model.do_resample(X, t0, 0, a.h);
    b.model.do_resample(X, t0, 0, b.h);
    const ResampleResult Ra = a.model.do_resample(X, t1, 1, a.h);
    const ResampleResult Rb = b.model.do_resample(X, t1, 1, b.h);
    ASSERT_EQ(Ra.X, Rb.X);
    ASSERT_EQ(Ra.indices.size(), n);
    ASSERT_EQ(Ra.n_expanded, 40 - n);
    ASSERT_EQ(b.h->partition_ids, Eigen::VectorXi::Zero(n));

    const Eigen::MatrixXd Z_syn = b.h->to_z(Rb.X.bottomRows(Rb.n_expanded));
    Eigen::VectorXd diff = Rb.y.tail(Rb.n_expanded) - Ra.y.tail(Ra.n_expanded);
    if (n == 5) {
      EXPECT_EQ(diff, Eigen::VectorXd::Zero(diff.size()));
      continue;
    }
    // Six rows: one candidate per column, 3 rows on each side.
    int feature = -1;
    double best = -1.0, threshold = 0.0, left = 0.0, right = 0.0;
    for (int j = 0; j < 2; ++j) {
      std::vector<std::pair<double, double>> pairs;
      for (int i = 0; i < n; ++i) pairs.emplace_back(b.h->X_z(i, j), t1(i));
      std::sort(pairs.begin(), pairs.end());
      const double SL = pairs[0].second + pairs[1].second + pairs[2].second;
      const double SR = pairs[3].second + pairs[4].second + pairs[5].second;
      const double score = SL * SL / 3 + SR * SR / 3;
      if (score > best) {
        best = score;
        feature = j;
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
  expect_throw_msg<std::invalid_argument>([&] { model.do_resample(Eigen::MatrixXd(5, 0), t.head(5), 0, empty); },
                                          "Need at least 1 feature");
  EXPECT_FALSE(empty);
}

// |t| of n rows with 0.5 below rank n / 2, 1.0 (the median) up to rank trunc(0.9 n) and `tail` from there,
// in descending rank order with alternating signs, so that neither order nor sign helps.
Eigen::VectorXd tail_target(int n, double tail) {
  const int q_rank = static_cast<int>(0.9 * n);
  Eigen::VectorXd t(n);
  for (int i = 0; i < n; ++i) {
    const double a = i < n / 2 ? 0.5 : (i < q_rank ? 1.0 : tail);
    t(n - 1 - i) = (i % 2 == 0 ? 1.0 : -1.0) * a;
  }
  return t;
}

TEST(ResampleCounts, KeepCountAtAnyNoiseModulation) {
  struct Case {
    const char* name;
    int n;
    double reduce_ratio;
    double m;
    bool adaptive;
    double tail;
    int keep;
  };
  const std::vector<Case> cases = {
      {"n = 5 asks for the floor 10", 5, 0.7, 1.0, false, 3.0, 10},
      {"n = 14: v = 9", 14, 0.7, 1.0, false, 3.0, 10},
      {"n = 15: v = 10", 15, 0.7, 1.0, false, 3.0, 10},
      {"n = 16: v = 11", 16, 0.7, 1.0, false, 3.0, 11},
      {"m = 1 keeps the base share", 1000, 0.7, 1.0, false, 3.0, 700},
      {"m = 0.5: f = 0.85", 100, 0.7, 0.5, false, 3.0, 85},
      {"m = 0.25: f = 0.925", 1000, 0.7, 0.25, false, 3.0, 925},
      {"m = 0 keeps every row", 100, 0.7, 0.0, false, 3.0, 100},
      {"f capped at 1", 100, 1.5, 0.5, false, 3.0, 100},
      {"negative f keeps 10", 100, -1.0, 1.0, false, 3.0, 10},
      {"NaN reduce_ratio keeps 10", 100, kNaN, 0.5, false, 3.0, 10},
      {"NaN m keeps 10", 100, 0.7, kNaN, false, 3.0, 10},
      {"adaptive: tail 3 adds just under 3/40", 1000, 0.625, 1.0, true, 3.0, 699},
      {"not adaptive: tail 3 adds nothing", 1000, 0.625, 1.0, false, 3.0, 625},
      {"adaptive: tail below 1.5 medians adds nothing", 1000, 0.7, 1.0, true, 1.2, 700},
      {"adaptive: at most 0.15", 1000, 0.7, 1.0, true, 100.0, 850},
      {"adaptive: f + b capped at 1", 1000, 0.7, 0.5, true, 100.0, 1000},
      {"adaptive from 11 rows", 11, 0.7, 0.1, true, 100.0, 11},
      {"11 rows without it", 11, 0.7, 0.1, false, 100.0, 10},
      {"adaptive: not applied to 10 rows", 10, 0.7, 0.1, true, 100.0, 10},
      {"adaptive: NaN reduce_ratio still keeps 10", 100, kNaN, 0.5, true, 100.0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarnelConfig cfg;
    cfg.reduce_ratio = c.reduce_ratio;
    cfg.adaptive_reduce_ratio = c.adaptive;
    EXPECT_EQ(tarnel::resample_keep_count(cfg, tail_target(c.n, c.tail), c.m), c.keep);
  }
}

TEST(ResampleCounts, AutomaticExpansionRequest) {
  struct Case {
    const char* name;
    bool auto_expand;
    int min_train_samples;
    double expand_ratio;
    int n;
    int k;
    double m;
    int rows;
  };
  const double kInf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"n 1000, k 850, m 0.5: trunc(4150 x 0.5)", true, 5000, 0.0, 1000, 850, 0.5, 2075},
      {"n 150, k 120, m 0.05: T 1000, floor 0.1", true, 5000, 0.0, 150, 120, 0.05, 88},
      {"n 5000: not below min_train_samples", true, 5000, 0.0, 5000, 850, 0.5, 0},
      {"k not below min_train_samples", true, 10, 0.0, 9, 10, 1.0, 0},
      {"T capped at min_train_samples", true, 500, 0.0, 150, 120, 0.5, 190},
      {"T = 5 n from 200 rows", true, 5000, 0.0, 200, 140, 0.5, 430},
      {"5 n capped at min_train_samples", true, 3000, 0.0, 800, 560, 0.25, 610},
      {"5 n beyond the int range, capped", true, INT_MAX, 0.0, 1000000000, 0, 1.0, INT_MAX},
      {"count beyond the int range", true, INT_MAX, 0.0, 1000000000, 0, 2.0, 0},
      {"infinite count", true, 5000, 0.0, 1000, 850, kInf, 0},
      {"truncated to 0", true, 5000, 0.0, 150, 999, 0.5, 0},
      {"auto_expand off", false, 5000, 0.0, 1000, 850, 0.5, 0},
      {"a positive expand_ratio turns it off", true, 5000, 0.5, 1000, 850, 0.5, 0},
      {"a negative expand_ratio turns it off", true, 5000, -1.0, 1000, 850, 0.5, 0},
      {"a NaN expand_ratio turns it off", true, 5000, kNaN, 1000, 850, 0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarnelConfig cfg;
    cfg.auto_expand = c.auto_expand;
    cfg.min_train_samples = c.min_train_samples;
    cfg.expand_ratio = c.expand_ratio;
    EXPECT_EQ(tarnel::auto_expand_count(cfg, c.n, c.k, c.m), c.rows);
  }
}

TEST(ResampleCounts, RatioExpansionRequest) {
  struct Case {
    const char* name;
    double expand_ratio;
    int n;
    double m;
    int rows;
  };
  const std::vector<Case> cases = {
      {"0.5 of 1000 rows at m 0.8", 0.5, 1000, 0.8, 400},
      {"floor 0.1 on m 0.05", 0.5, 1000, 0.05, 50},
      {"truncated to 0", 0.001, 1000, 0.5, 0},
      {"0 asks for none", 0.0, 1000, 0.8, 0},
      {"-1 asks for none", -1.0, 1000, 0.8, 0},
      {"NaN asks for none", kNaN, 1000, 0.8, 0},
  };
  for (const Case& c : cases) {
    // Neither auto_expand nor min_train_samples enters the ratio's count.
    for (const bool auto_expand : {true, false}) {
      for (const int mts : {5000, 10}) {
        SCOPED_TRACE(std::string(c.name) + (auto_expand ? ", auto_expand" : "") + ", min_train_samples " +
                     std::to_string(mts));
        TarnelConfig cfg;
        cfg.expand_ratio = c.expand_ratio;
        cfg.auto_expand = auto_expand;
        cfg.min_train_samples = mts;
        EXPECT_EQ(tarnel::ratio_expand_count(cfg, c.n, c.m), c.rows);
      }
    }
  }
}

// The bound the fit checks its targets against holds every training set a step can build, kept rows
// and synthetic rows together, at any kept count and noise modulation.
TEST(ResampleCounts, MostTrainingRowsBoundEveryRequest) {
  const struct {
    const char* name;
    bool auto_expand;
    int mts;
    double expand_ratio;
    int n;
    std::int64_t rows;
  } cases[] = {
      {"20 rows fill up to 1000", true, 5000, 0.0, 20, 1000},
      {"200 rows fill up to 5 n", true, 5000, 0.0, 200, 1000},
      {"1000 rows fill up to min_train_samples", true, 5000, 0.0, 1000, 5000},
      {"min_train_samples rows are not filled", true, 5000, 0.0, 5000, 5000},
      {"more rows are not filled", true, 5000, 0.0, 10000, 10000},
      {"a small min_train_samples caps the fill", true, 400, 0.0, 60, 400},
      {"no automatic expansion", false, 5000, 0.0, 60, 60},
      {"a ratio adds its share", false, 5000, 0.5, 1000, 1500},
      {"a ratio stands in for the automatic rule", true, 5000, 2.0, 100, 300},
      {"a negative ratio adds none", false, 5000, -1.0, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarnelConfig cfg;
    cfg.auto_expand = c.auto_expand;
    cfg.min_train_samples = c.mts;
    cfg.expand_ratio = c.expand_ratio;
    const std::int64_t bound = tarnel::max_training_rows(cfg, c.n);
    EXPECT_EQ(bound, c.rows);
    for (int k = 1; k <= c.n; k += std::max(1, c.n / 37)) {
      for (const double m : {0.0, 0.05, 0.5, 1.0}) {
        int s = tarnel::auto_expand_count(cfg, c.n, k, m);
        if (s == 0) s = tarnel::ratio_expand_count(cfg, c.n, m);
        EXPECT_LE(k + s, bound) << "k " << k << ", m " << m;
      }
    }
  }
}

// A count that no int can hold is a request for more rows than can be stored, not for none.
TEST(ResampleCounts, RatioExpansionBeyondTheIntRangeIsRefused) {
  const double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double expand_ratio;
    int n;
    double m;
  } cases[] = {{1e12, 1000, 1.0}, {kInf, 1000, 1.0}, {1e9, 200, 1.0}, {2147483.648, 1000, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expand_ratio);
    TarnelConfig cfg;
    cfg.expand_ratio = c.expand_ratio;
    EXPECT_THROW(tarnel::ratio_expand_count(cfg, c.n, c.m), std::bad_alloc);
  }
  TarnelConfig cfg;
  cfg.expand_ratio = 2147483.647;
  EXPECT_EQ(tarnel::ratio_expand_count(cfg, 1000, 1.0), 2147483647);
}

// The step asks for exactly these counts at the modulation it estimates (one partition: no budget
// rounding in the selection or the expansion).
TEST(ResampleCounts, StepUsesTheCountsAtAFractionalModulation) {
  const Eigen::MatrixXd X = random_rows(150, 2, 61);
  Eigen::VectorXd t = smooth_target(X);
  std::mt19937_64 gen(8);
  std::normal_distribution<double> g(0.0, 1.0);
  for (Eigen::Index i = 0; i < t.size(); ++i) t(i) += 0.8 * g(gen);
  for (const double expand_ratio : {0.0, 0.5}) {
    SCOPED_TRACE("expand_ratio " + std::to_string(expand_ratio));
    TarnelConfig cfg = exact_config();
    cfg.auto_noise = true;
    cfg.auto_expand = true;
    cfg.adaptive_reduce_ratio = true;
    cfg.expand_ratio = expand_ratio;
    Handle h;
    const ResampleResult R = first_step(cfg, X, t, h);
    const double m = R.noise_modulation;
    ASSERT_GT(m, 0.1);
    ASSERT_LT(m, 1.0);
    const int k = static_cast<int>(R.indices.size());
    EXPECT_EQ(k, tarnel::resample_keep_count(cfg, t, m));
    const int asked = expand_ratio == 0.0 ? tarnel::auto_expand_count(cfg, 150, k, m)
                                          : tarnel::ratio_expand_count(cfg, 150, m);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(R.n_expanded, asked);
  }
}

}  // namespace
