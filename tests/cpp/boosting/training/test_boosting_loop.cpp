/*
 * Tests the training loop of fit_boosting: a first resample, then one tree per round, with the
 * training set resampled from fresh gradients on refit rounds. One test replays the loop by hand
 * and demands equal results. Others inject gradients through ProbeRegressor, which numbers the
 * calls to compute_gradients, so they depend on the order of those calls within a round. Where a
 * refit should have no effect, the expected model is a twin fitted with refit_interval 0. The rest
 * cover stopping, bad input, repeatability and learning. Comparisons of predictions are mostly
 * exact, so a change in the order of floating-point sums can fail them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/resampling/resample_drivers.hpp"
#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_classifier.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/kolp.hpp"
#include "tests/cpp/boosting/boosting_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using boosting_test_support::random_rows;
using boosting_test_support::small_config;
using tarnel::BoostedTree;
using tarnel::ResampleResult;
using tarnel::TarnelBase;
using tarnel::TarnelClassifier;
using tarnel::TarnelConfig;
using tarnel::TarnelRegressor;
using Handle = std::shared_ptr<kolp::KOLP>;
using test_support::expect_throw_msg;
using test_support::smooth_target;

// Class 1 lies outside a circle of squared radius 1.4 in the first two columns, so no single split
// separates the classes. X needs at least two columns.
Eigen::VectorXd ring_labels(const Eigen::MatrixXd& X) {
  Eigen::VectorXd y(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) y(i) = X(i, 0) * X(i, 0) + X(i, 1) * X(i, 1) > 1.4 ? 1.0 : 0.0;
  return y;
}

// The round of each block-gradient call, keyed by its position among all gradient calls: a refit
// round computes the block's gradients before the round's tree gradients.
std::map<int, int> block_gradient_calls(int n_rounds, int refit_interval) {
  std::map<int, int> calls;
  int call = 0;
  for (int r = 0; r < n_rounds; ++r) {
    // Round 0 has no block call, as the first resample uses the targets themselves. For 4 rounds
    // and interval 2, rounds 0 and 1 take calls 0 and 1, the refit of round 2 takes call 2 and its
    // tree call 3, and round 3 takes call 4: the map is {2: 2}.
    if (refit_interval > 0 && r > 0 && r % refit_interval == 0) calls[call++] = r;
    ++call;
  }
  return calls;
}

// A regressor whose gradient vectors a test may rewrite, call by call.
class ProbeRegressor : public TarnelRegressor {
 public:
  using Hook = std::function<void(int call, Eigen::VectorXd& g)>;
  ProbeRegressor(TarnelConfig cfg, Hook hook) : TarnelRegressor(std::move(cfg)), hook(std::move(hook)) {}
  // The real gradients are computed first, then the hook may overwrite them in place, given the
  // zero-based number of the call. The override has to be const, which is why calls is mutable.
  // The count is not reset by a new fit, so hooks that rely on it suit one fit per object. An
  // empty hook leaves a plain call counter.
  Eigen::VectorXd compute_gradients(const tarnel::ColumnRef& y, const tarnel::ColumnRef& F) const override {
    Eigen::VectorXd g = TarnelRegressor::compute_gradients(y, F);
    if (hook) hook(calls, g);
    ++calls;
    return g;
  }
  Hook hook;
  mutable int calls = 0;
};

// Replaces every block-gradient vector of a fit by the next one of `series`.
ProbeRegressor::Hook replace_block_gradients(const TarnelConfig& cfg, std::vector<Eigen::VectorXd> series) {
  const std::map<int, int> calls = block_gradient_calls(cfg.n_rounds, cfg.refit_interval);
  // The position sits behind a shared pointer because copying a std::function copies its captures;
  // all copies of the hook then advance one counter. When the series is used up, later block
  // gradients keep their real values. Each vector needs as many entries as the block has rows,
  // since it replaces g whole.
  auto next = std::make_shared<std::size_t>(0);
  return [calls, series, next](int call, Eigen::VectorXd& g) {
    if (calls.count(call) == 0 || *next >= series.size()) return;
    g = series[(*next)++];
  };
}

// The loop, stepped by hand from its public pieces: scores recomputed through all trees and codes
// binned afresh, where the loop gathers both.
TEST(BoostingLoop, MatchesAStepByStepReplay) {
  struct Case {
    bool classifier;
    int sample_block_n;
  };
  for (const Case c : {Case{false, -1}, Case{true, -1}, Case{false, 40}}) {
    SCOPED_TRACE(std::string(c.classifier ? "classifier" : "regressor") +
                 (c.sample_block_n > 0 ? ", blocks" : ""));
    const int n = 90;
    const Eigen::MatrixXd X = random_rows(n, 3, 5);
    const Eigen::VectorXd y = c.classifier ? ring_labels(X) : smooth_target(X);
    TarnelConfig cfg = small_config();
    cfg.n_rounds = 7;
    // The replay takes every refit result as it comes, so the guard, which may reject one, has to
    // be off in the model too.
    cfg.noise_guard = false;
    cfg.sample_block_n = c.sample_block_n;
    cfg.min_samples_leaf = 3;
    std::unique_ptr<TarnelBase> model, ref;
    if (c.classifier) {
      model = std::make_unique<TarnelClassifier>(cfg);
      ref = std::make_unique<TarnelClassifier>(cfg);
    } else {
      model = std::make_unique<TarnelRegressor>(cfg);
      ref = std::make_unique<TarnelRegressor>(cfg);
    }
    model->fit_boosting(X, y);

    const bool blocks = c.sample_block_n > 0;
    const int bs = blocks ? c.sample_block_n : n;
    std::vector<int> order;
    int block = 0, epoch = 0;
    Eigen::MatrixXd Xb = X;
    Eigen::VectorXd yb = y;
    if (blocks) {
      TarnelBase::shuffle_block_order(order, n, cfg.random_state);
      TarnelBase::load_block(X, y, order, 0, bs, Xb, yb);
    }
    // The binner is fitted on all of X even in block mode, so codes and thresholds mean the same
    // in every block. This comes before do_resample and grow_tree, and bin_edges can be derived
    // only from a fitted binner.
    ref->binner.fit(X, cfg.n_bins);
    ref->bin_edges = kolp::split_thresholds(ref->binner);
    ref->feature_indices = {0, 1, 2};
    Handle h;
    ResampleResult R = ref->do_resample(Xb, yb, 0, h);
    // The base score comes from the resampled targets, not from y. The scores of both the training
    // rows and the block rows start from it.
    ref->base_score = ref->initial_prediction(R.y);
    Eigen::MatrixXd X_train = R.X;
    Eigen::VectorXd y_train = R.y;
    Eigen::VectorXd F_train = Eigen::VectorXd::Constant(X_train.rows(), ref->base_score);
    Eigen::VectorXd F_block = Eigen::VectorXd::Constant(bs, ref->base_score);
    for (int r = 0; r < cfg.n_rounds; ++r) {
      if (r > 0 && r % cfg.refit_interval == 0) {
        if (blocks) {
          // Blocks of 40 out of 90 rows give 90 / 40 = 2 blocks, and ten rows sit out each epoch.
          // The second block change therefore wraps to block 0 and reshuffles with the seed raised
          // by one.
          if (++block >= n / bs) {
            block = 0;
            TarnelBase::shuffle_block_order(order, n, cfg.random_state + (++epoch));
          }
          TarnelBase::load_block(X, y, order, block, bs, Xb, yb);
          // The partitioner belongs to the rows of the old block, so a new block starts without
          // one. Outside block mode the handle is kept and passed to do_resample again at the next
          // refit.
          h.reset();
          // The new block's rows have no running scores yet, so they are scored through the trees
          // grown so far. Without blocks F_block already holds these sums.
          F_block = ref->predict_from_trees(Xb, -1);
        }
        // A refit resamples gradients, not targets, so R.y holds gradients at the new rows. They
        // are turned back into targets against the scores of those same rows, which is why F_train
        // has to be recomputed before y_train.
        R = ref->do_resample(Xb, ref->compute_gradients(yb, F_block), r, h);
        // The replay has no fallback for a discarded result; a non-finite one would make the
        // comparison meaningless, so the test stops here.
        ASSERT_TRUE(R.X.allFinite() && R.y.allFinite());
        X_train = R.X;
        F_train = ref->predict_from_trees(X_train, -1);
        y_train = ref->targets_from_gradients(R.y, F_train);
      }
      const Eigen::VectorXd g = ref->compute_gradients(y_train, F_train);
      BoostedTree bt{ref->grow_tree(X_train, ref->binner.transform(X_train), g, cfg.random_state + r),
                     ref->feature_indices, cfg.learning_rate};
      const Eigen::VectorXd p_train = bt.tree.predict(X_train);
      const Eigen::VectorXd p_block = bt.tree.predict(Xb);
      // Both score vectors move by the same shrunken step: F_train feeds the next tree's gradient,
      // F_block the gradient of the next refit. Leaving out the second would make refits work from
      // old scores.
      for (Eigen::Index j = 0; j < F_train.size(); ++j) F_train(j) += cfg.learning_rate * p_train(j);
      for (Eigen::Index j = 0; j < F_block.size(); ++j) F_block(j) += cfg.learning_rate * p_block(j);
      ref->trees.push_back(std::move(bt));
    }

    EXPECT_EQ(model->base_score, ref->base_score);
    ASSERT_EQ(model->trees.size(), ref->trees.size());
    for (std::size_t t = 0; t < ref->trees.size(); ++t) {
      EXPECT_EQ(model->trees[t].tree.predict(X), ref->trees[t].tree.predict(X)) << "tree " << t;
      EXPECT_EQ(model->trees[t].weight, cfg.learning_rate);
      EXPECT_EQ(model->trees[t].feature_indices, ref->feature_indices);
    }
    EXPECT_EQ(model->rho_trace, ref->rho_trace);
    EXPECT_EQ(model->train_predictions, ref->predict_from_trees(X, -1));
    EXPECT_EQ(model->train_predictions, model->predict_raw(X));
    // Without blocks F_block covers the rows of X in order and was summed tree by tree, so it must
    // equal the final predictions. In block mode it covers 40 rows only.
    if (!blocks) {
      EXPECT_EQ(model->train_predictions, F_block);
    }
    EXPECT_EQ(model->X_z, h->X_z);
    EXPECT_EQ(model->partition_ids, h->partition_ids);
  }
}

TEST(BoostingLoop, DefaultScheduleHas49RefitRounds) {
  const Eigen::MatrixXd X = random_rows(40, 3, 6);
  TarnelConfig cfg;
  cfg.auto_expand = false;
  ProbeRegressor model(cfg, nullptr);
  model.fit_boosting(X, smooth_target(X));
  // Refits fall in rounds 20, 40, ..., 980, which is 49 of them, each with one extra gradient
  // call. The exact total also shows that the first resample computes no gradient.
  EXPECT_EQ(model.calls, 1000 + 49);
  EXPECT_EQ(model.trees.size(), 1000u);
  EXPECT_EQ(model.convergence_round(), -1);
}

TEST(BoostingLoop, ConvergenceTest) {
  struct Case {
    std::vector<double> mean_abs;
    int stop_round;
  };
  // The newest mean is compared with the one two refits earlier, so the test can first fire at the
  // third refit, in round 3. In the second case (1.0 - 0.6) / 1.0 = 0.4 and (0.8 - 0.45) / 0.8 =
  // 0.4375 both exceed the tolerance of 0.1. In the third, 1.0 - 1.1 is negative and so below it.
  const std::vector<Case> cases = {
      {{1.0, 0.97, 0.95, 0.9}, 3},  // (1 - 0.95) / (1 + 1e-12) < 0.1
      {{1.0, 0.8, 0.6, 0.45}, -1},  // ratios 0.4 and 0.4375
      {{1.0, 1.2, 1.1, 1.0}, 3},    // a rising gradient stops
  };
  const Eigen::MatrixXd X = random_rows(40, 2, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mean_abs[2]));
    TarnelConfig cfg = small_config();
    cfg.n_rounds = 5;
    cfg.refit_interval = 1;
    cfg.convergence_tol = 0.1;
    cfg.auto_expand = false;
    std::vector<Eigen::VectorXd> series;
    for (double m : c.mean_abs) {
      // Half the entries are m and half -m, so the mean is 0 while the mean absolute value is m; a
      // check on the plain mean would not give the recorded history.
      Eigen::VectorXd g = Eigen::VectorXd::Constant(40, m);
      for (int i = 0; i < 40; i += 2) g(i) = -m;
      series.push_back(g);
    }
    ProbeRegressor model(cfg, replace_block_gradients(cfg, series));
    model.fit_boosting(X, smooth_target(X));
    EXPECT_EQ(model.convergence_round(), c.stop_round);
    // The stop comes after the refit's gradient is recorded but before that round's tree: stopping
    // in round 3 leaves the trees of rounds 0 to 2 and three history entries.
    const int rounds = c.stop_round < 0 ? 5 : c.stop_round;
    EXPECT_EQ(model.trees.size(), static_cast<std::size_t>(rounds));
    const std::size_t recorded = c.stop_round < 0 ? 4 : 3;  // refit rounds 1 .. 4, or up to the stop
    ASSERT_EQ(model.refit_history.size(), recorded);
    for (std::size_t k = 0; k < recorded; ++k) EXPECT_NEAR(model.refit_history[k], c.mean_abs[k], 1e-12);
    EXPECT_TRUE(model.fitted);
    EXPECT_EQ(model.train_predictions, model.predict_raw(X));
  }
}

// A discarded result leaves the training set: the trees are those of a fit without refits.
TEST(BoostingLoop, DiscardedResultKeepsTheTrainingSet) {
  const int n = 60;
  const Eigen::MatrixXd X = random_rows(n, 2, 8);
  const Eigen::VectorXd y = smooth_target(X);
  struct Case {
    const char* name;
    int sample_block_n;
    bool nan_target;  // else a constant target, whose noise modulation 0 the guard rejects
    bool expand = true;  // without synthetic rows the kept training set is gathered again from the block
  };
  for (const Case c : {Case{"NaN target", -1, true}, Case{"noise guard", -1, false},
                       Case{"NaN target, blocks", 30, true}, Case{"noise guard, blocks", 30, false},
                       Case{"NaN target, real rows only", -1, true, false},
                       Case{"NaN target, real rows only, blocks", 30, true, false}}) {
    SCOPED_TRACE(c.name);
    TarnelConfig cfg = small_config();
    cfg.n_rounds = 4;
    cfg.auto_expand = c.expand;
    cfg.sample_block_n = c.sample_block_n;
    cfg.reduce_ratio = 1.0;  // every row kept, the NaN row too
    const int bs = c.sample_block_n > 0 ? c.sample_block_n : n;
    Eigen::VectorXd g = Eigen::VectorXd::Constant(bs, 0.5);
    if (c.nan_target) {
      g = Eigen::VectorXd::LinSpaced(bs, -1.0, 1.0);
      g(3) = test_support::kNaN;
    }
    ProbeRegressor model(cfg, replace_block_gradients(cfg, {g}));
    model.fit_boosting(X, y);
    // The twin never refits, so in block mode it stays on the first block throughout. Equal
    // predictions then show that a discarded refit also keeps the old block's training rows,
    // although the block itself has moved on.
    TarnelConfig no_refit = cfg;
    no_refit.refit_interval = 0;
    TarnelRegressor twin(no_refit);
    twin.fit_boosting(X, y);

    // The modulation of the refit is recorded even though its result is dropped: 0 for the
    // constant target, 1 for the one with a NaN. The value of the first step must stay untouched.
    EXPECT_EQ(model.last_noise_modulation(), c.nan_target ? 1.0 : 0.0);
    EXPECT_EQ(model.init_noise_modulation(), twin.init_noise_modulation());
    EXPECT_EQ(model.predict_raw(X), twin.predict_raw(X));
    EXPECT_EQ(model.train_predictions, model.predict_raw(X));
  }
}

TEST(BoostingLoop, NoiseGuardSkipsOnlyOutsideBlockMode) {
  const int n = 60;
  const Eigen::MatrixXd X = random_rows(n, 2, 9);
  const Eigen::VectorXd flat = Eigen::VectorXd::Constant(n, 1.5);  // first noise modulation 0
  struct Case {
    const char* name;
    int sample_block_n;
    bool noise_guard;
    bool resampled;
  };
  for (const Case c : {Case{"guard", -1, true, false}, Case{"no guard", -1, false, true},
                       Case{"guard, blocks", 30, true, true}}) {
    SCOPED_TRACE(c.name);
    TarnelConfig cfg = small_config();
    cfg.n_rounds = 4;
    cfg.sample_block_n = c.sample_block_n;
    cfg.noise_guard = c.noise_guard;
    // The block-gradient target is a smooth function of the rows of the block it is computed on.
    Eigen::MatrixXd rows = X;
    if (c.sample_block_n > 0) {
      std::vector<int> order;
      TarnelBase::shuffle_block_order(order, n, cfg.random_state);
      // With 60 rows and blocks of 30, the refit in round 2 works on positions 30 to 59 of the
      // first order. The injected gradient has to be built from exactly these rows to be smooth in
      // them.
      rows = X(std::vector<int>(order.begin() + 30, order.end()), Eigen::all);  // the second block
    }
    ProbeRegressor::Hook hook = [rows, calls = block_gradient_calls(4, 2)](int call, Eigen::VectorXd& g) {
      if (calls.count(call) > 0) g = 3.0 * rows.col(0);
    };
    ProbeRegressor model(cfg, hook);
    model.fit_boosting(X, flat);
    EXPECT_EQ(model.init_noise_modulation(), 0.0);
    if (c.resampled) {
      EXPECT_GT(model.last_noise_modulation(), cfg.refit_noise_floor);
    } else {
      // The same injected gradient lifts the modulation above the floor when the guard is off, so
      // the 0 left here shows that the flat first step made the guard skip the refit rather than
      // reject its result.
      EXPECT_EQ(model.last_noise_modulation(), 0.0);
      TarnelConfig no_refit = cfg;
      no_refit.refit_interval = 0;
      TarnelRegressor twin(no_refit);
      twin.fit_boosting(X, flat);
      EXPECT_EQ(model.predict_raw(X), twin.predict_raw(X));
    }
  }
}

// A NaN or infinite gradient, in any row, makes the round's tree grow on zeros; finite ones whose
// leaf sums overflow do not, and their tree's infinite scores stop the fit.
TEST(BoostingLoop, NonFiniteGradientGrowsATreeOnZeros) {
  const Eigen::MatrixXd X = random_rows(50, 2, 10);
  TarnelConfig cfg = small_config();
  cfg.n_rounds = 3;
  cfg.refit_interval = 0;
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double value;
    int row;
    bool on_zeros;
  };
  // The bad value is placed in the first, last and an inner row, so a check that looks at part of
  // the vector would fail. Row -1 stands for all rows: two values of 1e308 already sum past the
  // largest double, about 1.8e308, though each is finite.
  for (const Case c : {Case{"+inf", inf, 0, true}, Case{"-inf", -inf, 49, true},
                       Case{"NaN", test_support::kNaN, 17, true}, Case{"huge", 1e308, -1, false}}) {
    SCOPED_TRACE(c.name);
    ProbeRegressor model(cfg, [&c](int call, Eigen::VectorXd& g) {
      // Without refits there is one gradient call per round, so call 1 belongs to trees[1].
      if (call != 1) return;
      if (c.row >= 0) {
        g(c.row) = c.value;
      } else {
        g.setConstant(c.value);  // every leaf's sum overflows
      }
    });
    if (!c.on_zeros) {
      EXPECT_THROW(model.fit_boosting(X, smooth_target(X)), std::invalid_argument);
      continue;
    }
    model.fit_boosting(X, smooth_target(X));
    ASSERT_EQ(model.trees.size(), 3u);
    EXPECT_EQ(model.trees[1].tree.predict(X), Eigen::VectorXd::Zero(50));
    // The zero tree leaves the scores as they were, and the next round learns from real gradients
    // again.
    EXPECT_NE(model.trees[2].tree.predict(X), Eigen::VectorXd::Zero(50));
  }
}

TEST(BoostingLoop, ZeroRoundsStillResamples) {
  const Eigen::MatrixXd X = random_rows(50, 2, 11);
  TarnelConfig cfg = small_config();
  cfg.n_rounds = 0;
  TarnelRegressor model(cfg);
  model.fit_boosting(X, smooth_target(X));
  EXPECT_TRUE(model.is_fitted());
  EXPECT_TRUE(model.trees.empty());
  ASSERT_TRUE(model.geometry);
  // The first resample and the base score come before the loop, so they exist even without a
  // round, and each prediction is the base score alone.
  EXPECT_GT(model.n_init_reduced(), 0);
  EXPECT_EQ(model.train_predictions, Eigen::VectorXd::Constant(50, model.base_score));
  EXPECT_EQ(model.predict_raw(X), model.train_predictions);
}

TEST(BoostingLoop, IdenticalFitsGiveIdenticalModels) {
  const Eigen::MatrixXd X = random_rows(80, 3, 14);
  const Eigen::VectorXd y = smooth_target(X);
  for (int block : {-1, 30}) {
    SCOPED_TRACE(block);
    TarnelConfig cfg = small_config();
    cfg.sample_block_n = block;
    TarnelRegressor a(cfg), b(cfg);
    a.fit_boosting(X, y);
    b.fit_boosting(X, y);
    EXPECT_EQ(a.predict_raw(X), b.predict_raw(X));
    EXPECT_EQ(a.partition_ids, b.partition_ids);
    EXPECT_EQ(a.rho_trace, b.rho_trace);
    const Eigen::VectorXd first = a.predict_raw(X);
    a.fit_boosting(X, y);  // a second fit of the same model starts afresh
    EXPECT_EQ(a.predict_raw(X), first);
    // Six trees, not twelve: the second fit drops those of the first.
    EXPECT_EQ(a.trees.size(), 6u);
  }
}

TEST(BoostingLoop, LearnsNonLinearFunctions) {
  const Eigen::MatrixXd X = random_rows(200, 3, 15);
  const Eigen::MatrixXd X_test = random_rows(200, 3, 16);
  TarnelConfig cfg = small_config();
  cfg.n_rounds = 40;
  cfg.refit_interval = 20;
  cfg.min_train_samples = 400;

  TarnelRegressor reg(cfg);
  reg.fit_boosting(X, smooth_target(X));
  const Eigen::VectorXd y_test = smooth_target(X_test);
  const double mse = (reg.predict_raw(X_test) - y_test).squaredNorm() / 200.0;
  // The baseline predicts the mean of the training targets for each test row. Training and test
  // rows come from different seeds, so the bound measures generalisation, not memory.
  const double baseline = (y_test.array() - smooth_target(X).mean()).square().sum() / 200.0;
  EXPECT_LT(mse, 0.3 * baseline) << mse << " vs " << baseline;

  TarnelClassifier clf(cfg);
  clf.fit_boosting(X, ring_labels(X));
  const Eigen::VectorXd labels = ring_labels(X_test);
  const Eigen::VectorXd raw = clf.predict_raw(X_test);
  const double p = ring_labels(X).mean();
  double loss = 0.0, base_loss = 0.0;
  int correct = 0;
  for (Eigen::Index i = 0; i < 200; ++i) {
    const double q = test_support::sigmoid(raw(i));
    correct += (q > 0.5) == (labels(i) > 0.5);
    loss -= labels(i) > 0.5 ? std::log(q) : std::log(1.0 - q);
    // The reference loss predicts the training share of class 1 for each row, and the accuracy
    // below has to beat the majority share by 0.2. Guessing the commoner class would pass neither
    // bound.
    base_loss -= labels(i) > 0.5 ? std::log(p) : std::log(1.0 - p);
  }
  EXPECT_LT(loss, 0.75 * base_loss) << loss << " vs " << base_loss;
  EXPECT_GT(correct / 200.0, std::max(p, 1.0 - p) + 0.2) << correct;
}

TEST(BoostingLoopErrors, BadInputLeavesTheModel) {
  const Eigen::MatrixXd X = random_rows(40, 2, 17);
  const Eigen::VectorXd y = smooth_target(X);
  TarnelRegressor model(small_config());
  model.fit_boosting(X, y);
  const Eigen::VectorXd before = model.predict_raw(X);

  expect_throw_msg<std::invalid_argument>([&] { model.fit_boosting(X, y.head(39)); },
                                          "fit_boosting: X has 40 rows, y has 39 entries");
  expect_throw_msg<std::invalid_argument>([&] { model.fit_boosting(Eigen::MatrixXd(0, 2), Eigen::VectorXd(0)); },
                                          "fit_boosting: X has no rows (0 x 2)");
  // A depth of 29 is already refused, as is a negative one. The config is edited on the fitted
  // model itself, so each bad value is put back before the next check.
  for (int depth : {-1, 29, 40}) {
    model.cfg.max_depth = depth;
    EXPECT_THROW(model.fit_boosting(X, y), std::invalid_argument) << depth;
  }
  model.cfg.max_depth = 3;
  EXPECT_EQ(model.predict_raw(X), before);
  EXPECT_EQ(model.n_train(), 40);

  // Configuration and values are checked before anything changes.
  model.cfg.n_rounds = -1;
  expect_throw_msg<std::length_error>([&] { model.fit_boosting(X, y); }, "fit_boosting: n_rounds is -1, must be >= 0");
  model.cfg.n_rounds = 6;
  model.cfg.learning_rate = std::numeric_limits<double>::quiet_NaN();
  expect_throw_msg<std::invalid_argument>([&] { model.fit_boosting(X, y); },
                                          "fit_boosting: learning_rate is nan, must be finite");
  model.cfg.learning_rate = 0.2;
  Eigen::MatrixXd X_inf = X;
  // The two infinities tell the scan order: going row by row meets (7, 1) first, going column by
  // column would report (9, 0). The message must name the former.
  X_inf(7, 1) = -std::numeric_limits<double>::infinity();
  X_inf(9, 0) = std::numeric_limits<double>::infinity();
  expect_throw_msg<std::invalid_argument>([&] { model.fit_boosting(X_inf, y); },
                                          "Input X contains infinity at row 7, column 1 (-inf)");
  Eigen::VectorXd y_nan = y;
  y_nan(3) = std::numeric_limits<double>::quiet_NaN();
  expect_throw_msg<std::invalid_argument>([&] { model.fit_boosting(X, y_nan); },
                                          "Input y contains a non-finite value at row 3 (nan)");
  EXPECT_EQ(model.predict_raw(X), before);
  EXPECT_TRUE(model.is_fitted());

  model.cfg.n_rounds = 6;
  model.cfg.n_bins = 1;
  expect_throw_msg<std::invalid_argument>([&] { model.fit_boosting(X, y); }, "n_bins must be >= 2");
  model.cfg.n_bins = 64;
  model.cfg.reduce_method = "bad";
  expect_throw_msg<std::invalid_argument>([&] { model.fit_boosting(X, y); }, "Unknown reduction method: bad");
}

// A stop check that throws ends the fit at the round it is called before.
TEST(BoostingLoop, StopCheckEndsTheFitBetweenRounds) {
  const Eigen::MatrixXd X = random_rows(80, 3, 2);
  const Eigen::VectorXd y = smooth_target(X);
  struct Stop {};
  for (const bool plain : {true, false}) {
    TarnelConfig cfg = small_config();
    if (plain) cfg.d_geom_threshold = 3;
    TarnelRegressor model(cfg);
    int calls = 0;
    // The check runs once before each round, so the fourth call comes before round 3 and three
    // trees exist by then. Stop does not derive from std::exception, so it has to pass through the
    // fit unchanged whatever its type.
    EXPECT_THROW(model.fit_boosting(X, y, [&] {
      if (++calls == 4) throw Stop{};
    }), Stop);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(model.trees.size(), 3u);
  }
}

// A first step whose result is not finite has no earlier training set to fall back on: the block is used.
TEST(BoostingLoop, NonFiniteFirstStepTrainsOnTheBlock) {
  const Eigen::MatrixXd X = random_rows(60, 3, 4);
  Eigen::VectorXd target = smooth_target(X);
  target(5) = std::numeric_limits<double>::infinity();
  TarnelRegressor model(small_config());
  Handle h;
  // The step is called directly because fit_boosting refuses a non-finite y before it gets this
  // far. The fallback returns the block unchanged, infinity included, with indices 0 to 59 and no
  // synthetic rows, and still leaves a fitted partitioner in the handle.
  const ResampleResult R = tarnel::first_resample(model, X, target, h);
  EXPECT_EQ(R.X, X);
  EXPECT_EQ(R.y, target);
  EXPECT_EQ(R.n_expanded, 0);
  EXPECT_EQ(R.indices, Eigen::VectorXi::LinSpaced(60, 0, 59));
  EXPECT_EQ(model.n_init_reduced(), 60);
  ASSERT_TRUE(h && h->fitted);

  // Missing cells in the kept rows are data, not a failed step.
  Eigen::MatrixXd X_missing = X;
  X_missing(3, 1) = std::numeric_limits<double>::quiet_NaN();
  Handle h2;
  const ResampleResult R2 = tarnel::first_resample(model, X_missing, smooth_target(X), h2);
  EXPECT_TRUE(tarnel::finite_result(R2));
  // The fallback reports no expanded rows, so a positive count shows that the resampled result was
  // kept.
  EXPECT_GT(R2.n_expanded, 0);
}

}  // namespace
