/*
 * Tests the one-tree-per-class-per-round classifier from bad input through training to prediction.
 * Most tests fit small blobs and compare the outcome with values worked out independently: sigmoid
 * gradients for training, a softmax for probabilities, or a replay of the re-sampling step with
 * the same configuration. Depth-0 trees serve as probes, since their single leaf exposes the mean
 * gradient. Prediction tests skip training and set scores and trees by hand. Throughout, scores
 * stored during training must equal those recomputed from the stored trees.
 */
#include "boosting/tarnel_multiclass_classifier.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "partitioning/kolp.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using tarnel::BoostedTree;
using tarnel::TarnelConfig;
using tarnel::TarnelMulticlassClassifier;
using test_support::expect_throw_msg;
using test_support::sigmoid;

// Three Gaussian blobs in 2-D; labels cycle 0, 1, 2 so every class is present in any prefix.
struct Blobs {
  MatrixXd X;
  MatrixXd Y;
  VectorXi labels;
};

// Row i belongs to class i % 3 and scatters around (-2, 0), (2, 0) or (0, 2.5) with deviation 0.7.
// X, the one-hot Y and labels describe the same rows in the same order.
Blobs blobs(int n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> noise(0.0, 0.7);
  const double cx[] = {-2.0, 2.0, 0.0};
  const double cy[] = {0.0, 0.0, 2.5};
  // Y has to start at zero because the loop writes only the one entry of each row's own class.
  Blobs b{MatrixXd(n, 2), MatrixXd::Zero(n, 3), VectorXi(n)};
  for (int i = 0; i < n; ++i) {
    const int c = i % 3;
    b.X(i, 0) = cx[c] + noise(gen);
    b.X(i, 1) = cy[c] + noise(gen);
    b.Y(i, c) = 1.0;
    b.labels(i) = c;
  }
  return b;
}

// Small, fast fits: no synthetic rows unless a test asks for them.
TarnelConfig small_config() {
  TarnelConfig c;
  c.n_rounds = 3;
  // With 0 the rows sampled at the start serve all rounds; the seed replay below depends on that.
  c.refit_interval = 0;
  c.auto_expand = false;
  c.n_bins = 16;
  return c;
}

// Softmax written straight from its definition. Where long double is wider than double, exp(1000)
// stays finite here although it would overflow a double.
double softmax_oracle(const std::vector<double>& raw, std::size_t k) {
  long double s = 0.0L;
  for (double v : raw) s += std::exp(static_cast<long double>(v));
  return static_cast<double>(std::exp(static_cast<long double>(raw[k])) / s);
}

// Each class is treated as its own yes/no problem. With F = 0 and w = 2, a target of 1 gives 2 *
// 0.5 = 1, while a target of 0 gives -0.5 unweighted; a target of exactly 0.5 is not weighted
// either.
double class_gradient_oracle(double y, double F, double w) {
  const double g = y - sigmoid(F);
  return (w != 1.0 && y > 0.5) ? w * g : g;
}

// A fitted model holding hand-set starting scores and no trees.
TarnelMulticlassClassifier model_with_scores(const std::vector<double>& base) {
  TarnelMulticlassClassifier m{TarnelConfig{}};
  m.fitted = true;
  m.n_classes_ = static_cast<int>(base.size());
  m.class_base_scores = Eigen::Map<const VectorXd>(base.data(), static_cast<Eigen::Index>(base.size()));
  m.class_trees.resize(base.size());
  // One feature means that queries to this model must have exactly one column.
  m.feature_indices = {0};
  return m;
}

TEST(MulticlassNewModel, IsUnfitted) {
  const TarnelMulticlassClassifier m{TarnelConfig{}};
  const MatrixXd X = MatrixXd::Zero(2, 2);
  expect_throw_msg<std::runtime_error>([&] { m.predict_raw_multi(X); }, "Model not fitted");
  expect_throw_msg<std::runtime_error>([&] { m.predict_proba_multi(X); }, "Model not fitted");
  expect_throw_msg<std::runtime_error>([&] { m.predict_multi(X); }, "Model not fitted");
  EXPECT_TRUE(m.feature_importances_multi().empty());
  EXPECT_EQ(m.n_classes(), 0);
  // The single-output calls answer with 0.0 and an empty vector instead of throwing; this model's
  // starting scores live per class in class_base_scores.
  EXPECT_EQ(m.initial_prediction(VectorXd::Ones(3)), 0.0);
  EXPECT_EQ(m.compute_gradients(VectorXd::Ones(3), VectorXd::Ones(3)).size(), 0);
}

TEST(MulticlassBadInput, RejectedBeforeAnythingChanges) {
  const Blobs b = blobs(30, 1);
  TarnelMulticlassClassifier m{small_config()};
  m.fit(b.X, b.Y, VectorXd::Ones((b.Y).cols()));
  // Kept to show that the refused fits below leave the scores of the earlier good fit untouched.
  const MatrixXd before = m.train_predictions_multi;

  // The three refusals are for no classes, for 29 target rows against 30 data rows, and for no
  // rows at all.
  EXPECT_THROW(m.fit(b.X, MatrixXd(30, 0), VectorXd()), std::invalid_argument);
  EXPECT_THROW(m.fit(b.X, b.Y.topRows(29), VectorXd::Ones((b.Y.topRows(29)).cols())), std::invalid_argument);
  EXPECT_THROW(m.fit(MatrixXd(0, 2), MatrixXd(0, 3), VectorXd::Ones(3)), std::invalid_argument);
  // The depth is changed on a copy, so m keeps a valid configuration and remains the model whose
  // state is checked afterwards.
  TarnelMulticlassClassifier deep = m;
  deep.cfg.max_depth = 40;
  EXPECT_THROW(deep.fit(b.X, b.Y, VectorXd::Ones((b.Y).cols())), std::invalid_argument);
  EXPECT_EQ(m.n_classes(), 3);
  EXPECT_EQ(m.class_trees.size(), 3u);
  EXPECT_EQ(m.train_predictions_multi, before);

  TarnelMulticlassClassifier fresh{small_config()};
  expect_throw_msg<std::invalid_argument>([&] { fresh.fit(b.X.topRows(1), b.Y.topRows(1), VectorXd::Ones((b.Y.topRows(1)).cols())); },
                                          "Need at least 2 samples");
  expect_throw_msg<std::invalid_argument>([&] { fresh.fit(MatrixXd(30, 0), b.Y, VectorXd::Ones((b.Y).cols())); },
                                          "Need at least 1 feature");
  // A refused first fit must not leave the model looking usable.
  EXPECT_FALSE(fresh.is_fitted());

  // The model was fitted on two columns, so both one and three are refused, and each prediction
  // method has to make that check.
  EXPECT_THROW(m.predict_raw_multi(MatrixXd::Zero(4, 1)), std::invalid_argument);
  EXPECT_THROW(m.predict_proba_multi(MatrixXd::Zero(4, 3)), std::invalid_argument);
  EXPECT_THROW(m.predict_multi(MatrixXd::Zero(4, 3)), std::invalid_argument);
}

TEST(MulticlassBadInput, FitFailedPartWayReadsNothingOutside) {
  const Blobs b = blobs(30, 2);
  TarnelMulticlassClassifier m{small_config()};
  m.fit(b.X, b.Y, VectorXd::Ones((b.Y).cols()));
  // The binner rejects n_bins 1 after the class count became 2 but before the starting scores.
  m.cfg.n_bins = 1;
  EXPECT_THROW(m.fit(b.X, b.Y.leftCols(2), VectorXd::Ones((b.Y.leftCols(2)).cols())), std::invalid_argument);
  // The flag is still set from the first fit, so it alone cannot protect prediction: the model now
  // claims 2 classes but holds 3 starting scores. The prediction calls must notice the mismatch
  // and throw.
  EXPECT_TRUE(m.is_fitted());
  EXPECT_EQ(m.n_classes(), 2);
  EXPECT_EQ(m.class_base_scores.size(), 3);
  EXPECT_THROW(m.predict_raw_multi(b.X), std::runtime_error);
  EXPECT_THROW(m.predict_multi(b.X), std::runtime_error);
  // The 2 here is the number of feature columns, not the new class count.
  EXPECT_EQ(m.feature_importances_multi().size(), 2u);

  m.cfg.n_bins = 16;
  m.cfg.n_rounds = -1;
  // A negative round count shows up as std::length_error, unlike the other bad settings, which
  // give std::invalid_argument.
  EXPECT_THROW(m.fit(b.X, b.Y, VectorXd::Ones((b.Y).cols())), std::length_error);
  m.cfg.n_rounds = 2;
  // After two failed fits a valid one must rebuild the whole state, with three classes again and
  // scores that match its trees.
  m.fit(b.X, b.Y, VectorXd::Ones((b.Y).cols()));
  EXPECT_EQ(m.predict_raw_multi(b.X), m.train_predictions_multi);
}

TEST(MulticlassClassWeights, WrongLengthIsRejected) {
  const Blobs b = blobs(30, 3);
  // One entry too few and one too many for three classes, so a check for only one direction would
  // not pass.
  const std::vector<VectorXd> wrong = {VectorXd::Constant(2, 5.0), VectorXd::Constant(4, 5.0)};
  for (const VectorXd& w : wrong) {
    SCOPED_TRACE(w.size());
    TarnelMulticlassClassifier m{small_config()};
    m.cfg.n_rounds = 0;
    expect_throw_msg<std::invalid_argument>(
        [&] { m.fit(b.X, b.Y, w); },
        "fit: class_weights has " + std::to_string(w.size()) + " entries, Y has 3 columns");
    // The count is still 0, so the weights are checked before the class count is stored.
    EXPECT_EQ(m.n_classes(), 0);
  }
  TarnelMulticlassClassifier m{small_config()};
  m.cfg.n_rounds = 0;
  const VectorXd w = (VectorXd(3) << 1.0, 2.0, 0.5).finished();
  m.fit(b.X, b.Y, w);
  EXPECT_EQ(m.class_weights, w);
  // No weights at all: every class weighs 1.
  m.fit(b.X, b.Y, VectorXd());
  EXPECT_EQ(m.class_weights, VectorXd::Ones(3));
}

// A depth-0 tree is one leaf holding the mean gradient of all training rows, so round 0's tree of
// each class shows the weighted gradients directly.
TEST(MulticlassClassWeights, WeightPositiveTargetsOnly) {
  const int n = 40;
  MatrixXd X(n, 2);
  MatrixXd Y = MatrixXd::Zero(n, 3);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = std::sin(1.3 * i);
    X(i, 1) = std::cos(0.7 * i);
    if (i < 8) Y(i, 1) = 1.0;                 // 8 positives of class 1,
    else if (i < 12) Y(i, 1) = 0.5;           // 4 targets of exactly 0.5: frequency 10 / 40
    if (i % 4 == 0) Y(i, 2) = 1.0;            // class 2: 10 positives of 40
    // The columns are independent of each other: row 0 is positive for classes 1 and 2 at once.
    // Class 0 gets 20 positives of 40, so it starts at score 0 with sigma 0.5.
    Y(i, 0) = i % 2;
  }
  TarnelConfig c = small_config();
  c.n_rounds = 1;
  c.max_depth = 0;
  c.reduce_ratio = 1.0;  // keep every row
  TarnelMulticlassClassifier m{c};
  m.fit(X, Y, (VectorXd(3) << 7.0, 2.0, 3.0).finished());
  // The expected means below divide by all 40 rows, so they hold only if the reduction dropped
  // none.
  ASSERT_EQ(m.n_init_reduced(), n);
  // Class 1 starts at ln(1/3), sigma 0.25: positives 2 * 0.75 = 1.5, halves 0.25, zeros -0.25.
  EXPECT_NEAR(m.class_base_scores(1), std::log(1.0 / 3.0), 1e-12);
  // The means come to (70 - 10) / 40 = 1.5 for class 0, (12 + 1 - 7) / 40 = 0.15 for class 1 and
  // (22.5 - 7.5) / 40 = 0.375 for class 2. Weighting the negatives or the halves as well would
  // change them.
  const double expected[] = {(20 * 7.0 * 0.5 - 20 * 0.5) / n, (8 * 1.5 + 4 * 0.25 - 28 * 0.25) / n,
                             (10 * 3.0 * 0.75 - 30 * 0.25) / n};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(m.class_trees[k].size(), 1u);
    const VectorXd leaf = m.class_trees[k][0].tree.predict(X);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(leaf(i), expected[k], 1e-12);
  }
}

// A class with frequency 0 or 1 would start at minus or plus infinity, so the frequency is held
// between 1e-7 and 1 - 1e-7 before the logarithm is taken.
TEST(MulticlassStartingScores, AbsentAndUniversalClassesAreClamped) {
  const Blobs b = blobs(30, 4);
  MatrixXd Y(30, 3);
  Y.col(0).setOnes();
  Y.col(1).setZero();
  Y.col(2) = b.Y.col(0);
  TarnelMulticlassClassifier m{small_config()};
  m.cfg.n_rounds = 0;
  m.fit(b.X, Y, VectorXd::Ones((Y).cols()));
  const double top = std::log(0.9999999 / (1.0 - 0.9999999));
  EXPECT_DOUBLE_EQ(m.class_base_scores(0), top);
  EXPECT_NEAR(m.class_base_scores(0), 16.1, 0.05);
  EXPECT_DOUBLE_EQ(m.class_base_scores(1), std::log(1e-7 / (1.0 - 1e-7)));
  EXPECT_NEAR(m.class_base_scores(1), -16.1, 0.05);
  // Column 2 copies a blob class with 10 of 30 rows, and (1/3) / (2/3) = 0.5; frequencies inside
  // the limits are not altered.
  EXPECT_DOUBLE_EQ(m.class_base_scores(2), std::log(0.5));  // frequency 1/3
}

// Replays the training rounds from an identical re-sampling step: class k of round r must be the
// tree grown with seed random_state + k + K * r on that class's gradients.
class MulticlassSeeds : public ::testing::TestWithParam<int> {};

TEST_P(MulticlassSeeds, TreeSeedsFollowClassAndRound) {
  const Blobs b = blobs(45, 5);
  TarnelConfig c = small_config();
  c.random_state = GetParam();
  c.n_rounds = 3;
  TarnelMulticlassClassifier m{c};
  const VectorXd w = (VectorXd(3) << 1.0, 2.0, 1.0).finished();
  m.fit(b.X, b.Y, w);

  TarnelMulticlassClassifier replay{c};
  std::shared_ptr<kolp::KOLP> part;
  // The same configuration, rows and round number make this draw the same training rows that m
  // used.
  const tarnel::ResampleResult R = replay.do_resample(b.X, b.Y.col(0), 0, part);
  // Without synthetic rows each sampled row has one source row, which is what lets the next loop
  // look its targets up by index.
  ASSERT_EQ(R.n_expanded, 0);
  MatrixXd Y_train(R.indices.size(), 3);
  for (Eigen::Index j = 0; j < R.indices.size(); ++j) Y_train.row(j) = b.Y.row(R.indices(j));
  // The codes come from m's own fitted binner, so the replayed trees see the same bin edges as the
  // stored ones.
  const kolp::BinCodes codes = m.binner.transform(R.X);
  MatrixXd F(R.X.rows(), 3);
  for (int k = 0; k < 3; ++k) F.col(k).setConstant(m.class_base_scores(k));

  bool some_seed_matters = false;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(::testing::Message() << "round " << r << " class " << k);
      VectorXd g(R.X.rows());
      for (Eigen::Index j = 0; j < g.size(); ++j) g(j) = class_gradient_oracle(Y_train(j, k), F(j, k), w(k));
      // The sum is formed in unsigned arithmetic, where overflow is defined. From INT_MAX - 1 the
      // first round's seeds are 2147483646, 2147483647 and then -2147483648.
      const std::int32_t seed = static_cast<std::int32_t>(static_cast<std::uint32_t>(GetParam()) + k + 3u * r);
      const VectorXd expected = m.grow_tree(R.X, codes, g, seed).predict(R.X);
      const BoostedTree& stored = m.class_trees[k][static_cast<std::size_t>(r)];
      EXPECT_EQ(stored.tree.predict(R.X), expected);
      EXPECT_EQ(stored.weight, c.learning_rate);
      EXPECT_EQ(stored.feature_indices, (std::vector<int>{0, 1}));
      // A neighbouring seed should change at least one tree; otherwise the equality above would
      // hold whatever seed training had used.
      const std::int32_t other = static_cast<std::int32_t>(static_cast<std::uint32_t>(seed) + 1u);
      if (m.grow_tree(R.X, codes, g, other).predict(R.X) != expected) some_seed_matters = true;
      // Only column k changes, and the gradients of class k read only that column, so the classes
      // do not influence each other within a round. The trees are compared exactly, so the scores
      // must be updated with the same arithmetic as in training.
      for (Eigen::Index j = 0; j < F.rows(); ++j) F(j, k) = F(j, k) + c.learning_rate * expected(j);
    }
  }
  EXPECT_TRUE(some_seed_matters);
}

// 42: seeds 42, 43, 44 / 45, 46, 47 / 48, 49, 50; INT_MAX - 1 wraps into the negative range.
INSTANTIATE_TEST_SUITE_P(RandomStates, MulticlassSeeds, ::testing::Values(42, INT_MAX - 1));

// Depth-0 trees hold the mean gradient of the training rows. With one-hot Y a synthetic row's K
// targets, and at a refit its K gradients, are shares of the same neighbours, so the per-class
// means must add up like those of the real rows.
TEST(MulticlassFit, SyntheticRowsShareEachClassAmongNeighbours) {
  const Blobs b = blobs(60, 13);
  TarnelConfig c = small_config();
  c.n_rounds = 2;
  c.refit_interval = 1;
  c.max_depth = 0;
  c.auto_expand = true;
  c.min_train_samples = 300;
  c.noise_guard = false;
  TarnelMulticlassClassifier m{c};
  m.fit(b.X, b.Y, VectorXd::Ones((b.Y).cols()));

  TarnelMulticlassClassifier replay{c};
  std::shared_ptr<kolp::KOLP> part;
  // Guards the premise: if no synthetic rows were made, the sums below would hold trivially.
  ASSERT_GT(replay.do_resample(b.X, b.Y.col(0), 0, part).n_expanded, 0);

  // The tree is a single leaf, so any query row returns its value and row 0 is enough.
  const auto leaf = [&](int k, int r) { return m.class_trees[k][static_cast<std::size_t>(r)].tree.predict(b.X)(0); };
  double targets = 0.0;
  double refit_sum = 0.0;
  double block_gradient_sum = 1.0;  // every row's gradients add up to 1 - sum of sigma(F_k)
  for (int k = 0; k < 3; ++k) {
    // With weight 1 the first leaf is the mean target minus sigma of the starting score, so adding
    // sigma back recovers the mean target. It must lie between 0 and 1 because it is an average of
    // one-hot shares.
    const double t = leaf(k, 0) + sigmoid(m.class_base_scores(k));
    EXPECT_GE(t, 0.0);
    EXPECT_LE(t, 1.0);
    targets += t;
    refit_sum += leaf(k, 1);
    // Round 0 moved every row's score for class k by the same amount, so one sigma per class
    // describes all rows when the refit at round 1 takes place.
    block_gradient_sum -= sigmoid(m.class_base_scores(k) + c.learning_rate * leaf(k, 0));
  }
  EXPECT_NEAR(targets, 1.0, 1e-9);
  EXPECT_NEAR(refit_sum, block_gradient_sum, 1e-9);
}

TEST(MulticlassFit, OneClass) {
  const Blobs b = blobs(30, 6);
  TarnelMulticlassClassifier m{small_config()};
  m.fit(b.X, b.Y.leftCols(1), VectorXd::Ones((b.Y.leftCols(1)).cols()));
  EXPECT_EQ(m.n_classes(), 1);
  EXPECT_EQ(m.class_trees[0].size(), 3u);
  // Softmax over a single score is exactly 1 whatever the score, so equality is tested without a
  // tolerance.
  EXPECT_EQ(m.predict_proba_multi(b.X), MatrixXd::Ones(30, 1));
  EXPECT_EQ(m.predict_multi(b.X), VectorXi::Zero(30));
}

TEST(MulticlassFit, NoRounds) {
  const Blobs b = blobs(30, 7);
  TarnelMulticlassClassifier m{small_config()};
  m.cfg.n_rounds = 0;
  m.fit(b.X, b.Y, VectorXd::Ones((b.Y).cols()));
  ASSERT_TRUE(m.is_fitted());
  ASSERT_EQ(m.class_trees.size(), 3u);
  for (const auto& list : m.class_trees) EXPECT_TRUE(list.empty());
  ASSERT_EQ(m.train_predictions_multi.rows(), 30);
  // With no trees each row keeps the starting scores of the classes.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(m.train_predictions_multi.row(i), m.class_base_scores.transpose());
  EXPECT_EQ(m.predict_raw_multi(b.X), m.train_predictions_multi);
  const MatrixXd P = m.predict_proba_multi(b.X.topRows(1));
  const std::vector<double> base(m.class_base_scores.data(), m.class_base_scores.data() + 3);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(P(0, k), softmax_oracle(base, k), 1e-15);
  EXPECT_EQ(m.feature_importances_multi(), std::vector<double>(2, 0.0));
  // The re-sampling step still ran and its partitioner is kept.
  ASSERT_TRUE(m.geometry);
  EXPECT_EQ(m.to_z(b.X).rows(), 30);
  EXPECT_EQ(m.X_z.rows(), 30);
  // The members for a single output stay at their initial values; a multiclass fit stores its
  // results in the per-class ones.
  EXPECT_EQ(m.base_score, 0.0);
  EXPECT_TRUE(m.trees.empty());
  EXPECT_EQ(m.train_predictions.size(), 0);
}

// With synthetic rows, refits and held-out rows: scores kept in training equal those recomputed from
// the stored trees, and the classes are learned.
TEST(MulticlassFit, LearnsThreeClassesAndKeepsConsistentScores) {
  const Blobs train = blobs(150, 8);
  const Blobs test = blobs(150, 9);
  TarnelConfig c;
  c.n_rounds = 25;
  c.refit_interval = 10;
  c.n_bins = 32;
  c.min_train_samples = 400;
  TarnelMulticlassClassifier m{c};
  m.fit(train.X, train.Y, VectorXd::Ones((train.Y).cols()));
  EXPECT_EQ(m.n_train(), 150);
  EXPECT_GT(m.n_init_reduced(), 0);
  for (const auto& list : m.class_trees) EXPECT_EQ(list.size(), 25u);
  // Exact equality ties the two ways of scoring together: additions during training and a later
  // walk over the stored trees must round alike, across refits too.
  EXPECT_EQ(m.predict_raw_multi(train.X), m.train_predictions_multi);

  const VectorXi labels = m.predict_multi(test.X);
  int correct = 0;
  for (int i = 0; i < 150; ++i) correct += labels(i) == test.labels(i);
  // More than 80 percent of the 150 unseen rows; with three equal classes, guessing would get
  // about 50.
  EXPECT_GT(correct, 120);

  const MatrixXd P = m.predict_proba_multi(test.X);
  for (int i = 0; i < 150; ++i) EXPECT_NEAR(P.row(i).sum(), 1.0, 1e-12);
  const std::vector<double> imp = m.feature_importances_multi();
  ASSERT_EQ(imp.size(), 2u);
  EXPECT_NEAR(imp[0] + imp[1], 1.0, 1e-12);
}

TEST(MulticlassFit, BlockModeKeepsTheFinalBlocksScores) {
  const Blobs b = blobs(60, 10);
  TarnelConfig c = small_config();
  c.sample_block_n = 20;
  c.refit_interval = 2;
  c.n_rounds = 7;  // block changes at rounds 2, 4, 6: blocks 1, 2, then block 0 of epoch 1
  TarnelMulticlassClassifier m{c};
  m.fit(b.X, b.Y, VectorXd::Ones((b.Y).cols()));
  ASSERT_EQ(m.train_predictions_multi.rows(), 20);
  ASSERT_EQ(m.train_predictions_multi.cols(), 3);
  // Three blocks of 20 cover the 60 rows. Rounds 0 to 5 use blocks 0, 1 and 2 for two rounds each,
  // so round 6 opens a new epoch, and the last block is the first 20 entries of that epoch's
  // order.
  const std::vector<int> order = test_support::block_order(60, 43);
  MatrixXd block(20, 2);
  for (int r = 0; r < 20; ++r) block.row(r) = b.X.row(order[static_cast<std::size_t>(r)]);
  EXPECT_EQ(m.predict_raw_multi(block), m.train_predictions_multi);
  // The count covers all rows given to fit, not just the block whose scores are kept.
  EXPECT_EQ(m.n_train(), 60);
}

TEST(MulticlassFit, ConvergenceStopsAtTheThirdRefit) {
  const Blobs b = blobs(45, 11);
  TarnelConfig c = small_config();
  c.n_rounds = 10;
  c.refit_interval = 1;
  c.convergence_tol = 10.0;  // any ratio of at most 1 stops once three means are recorded
  TarnelMulticlassClassifier m{c};
  m.fit(b.X, b.Y, VectorXd::Ones((b.Y).cols()));
  // Refits happen at rounds 1, 2 and 3. The third recorded mean ends the fit before round 3 grows
  // its trees, so each class keeps the three from rounds 0 to 2.
  EXPECT_EQ(m.convergence_round(), 3);
  EXPECT_EQ(m.refit_history.size(), 3u);
  for (const auto& list : m.class_trees) EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(m.predict_raw_multi(b.X), m.train_predictions_multi);
}

TEST(MulticlassFit, MoveEmptiesTheSourceAndCopyKeepsPredictions) {
  const Blobs b = blobs(30, 12);
  TarnelMulticlassClassifier m{small_config()};
  m.fit(b.X, b.Y, VectorXd::Ones((b.Y).cols()));
  const MatrixXd raw = m.predict_raw_multi(b.X);
  const TarnelMulticlassClassifier copy = m;
  // A copy shares the fitted partitioner by pointer, while it has its own trees and scores.
  EXPECT_EQ(copy.geometry, m.geometry);
  const TarnelMulticlassClassifier moved = std::move(m);
  EXPECT_EQ(moved.predict_raw_multi(b.X), raw);
  EXPECT_EQ(copy.predict_raw_multi(b.X), raw);
  EXPECT_TRUE(m.class_trees.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(m.class_base_scores.size(), 0);
  // The moved-from containers are empty, but the class count is a plain number that a move merely
  // copies, so it remains 3.
  EXPECT_EQ(m.n_classes(), 3);
}

struct SoftmaxCase {
  std::vector<double> raw;
  int label;
};

TEST(MulticlassPredictions, SoftmaxAndFirstLargestLabel) {
  // Scores of 1000 would turn a direct exp into infinity over infinity, so the largest score has
  // to be taken out first or an equivalent used. In {2, 5, 5} the tie goes to the lower index,
  // giving label 1.
  const std::vector<SoftmaxCase> cases = {
      {{1000.0, 0.0}, 0}, {{0.0, 1000.0}, 1}, {{0.0, 0.0, 0.0}, 0}, {{2.0, 5.0, 5.0}, 1}, {{-3.0, 1.0, -700.0, 0.5}, 1},
  };
  for (const SoftmaxCase& c : cases) {
    SCOPED_TRACE(c.raw.size());
    const TarnelMulticlassClassifier m = model_with_scores(c.raw);
    const MatrixXd X = MatrixXd::Zero(2, 1);
    const MatrixXd P = m.predict_proba_multi(X);
    ASSERT_EQ(P.rows(), 2);
    ASSERT_EQ(P.cols(), static_cast<Eigen::Index>(c.raw.size()));
    for (int i = 0; i < 2; ++i)
      for (std::size_t k = 0; k < c.raw.size(); ++k) {
        EXPECT_TRUE(std::isfinite(P(i, k)));
        EXPECT_NEAR(P(i, k), softmax_oracle(c.raw, k), 1e-15);
      }
    EXPECT_EQ(m.predict_multi(X), VectorXi::Constant(2, c.label));
  }
  const MatrixXd P = model_with_scores({1000.0, 0.0}).predict_proba_multi(MatrixXd::Zero(1, 1));
  // exp(-1000) is below the smallest double and becomes 0, so the two probabilities are exactly 1
  // and 0.
  EXPECT_EQ(P(0, 0), 1.0);
  EXPECT_EQ(P(0, 1), 0.0);
}

struct ImportanceCase {
  std::vector<std::vector<double>> per_tree;  // trees dealt to classes 0, 1, 2, 0, ...
  std::vector<double> expected;
};

TEST(MulticlassPredictions, ImportancesSumEveryClassesTrees) {
  // The first case sums to {1.5, 1.5} and is divided by 3. The last divides by 0.2 + 0.6 = 0.8, so
  // the 9.0 must stay out of the total as well as out of the result.
  const std::vector<ImportanceCase> cases = {
      {{{1.0, 0.0}, {0.0, 1.0}, {0.5, 0.5}}, {0.5, 0.5}},
      {{{1e-14, 0.0}, {0.0, 3e-14}}, {0.25, 0.75}},  // a tiny positive total is still divided
      {{{0.0, 0.0}, {0.0, 0.0}}, {0.0, 0.0}},
      {{{0.2, 0.6, 9.0}}, {0.25, 0.75}},  // entries beyond the fit's columns are ignored
  };
  for (const ImportanceCase& c : cases) {
    SCOPED_TRACE(c.per_tree.size());
    TarnelMulticlassClassifier m = model_with_scores({0.0, 0.0, 0.0});
    m.feature_indices = {0, 1};
    for (std::size_t t = 0; t < c.per_tree.size(); ++t) {
      BoostedTree bt;
      bt.tree.feature_importances = c.per_tree[t];
      // Trees go round the classes, so the two-tree cases leave class 2 without any and the sum
      // has to cope with an empty list.
      m.class_trees[t % 3].push_back(bt);
    }
    const std::vector<double> imp = m.feature_importances_multi();
    ASSERT_EQ(imp.size(), 2u);
    for (std::size_t j = 0; j < 2; ++j) EXPECT_DOUBLE_EQ(imp[j], c.expected[j]);
  }
}

}  // namespace
