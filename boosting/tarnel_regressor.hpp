#pragma once

#include <Eigen/Dense>
#include <cstdint>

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
  // above magnitude_limit(training_rows)
  void check_targets(const Eigen::VectorXd& y, std::int64_t training_rows) const override;
};

}  // namespace tarnel
