#pragma once

#include <Eigen/Dense>
#include <cstdint>

#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_config.hpp"

namespace tarnel {

// Two-class logistic regression on 0/1 targets; positive rows weighted by cfg.pos_class_weight.
class TarnelClassifier : public TarnelBase {
 public:
  explicit TarnelClassifier(TarnelConfig cfg);

  // y  n >= 1 targets; returns the log-odds of their mean, clamped to [1e-7, 0.9999999]
  double initial_prediction(const Eigen::VectorXd& y) const override;
  // y, F  n targets and raw scores; returns the n weighted values y - sigmoid(F)
  Eigen::VectorXd compute_gradients(const ColumnRef& y, const ColumnRef& F) const override;
  // g, F  n gradients and raw scores; returns the n values sigmoid(F) + g
  Eigen::VectorXd targets_from_gradients(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const override;
  // y  n targets; throws std::invalid_argument naming the first one that is not 0 or 1
  // also throws std::invalid_argument unless pos_class_weight is finite and > 0
  void check_targets(const Eigen::VectorXd& y, std::int64_t training_rows) const override;

  // X  n x d rows; returns n x 2 probabilities [1 - p, p], p the sigmoid of a row's raw score
  Eigen::MatrixXd predict_proba_binary(const Eigen::MatrixXd& X) const;
  // X  n x d rows; returns n labels, 1 where the probability p is at least 0.5, else 0 (also for a NaN p)
  Eigen::VectorXi predict_binary(const Eigen::MatrixXd& X) const;
};

}  // namespace tarnel
