#include "boosting/tarnel_classifier.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "tests/cpp/test_support.hpp"

namespace {

using tarnel::TarnelClassifier;
using tarnel::TarnelConfig;
using test_support::expect_throw_msg;
using test_support::kNaN;

// A fitted model without trees: every row's raw score is base.
TarnelClassifier constant_model(double base) {
  TarnelClassifier model{TarnelConfig{}};
  model.base_score = base;
  model.feature_indices = {0, 1};
  model.fitted = true;
  return model;
}

// Probabilities and labels at the edges of the logistic: exact values, the tie, NaN.
TEST(ClassifierPredictions, LabelsAndProbabilitiesFromTheRawScore) {
  struct Case {
    double score;
    int label;
    double p0;  // NaN: NaN expected
    double p1;
  };
  const Case cases[] = {
      {0.0, 1, 0.5, 0.5},      // the tie goes to class 1
      {-1e-300, 1, 0.5, 0.5},  // the label follows the probability, not the sign of the score
      {kNaN, 0, kNaN, kNaN},   // a NaN probability fails the comparison
      {-1000.0, 0, 1.0, 0.0},  // exp(1000) overflows: p is exactly 0
      {1000.0, 1, 0.0, 1.0},
  };
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(3, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE("score " + std::to_string(c.score));
    const TarnelClassifier model = constant_model(c.score);
    const Eigen::VectorXi labels = model.predict_binary(X);
    const Eigen::MatrixXd proba = model.predict_proba_binary(X);
    ASSERT_EQ(labels.size(), 3);
    ASSERT_EQ(proba.rows(), 3);
    ASSERT_EQ(proba.cols(), 2);
    for (Eigen::Index i = 0; i < 3; ++i) {
      EXPECT_EQ(labels(i), c.label);
      if (std::isnan(c.p0)) {
        EXPECT_TRUE(std::isnan(proba(i, 0)) && std::isnan(proba(i, 1))) << proba.row(i);
      } else {
        EXPECT_EQ(proba(i, 0), c.p0);
        EXPECT_EQ(proba(i, 1), c.p1);
      }
    }
  }
}

// On a fitted model, row by row: the labels are the probabilities rounded at 0.5, the probabilities
// those of the raw scores.
TEST(ClassifierPredictions, FollowTheRawScoresOfAFit) {
  const Eigen::MatrixXd X = test_support::normal_rows<std::mt19937_64>(80, 3, 21);
  Eigen::VectorXd y(80);
  for (Eigen::Index i = 0; i < 80; ++i) y(i) = X(i, 0) + 0.5 * X(i, 1) > 0.0 ? 1.0 : 0.0;
  TarnelConfig cfg;
  cfg.n_rounds = 8;
  cfg.refit_interval = 4;
  cfg.min_train_samples = 200;
  TarnelClassifier model(cfg);
  model.fit_boosting(X, y);
  const Eigen::VectorXd raw = model.predict_raw(X);
  const Eigen::VectorXi labels = model.predict_binary(X);
  const Eigen::MatrixXd proba = model.predict_proba_binary(X);
  int ones = 0;
  for (Eigen::Index i = 0; i < 80; ++i) {
    const double p = test_support::sigmoid(raw(i));
    EXPECT_EQ(proba(i, 1), p) << "row " << i;
    EXPECT_EQ(proba(i, 0), 1.0 - p) << "row " << i;
    EXPECT_EQ(labels(i), p >= 0.5 ? 1 : 0) << "row " << i;
    ones += labels(i);
  }
  EXPECT_GT(ones, 0);
  EXPECT_LT(ones, 80);
}

TEST(ClassifierPredictions, RefuseWhatTheRawScoresRefuse) {
  const TarnelClassifier unfitted{TarnelConfig{}};
  const Eigen::MatrixXd X = Eigen::MatrixXd::Zero(2, 2);
  expect_throw_msg<std::runtime_error>([&] { unfitted.predict_binary(X); }, "Model not fitted");
  expect_throw_msg<std::runtime_error>([&] { unfitted.predict_proba_binary(X); }, "Model not fitted");
  const TarnelClassifier model = constant_model(0.0);
  const Eigen::MatrixXd wide = Eigen::MatrixXd::Zero(2, 3);
  EXPECT_THROW(model.predict_binary(wide), std::invalid_argument);
  EXPECT_THROW(model.predict_proba_binary(wide), std::invalid_argument);
}

}  // namespace
