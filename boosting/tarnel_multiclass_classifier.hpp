#pragma once

#include <Eigen/Dense>
#include <vector>

#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_config.hpp"

namespace tarnel {

// K-class classifier: one logistic output per class (one-vs-rest) on one shared re-sampled
// training set; probabilities and labels come from the softmax of the K raw scores.
class TarnelMulticlassClassifier : public TarnelBase {
 public:
  int n_classes_ = 0;                                  // K of the last fit
  Eigen::VectorXd class_base_scores;                   // K starting raw scores
  Eigen::VectorXd class_weights;                       // K gradient factors of positive targets
  std::vector<std::vector<BoostedTree>> class_trees;   // K tree lists in training order
  Eigen::MatrixXd train_predictions_multi;             // bs x K raw scores of the final block

  explicit TarnelMulticlassClassifier(TarnelConfig cfg);

  // not used by this model; returns 0.0
  double initial_prediction(const Eigen::VectorXd& y) const override;
  // not used by this model; returns an empty vector
  Eigen::VectorXd compute_gradients(const ColumnRef& y, const ColumnRef& F) const override;

  // X  n x d rows, Y  n x K targets in [0, 1] (normally one-hot), class_weights  K factors >= 0 (or empty:
  // all 1); trains the model and returns it; stop_check runs before every class's tree of every round
  TarnelMulticlassClassifier& fit(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Y,
                                  const Eigen::VectorXd& class_weights, const StopCheck& stop_check = {});

  // X  n x d rows; returns n x K raw scores
  Eigen::MatrixXd predict_raw_multi(const Eigen::MatrixXd& X) const;
  // X  n x d rows; returns n x K softmax probabilities
  Eigen::MatrixXd predict_proba_multi(const Eigen::MatrixXd& X) const;
  // X  n x d rows; returns n labels in 0 .. K - 1, the first largest probability
  Eigen::VectorXi predict_multi(const Eigen::MatrixXd& X) const;
  // returns d summed split-gain shares of every class's trees, normalised when the total is positive
  std::vector<double> feature_importances_multi() const;

  int n_classes() const { return n_classes_; }
};

}  // namespace tarnel
