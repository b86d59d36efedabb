#pragma once

#include <Eigen/Dense>

#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_config.hpp"

namespace tarnel {

// Regression by squared error, or absolute error when cfg.loss is "absolute_error".
class TarnelRegressor : public TarnelBase {
 public:
  explicit TarnelRegressor(TarnelConfig cfg);

  // y  n >= 1 targets; returns the upper median (absolute error) or the mean
  double initial_prediction(const Eigen::VectorXd& y) const override;
  // y, F  n targets and scores; returns the n signs of y - F (absolute error) or the residuals
  Eigen::VectorXd compute_gradients(const ColumnRef& y, const ColumnRef& F) const override;
  // as the base's, and throws std::invalid_argument for an unknown loss and for a target of magnitude
  // above target_limit(n)
  void check_targets(const Eigen::VectorXd& y) const override;
  // the largest |y| of n targets whose sums of squares (of them and of their residuals) stay finite,
  // rounded down to two digits
  static double target_limit(Eigen::Index n);
};

}  // namespace tarnel
