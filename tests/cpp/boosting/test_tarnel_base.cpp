/*
 * Exercises the state and queries that the single-output models share, mostly on a regressor whose
 * members are filled by hand instead of by a fit. One fixture grows three trees on successive
 * residuals to test scoring, importances and copying. Another attaches only a fitted partitioner,
 * to test the calls that answer from it and its shared ownership. The remaining tests look at a
 * new model and at one holding an unfitted partitioner.
 */
#include "boosting/tarnel_base.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/tarnel_classifier.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/kolp.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using tarnel::BoostedTree;
using tarnel::TarnelConfig;
using tarnel::TarnelRegressor;
using test_support::expect_throw_msg;

Eigen::MatrixXd random_rows(int n, int d, unsigned seed) {
  return test_support::uniform_rows<std::mt19937_64>(n, d, seed);
}

// The values are matched to the fields of KOLPConfig by position, so the order must follow that
// struct. Splits are random here, which is why the fixture passes a different seed for each tree.
kolp::KOLPConfig tree_config(int seed) {
  return kolp::KOLPConfig{8,    3,     2,     16, 1, seed, 0.0f, false, false, "auto", kolp::SplitStrategy::Random,
                          kolp::TargetKind::Pairwise, kolp::GenerationStrategy::Epanechnikov};
}

kolp::KOLPConfig partitioner_config() {
  return kolp::KOLPConfig{50,   20,   10,   16, 1, 42, 0.2f, false, true, "auto", kolp::SplitStrategy::Exhaustive,
                          kolp::TargetKind::Pairwise, kolp::GenerationStrategy::Epanechnikov};
}

// A model holding three hand-grown trees on a small non-linear problem, as a fit would leave it.
class ModelWithTrees : public ::testing::Test {
 protected:
  // Follows the steps of boosting by hand: bin the rows, start from the base score, then fit each
  // tree to the residual y - F and add its weighted predictions to F.
  void SetUp() override {
    X = random_rows(80, 3, 1);
    const Eigen::VectorXd y = (2.0 * X.col(0)).array().sin().matrix() + X.col(1).cwiseAbs();
    model.feature_indices = {0, 1, 2};
    // The binner must be fitted before it can give edges or codes, and its 16 bins have to agree
    // with n_bins in the tree and in tree_config.
    model.binner.fit(X, 16);
    model.bin_edges = model.binner.edges;
    const kolp::BinCodes codes = model.binner.transform(X);
    model.base_score = 0.3;
    Eigen::VectorXd F = Eigen::VectorXd::Constant(80, model.base_score);
    const double weights[] = {0.2, 0.5, 0.1};
    for (int r = 0; r < 3; ++r) {
      kolp::PartitionTree t;
      // The threshold table is put in place before build, so that the tree grows with the same
      // edges that produced its codes.
      t.threshold_table = model.bin_edges;
      t.table_features = model.feature_indices;
      t.n_bins = 16;
      t.table_valid = true;
      const Eigen::VectorXd g = y - F;
      t.build(X, codes, model.feature_indices, {}, g, tree_config(42 + r));
      // A tree with one leaf would predict a constant and make the prediction tests meaningless.
      ASSERT_GT(t.n_leaves, 1);
      F += weights[r] * t.predict(X);
      model.trees.push_back(BoostedTree{t, model.feature_indices, weights[r]});
    }
    model.fitted = true;
  }

  // Adds the first n trees in stored order, one row at a time. The tests compare with exact
  // equality, so the order of the additions matters: another order could round differently.
  Eigen::VectorXd manual_scores(const Eigen::MatrixXd& Xq, std::size_t n) const {
    Eigen::VectorXd out = Eigen::VectorXd::Constant(Xq.rows(), model.base_score);
    for (std::size_t t = 0; t < n; ++t) {
      const Eigen::VectorXd p = model.trees[t].tree.predict(Xq);
      for (Eigen::Index j = 0; j < out.size(); ++j) out(j) = out(j) + model.trees[t].weight * p(j);
    }
    return out;
  }

  Eigen::MatrixXd X;
  TarnelRegressor model{TarnelConfig{}};
};

TEST(NewModel, StartsUnfittedWithInitialState) {
  const TarnelRegressor m{TarnelConfig{}};
  expect_throw_msg<std::runtime_error>([&] { m.predict_raw(Eigen::MatrixXd::Zero(2, 2)); },
                                       "Model not fitted");
  expect_throw_msg<std::runtime_error>([&] { m.to_z(Eigen::MatrixXd::Zero(2, 2)); },
                                       "No geometry state: re-fit the model.");
  expect_throw_msg<std::runtime_error>([&] { m.apply(Eigen::MatrixXd::Zero(2, 2)); },
                                       "No geometry state: re-fit the model.");
  EXPECT_TRUE(m.feature_importances().empty());
  EXPECT_FALSE(m.is_fitted());
  EXPECT_EQ(m.convergence_round(), -1);
  EXPECT_EQ(m.last_noise_modulation(), 1.0);
  EXPECT_EQ(m.init_noise_modulation(), 1.0);
  EXPECT_EQ(m.n_train(), 0);
  EXPECT_EQ(m.n_init_reduced(), 0);
  // The binner reports a bin count even before it has been fitted.
  EXPECT_EQ(m.binner.n_bins, 32);
  EXPECT_EQ(m.base_score, 0.0);
}

TEST(NewModel, KeepsItsOwnConfigurationCopy) {
  TarnelConfig c;
  c.loss = "absolute_error";
  c.n_rounds = 7;
  const tarnel::TarnelClassifier m(c);
  // Changing the caller's object after construction must not reach the model.
  c.loss = "changed";
  EXPECT_EQ(m.cfg.loss, "absolute_error");
  EXPECT_EQ(m.cfg.n_rounds, 7);
}

TEST_F(ModelWithTrees, PredictionsEqualManualAccumulation) {
  const Eigen::MatrixXd Xq = random_rows(30, 3, 2);
  // A count of -1 means all trees and 0 means none, which leaves the base score alone.
  EXPECT_EQ(model.predict_from_trees(Xq, -1), manual_scores(Xq, 3));
  EXPECT_EQ(model.predict_from_trees(Xq, 2), manual_scores(Xq, 2));
  EXPECT_EQ(model.predict_from_trees(Xq, 0), manual_scores(Xq, 0));
  EXPECT_EQ(model.predict_raw(Xq), manual_scores(Xq, 3));
}

TEST_F(ModelWithTrees, NoTreesGiveTheBaseScore) {
  model.trees.clear();
  EXPECT_EQ(model.predict_raw(X), Eigen::VectorXd::Constant(80, 0.3));
}

TEST_F(ModelWithTrees, RejectsWrongColumnsAndTreeCounts) {
  EXPECT_THROW(model.predict_raw(random_rows(4, 2, 3)), std::invalid_argument);
  EXPECT_THROW(model.predict_raw(random_rows(4, 4, 3)), std::invalid_argument);
  EXPECT_THROW(model.predict_from_trees(random_rows(4, 2, 3), -1), std::invalid_argument);
  // The model holds three trees, so asking for four is refused and not cut down to three.
  EXPECT_THROW(model.predict_from_trees(X, 4), std::invalid_argument);
  // The trees are still present, so it is the flag alone that makes the prediction refuse.
  model.fitted = false;
  expect_throw_msg<std::runtime_error>([&] { model.predict_raw(X); }, "Model not fitted");
}

TEST_F(ModelWithTrees, ImportancesSumOverTreesAndNormalise) {
  model.trees[0].tree.feature_importances = {1.0, 0.0, 0.0};
  model.trees[1].tree.feature_importances = {0.0, 1.0, 0.0};
  model.trees[2].tree.feature_importances = {0.5, 0.5, 0.0, 9.0};  // entries beyond d are ignored
  // The sums are {1.5, 1.5, 0} and their total 3; if the 9.0 counted, the total would be 12.
  EXPECT_EQ(model.feature_importances(), (std::vector<double>{0.5, 0.5, 0.0}));
}

TEST_F(ModelWithTrees, ImportancesNotDividedWhenTheTotalIsNotPositive) {
  struct Case {
    double value;
    const char* name;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Three trees of 1e-13 total 3e-13, still under the 1e-12 limit, so the raw sum comes back. A
  // NaN total must not divide either, or the zeros in the other columns would become NaN too.
  for (const Case& c : {Case{0.0, "zero"}, Case{1e-13, "below 1e-12"}, Case{nan, "NaN"}}) {
    SCOPED_TRACE(c.name);
    for (BoostedTree& bt : model.trees) bt.tree.feature_importances = {c.value, 0.0, 0.0};
    const std::vector<double> s = model.feature_importances();
    ASSERT_EQ(s.size(), 3u);
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(s[0]));
    } else {
      EXPECT_EQ(s[0], 3 * c.value);
    }
    EXPECT_EQ(s[1], 0.0);
    EXPECT_EQ(s[2], 0.0);
  }
  // Trees with no importance entries count as zeros, and the result still has one entry per
  // feature.
  for (BoostedTree& bt : model.trees) bt.tree.feature_importances.clear();  // shorter than d
  EXPECT_EQ(model.feature_importances(), (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST_F(ModelWithTrees, CopyIsDeepAndMoveMoves) {
  TarnelRegressor copy = model;
  copy.trees[0].weight = 9.0;
  copy.trees.pop_back();
  EXPECT_EQ(model.trees.size(), 3u);
  // Neither the changed weight nor the removed tree in the copy may show in the original.
  EXPECT_EQ(model.trees[0].weight, 0.2);

  const TarnelRegressor moved(std::move(model));
  EXPECT_EQ(moved.trees.size(), 3u);
  // A move hands the trees over: taking over a fresh fit costs no copy of its trees.
  EXPECT_TRUE(model.trees.empty());  // NOLINT(bugprone-use-after-move)
}

// A model with a fitted partitioner but no trees and fitted left unset, which shows that to_z and
// apply depend only on the geometry.
class ModelWithGeometry : public ::testing::Test {
 protected:
  void SetUp() override {
    X = random_rows(120, 3, 4);
    const Eigen::VectorXd y = X.col(0) + X.col(1).array().square().matrix();
    auto p = std::make_shared<kolp::KOLP>(partitioner_config());
    p->fit(X, y);
    model.geometry = p;
    model.X_z = p->X_z;
    model.partition_ids = p->partition_ids;
  }

  Eigen::MatrixXd X;
  TarnelRegressor model{TarnelConfig{}};
};

TEST_F(ModelWithGeometry, AnswersFromThePartitioner) {
  const Eigen::MatrixXd Xq = random_rows(10, 3, 5);
  EXPECT_EQ(model.to_z(Xq), model.geometry->to_z(Xq));
  EXPECT_EQ(model.apply(Xq), model.geometry->apply(Xq));
  // Sending the training rows through again must reproduce the ids recorded when the partitioner
  // was fitted.
  EXPECT_EQ(model.apply(X), model.partition_ids);
  EXPECT_THROW(model.to_z(random_rows(2, 2, 6)), std::invalid_argument);
  EXPECT_THROW(model.apply(random_rows(2, 4, 6)), std::invalid_argument);
}

TEST_F(ModelWithGeometry, CopiesShareThePartitionerUntilTheLastGoes) {
  const Eigen::MatrixXd Xq = random_rows(10, 3, 7);
  // A weak_ptr observes the partitioner without owning it, so it can tell when the last model lets
  // go.
  std::weak_ptr<kolp::KOLP> watch = model.geometry;
  auto copy = std::make_unique<TarnelRegressor>(model);
  EXPECT_EQ(copy->geometry.get(), model.geometry.get());
  EXPECT_EQ(copy->to_z(Xq), model.to_z(Xq));
  {
    // The moved-to model dies at the closing brace and gives up its share there.
    TarnelRegressor gone = std::move(model);
  }
  // Once the source holds nothing either, the copy is the only owner, and the partitioner must
  // still be alive and answering.
  model.geometry.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(copy->apply(Xq), watch.lock()->apply(Xq));
  copy.reset();
  EXPECT_TRUE(watch.expired());
}

// A pointer that is set is not enough: a partitioner that was never fitted must give the same
// error as having none.
TEST(Geometry, UnfittedPartitionerCountsAsNone) {
  TarnelRegressor m{TarnelConfig{}};
  m.geometry = std::make_shared<kolp::KOLP>(partitioner_config());
  expect_throw_msg<std::runtime_error>([&] { m.to_z(Eigen::MatrixXd::Zero(2, 3)); },
                                       "No geometry state: re-fit the model.");
  expect_throw_msg<std::runtime_error>([&] { m.apply(Eigen::MatrixXd::Zero(2, 3)); },
                                       "No geometry state: re-fit the model.");
}

}  // namespace
