/*
 * Checks the adapters that present single-output and multiclass models to training through one set
 * of calls: initial scores, gradients of one output or of a whole block, the target used for
 * re-sampling, and targets rebuilt from gradients. Results are compared exactly with the model's
 * own methods or the scalar loss functions.
 */
#include "boosting/training/objectives.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "boosting/training/loss_functions.hpp"
#include "boosting/tarnel_multiclass_classifier.hpp"
#include "boosting/tarnel_regressor.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

TEST(SingleOutputObjective, FollowsTheModelsLoss) {
  tarnel::TarnelConfig c;
  c.loss = "absolute_error";
  tarnel::TarnelRegressor model(c);
  const tarnel::SingleOutputObjective objective(model);
  const VectorXd y = (VectorXd(4) << 1.0, -2.0, 3.0, 0.5).finished();
  const VectorXd F = (VectorXd(4) << 0.0, 0.0, 3.0, 1.0).finished();
  EXPECT_EQ(objective.gradients(y, F, 0), model.compute_gradients(y, F));
  // With one output the re-sampling target is the signed gradient itself, not its absolute value.
  EXPECT_EQ(objective.resample_target(objective.block_gradients(y, F)), model.compute_gradients(y, F));
  EXPECT_EQ(objective.initial_scores(y)(0), model.initial_prediction(y));
  // initial_scores also stores the start in the model the objective refers to; calling
  // initial_prediction alone would leave base_score untouched.
  EXPECT_EQ(model.base_score, model.initial_prediction(y));
}

// Each row's class gradients collapse to their Euclidean length, so the re-sampling target is
// non-negative however the single classes pull.
TEST(MulticlassObjective, RefitsOnTheNormOfEveryRowsClassGradients) {
  tarnel::TarnelMulticlassClassifier model{tarnel::TarnelConfig{}};
  const VectorXd w = (VectorXd(2) << 2.0, 1.0).finished();
  const tarnel::MulticlassObjective objective(model, 2, w);
  const MatrixXd Y = (MatrixXd(3, 2) << 1, 0, 0, 1, 1, 0).finished();
  const MatrixXd F = (MatrixXd(3, 2) << 0.5, -1.0, 0.0, 2.0, -0.3, 0.1).finished();
  const MatrixXd G = objective.block_gradients(Y, F);
  const VectorXd t = objective.resample_target(G);
  for (int q = 0; q < 3; ++q) {
    for (int k = 0; k < 2; ++k) EXPECT_EQ(G(q, k), tarnel::logistic_gradient(Y(q, k), F(q, k), w(k)));
    EXPECT_EQ(t(q), std::sqrt(G(q, 0) * G(q, 0) + G(q, 1) * G(q, 1)));
  }
  for (int k = 0; k < 2; ++k) EXPECT_EQ(objective.gradients(Y, F, k), G.col(k));
  const MatrixXd T = objective.targets_from_gradients(G, F);
  EXPECT_EQ(T(1, 1), tarnel::sigmoid(F(1, 1)) + G(1, 1));
}

}  // namespace
