/*
 * Trains and applies a classifier with one list of trees per class. fit checks the shapes, leaves
 * the training to run_boosting and then stores and compacts what it returns. Prediction is a
 * chain: predict_multi picks the largest entry of predict_proba_multi, which turns the rows of
 * predict_raw_multi into softmax probabilities. The chain relies on n_classes_, class_base_scores
 * and class_trees agreeing on the class count, which predict_raw_multi checks before it scores.
 */
#include "boosting/tarnel_multiclass_classifier.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/training/boosting_loop.hpp"
#include "boosting/training/ensemble_scores.hpp"
#include "boosting/training/feature_importances.hpp"
#include "boosting/input_checks.hpp"
#include "boosting/training/objectives.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace tarnel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

}  // namespace

TarnelMulticlassClassifier::TarnelMulticlassClassifier(TarnelConfig cfg) : TarnelBase(std::move(cfg)) {}

double TarnelMulticlassClassifier::initial_prediction(const VectorXd&) const { return 0.0; }

VectorXd TarnelMulticlassClassifier::compute_gradients(const ColumnRef&, const ColumnRef&) const { return VectorXd(); }

TarnelMulticlassClassifier& TarnelMulticlassClassifier::fit(const MatrixXd& X, const MatrixXd& Y,
                                                            const VectorXd& class_weights,
                                                            const StopCheck& stop_check) {
  // The re-sampling loop reads target column 0 and tree list 0 unconditionally, so one class is
  // the least it can work with.
  if (Y.cols() == 0) {
    throw std::invalid_argument("fit: Y is " + std::to_string(Y.rows()) + " x 0, need at least one class column");
  }
  if (Y.rows() != X.rows()) {
    throw std::invalid_argument(kolp::size_mismatch("fit", "Y", Y.rows(), "rows", "X", X.rows(), "rows"));
  }
  // Guards the narrowing of the column count to int in the call below.
  if (Y.cols() > INT_MAX) {
    throw std::invalid_argument("fit: Y has " + std::to_string(Y.cols()) + " columns, at most " +
                                std::to_string(INT_MAX));
  }
  // The temporary objective lives until run_boosting returns, as the fit inside holds only a
  // reference to it. class_weights here is the parameter, which hides the member of that name.
  BoostingEnd end =
      run_boosting(*this, MulticlassObjective(*this, static_cast<int>(Y.cols()), class_weights), X, Y, stop_check);
  if (end.kept_partitioner) train_predictions.resize(0);
  // A plain fit returns an empty matrix, so this also clears the scores of an earlier fit.
  train_predictions_multi = std::move(end.block_scores);
  // Has to precede end_fit, which repacks only the base's trees and, with glibc, then returns free
  // heap memory to the system: the blocks freed here should be among it.
  for (std::vector<BoostedTree>& list : class_trees) repack_trees(list);
  end_fit(*this);
  return *this;
}

MatrixXd TarnelMulticlassClassifier::predict_raw_multi(const MatrixXd& X) const {
  if (!fitted) throw std::runtime_error("Model not fitted");
  require_columns(X, feature_indices.size(), "predict_raw_multi");
  const int K = n_classes_;
  // A fit that failed part-way can leave the per-class members at another class count.
  if (K < 0 || class_base_scores.size() != K || class_trees.size() != static_cast<std::size_t>(K)) {
    throw std::runtime_error("predict_raw_multi: the last fit did not complete (" + std::to_string(K) +
                             " classes, " + std::to_string(class_base_scores.size()) + " starting scores, " +
                             std::to_string(class_trees.size()) + " tree lists); re-fit the model");
  }
  // The lambda's explicit reference return type matters: without it, every call would copy a
  // class's whole tree list.
  return scores_over_columns(
      class_base_scores, [&](int k) -> const std::vector<BoostedTree>& { return class_trees[static_cast<std::size_t>(k)]; },
      X);
}

MatrixXd TarnelMulticlassClassifier::predict_proba_multi(const MatrixXd& X) const {
  MatrixXd P = predict_raw_multi(X);
  const Index K = P.cols();
  for (Index i = 0; i < P.rows(); ++i) {
    if (K == 0) break;
    double m = P(i, 0);
    // With the row's maximum subtracted, the largest exponent is 0, so finite scores cannot
    // overflow and s is at least 1. Scores 1000 and 999 become 1 and 0.368, then 0.731 and 0.269.
    for (Index k = 1; k < K; ++k) m = std::max(m, P(i, k));
    double s = 0.0;
    for (Index k = 0; k < K; ++k) {
      P(i, k) = std::exp(P(i, k) - m);
      s += P(i, k);
    }
    for (Index k = 0; k < K; ++k) P(i, k) /= s;
  }
  return P;
}

VectorXi TarnelMulticlassClassifier::predict_multi(const MatrixXd& X) const {
  const MatrixXd P = predict_proba_multi(X);
  VectorXi labels = VectorXi::Zero(P.rows());
  for (Index i = 0; i < P.rows(); ++i) {
    if (P.cols() == 0) break;
    double best = P(i, 0);
    for (Index k = 1; k < P.cols(); ++k) {
      // The strict comparison leaves a tie with the lowest class: 0.4, 0.4, 0.2 gives 0. A row of
      // NaN also keeps its initial 0.
      if (P(i, k) > best) {
        best = P(i, k);
        labels(i) = static_cast<int>(k);
      }
    }
  }
  return labels;
}

std::vector<double> TarnelMulticlassClassifier::feature_importances_multi() const {
  if (!fitted) return {};
  // A negative class count becomes 0 before the cast, which would otherwise wrap to a huge size.
  // The smaller of the two counts keeps class_trees[k] in range.
  const std::size_t lists = std::min(class_trees.size(), static_cast<std::size_t>(std::max(n_classes_, 0)));
  return summed_importances(
      feature_indices.size(), [&](std::size_t k) -> const std::vector<BoostedTree>& { return class_trees[k]; }, lists,
      kMulticlassImportanceFloor);
}

}  // namespace tarnel
