/*
 * Fits one boosted model over several classes at once and turns its per-class tree lists into
 * scores, probabilities, labels and feature importances. fit checks the shapes, hands the training
 * loop a multiclass objective and keeps the training scores it returns. Prediction is a chain: raw
 * scores are summed per class, a softmax makes each row's scores add up to 1, and the label is the
 * column with the largest share. Prediction and importances both read class_trees and n_classes_,
 * so those must agree before scores can be formed.
 */
#include "boosting/multiclass.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/boosting_loop.hpp"
#include "boosting/losses.hpp"
#include "boosting/objectives.hpp"
#include "partitioning/compute_pool.hpp"
#include "partitioning/kolp.hpp"

namespace tarnel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

// rows x K raw scores over the first K starting scores and tree lists, as the training loop accumulates them.
MatrixXd scores_from_trees(const VectorXd& base, const std::vector<std::vector<BoostedTree>>& lists, int K,
                           const MatrixXd& X) {
  MatrixXd out(X.rows(), K);
  for (int k = 0; k < K; ++k) {
    const std::vector<BoostedTree>& list = lists[static_cast<std::size_t>(k)];
    out.col(k) = scores_over_trees(base(k), list, list.size(), X);
  }
  return out;
}

void require_columns(const MatrixXd& X, std::size_t fitted_cols, const char* where) {
  if (static_cast<std::size_t>(X.cols()) != fitted_cols) {
    throw std::invalid_argument(std::string(where) + ": X has " + std::to_string(X.cols()) + " columns, fitted on " +
                                std::to_string(fitted_cols));
  }
}

}  // namespace

TarnelMulticlassClassifier::TarnelMulticlassClassifier(TarnelConfig cfg) : TarnelBase(std::move(cfg)) {}

// Prediction here starts class k from class_base_scores(k) and does not call this.
double TarnelMulticlassClassifier::initial_prediction(const VectorXd&) const { return 0.0; }

VectorXd TarnelMulticlassClassifier::compute_gradients(const VectorXd&, const VectorXd&) const { return VectorXd(); }

TarnelMulticlassClassifier& TarnelMulticlassClassifier::fit(const MatrixXd& X, const MatrixXd& Y,
                                                            const VectorXd& class_weights,
                                                            const StopCheck& stop_check) {
  if (Y.cols() == 0) {
    throw std::invalid_argument("fit: Y is " + std::to_string(Y.rows()) + " x 0, need at least one class column");
  }
  if (Y.rows() != X.rows()) {
    throw std::invalid_argument("fit: Y has " + std::to_string(Y.rows()) + " rows, X has " +
                                std::to_string(X.rows()));
  }
  // Eigen's Index can be wider than int, so this bound has to come before the cast to int below.
  if (Y.cols() > INT_MAX) {
    throw std::invalid_argument("fit: Y has " + std::to_string(Y.cols()) + " columns, at most " +
                                std::to_string(INT_MAX));
  }
  BoostingEnd end =
      run_boosting(*this, MulticlassObjective(*this, static_cast<int>(Y.cols()), class_weights), X, Y, stop_check);
  if (end.kept_partitioner) train_predictions.resize(0);
  train_predictions_multi = std::move(end.block_scores);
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
  return scores_from_trees(class_base_scores, class_trees, K, X);
}

// Softmax per row. Subtracting the row's maximum m first leaves the ratios unchanged but makes the
// largest term exp(0) = 1, so finite scores cannot overflow and s is at least 1. Scores (1000,
// 999) become 1 and 0.368, s = 1.368, giving about 0.731 and 0.269; exp(1000) itself would be
// infinite.
MatrixXd TarnelMulticlassClassifier::predict_proba_multi(const MatrixXd& X) const {
  MatrixXd P = predict_raw_multi(X);
  const Index K = P.cols();
  for (Index i = 0; i < P.rows(); ++i) {
    if (K == 0) break;
    double m = P(i, 0);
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
      // The strict comparison gives a tie to the lowest class: (0.4, 0.4, 0.2) yields 0. Labels
      // start at 0, so nothing is written when class 0 wins.
      if (P(i, k) > best) {
        best = P(i, k);
        labels(i) = static_cast<int>(k);
      }
    }
  }
  return labels;
}

std::vector<double> TarnelMulticlassClassifier::feature_importances_multi() const {
  if (class_trees.empty()) return {};
  const std::size_t d = feature_indices.size();
  std::vector<double> s(d, 0.0);
  // Clamping a negative n_classes_ to 0 before the cast keeps it from becoming a huge unsigned
  // count.
  const std::size_t lists = std::min(class_trees.size(), static_cast<std::size_t>(std::max(n_classes_, 0)));
  for (std::size_t k = 0; k < lists; ++k) {
    for (const BoostedTree& bt : class_trees[k]) {
      const std::vector<double>& v = bt.tree.feature_importances;
      // A tree's vector may differ in length from d; only the shared leading columns are added.
      const std::size_t m = std::min(d, v.size());
      for (std::size_t c = 0; c < m; ++c) s[c] += v[c];
    }
  }
  if (d == 0) return s;
  double total = 0.0;
  for (double v : s) total += v;
  // Sums of (3, 1) become (0.75, 0.25). When nothing was gained the zeros are returned as they
  // are, avoiding 0 / 0.
  if (total > 0.0) {
    for (double& v : s) v /= total;
  }
  return s;
}

}  // namespace tarnel
