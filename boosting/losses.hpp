#pragma once

#include <Eigen/Dense>

#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_config.hpp"

namespace tarnel {

// x  raw score; returns the probability 1 / (exp(-x) + 1)
double sigmoid(double x);
// p  class frequency; returns the log-odds of p clamped to [1e-7, 0.9999999] (NaN: the upper bound)
double clamped_log_odds(double p);
// y, F  target and raw score, w  positive-class factor; returns y - sigmoid(F), times w when y > 0.5 and w != 1
double logistic_gradient(double y, double F, double w);

// Regression by squared error, or absolute error when cfg.loss is "absolute_error".
class TarnelRegressor : public TarnelBase {
 public:
  explicit TarnelRegressor(TarnelConfig cfg);

  // y  n >= 1 targets; returns the upper median (absolute error) or the mean
  double initial_prediction(const Eigen::VectorXd& y) const override;
  // y, F  n targets and scores; returns the n signs of y - F (absolute error) or the residuals
  Eigen::VectorXd compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
};

// Two-class logistic regression on 0/1 targets; positive rows weighted by cfg.pos_class_weight.
class TarnelClassifier : public TarnelBase {
 public:
  explicit TarnelClassifier(TarnelConfig cfg);

  // y  n >= 1 targets; returns the log-odds of their mean, clamped to [1e-7, 0.9999999]
  double initial_prediction(const Eigen::VectorXd& y) const override;
  // y, F  n targets and raw scores; returns the n weighted values y - sigmoid(F)
  Eigen::VectorXd compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
  // g, F  n gradients and raw scores; returns the n values sigmoid(F) + g
  Eigen::VectorXd targets_from_gradients(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const override;
  // y  n targets; throws std::invalid_argument naming the first one that is not 0 or 1
  void check_targets(const Eigen::VectorXd& y) const override;
};

}  // namespace tarnel
