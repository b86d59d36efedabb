/*
 * Gives the boosting model its two-class form: the starting score, the row gradients, the target
 * checks and the step from raw scores to probabilities and labels. Raw scores are log-odds, so
 * initial_prediction works on that scale and a sigmoid leads back to probabilities. Both
 * prediction methods begin with predict_raw and differ only in what they make of the sigmoid.
 */
#include "boosting/tarnel_classifier.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/training/ensemble_scores.hpp"
#include "boosting/input_checks.hpp"
#include "boosting/training/loss_functions.hpp"
#include "partitioning/parallel/compute_pool.hpp"

namespace tarnel {

TarnelClassifier::TarnelClassifier(TarnelConfig cfg) : TarnelBase(std::move(cfg)) {}

double TarnelClassifier::initial_prediction(const Eigen::VectorXd& y) const {
  require_targets(y, "initial_prediction");
  // Labels 0, 1, 1, 1 have mean 0.75 and start at log(0.75 / 0.25), about 1.10. The clamp keeps
  // labels of a single class from giving an infinite score. pos_class_weight plays no part here.
  return clamped_log_odds(mean_of(y));
}

Eigen::VectorXd TarnelClassifier::compute_gradients(const ColumnRef& y, const ColumnRef& F) const {
  require_same_length(y, "y", F, "compute_gradients");
  Eigen::VectorXd g(F.size());
  const double w = cfg.pos_class_weight;
  // Each range writes only its own entries of g, so the threads need no lock.
  kolp::parallel_for_ranges(F.size(), kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) g(i) = logistic_gradient(y(i), F(i), w);
  });
  return g;
}

void TarnelClassifier::check_targets(const Eigen::VectorXd& y, std::int64_t training_rows) const {
  const double w = cfg.pos_class_weight;
  // Must come before the comparison with limit, which a NaN weight would pass.
  if (!(std::isfinite(w) && w > 0.0)) {
    throw std::invalid_argument("fit_boosting: pos_class_weight is " + number_text(w) + ", must be finite and > 0");
  }
  // The weight scales the gradients of positive rows, whose sums of squares then overflow as large targets'.
  const double limit = magnitude_limit(training_rows);
  if (w > limit) {
    throw std::invalid_argument("fit_boosting: pos_class_weight is " + number_text(w) + ", too large for " +
                                training_set_text(training_rows) + " (the squares of its gradients overflow): " +
                                "must be at most " + number_text(limit));
  }
  require_entries("y", y, [](double v) { return v == 0.0 || v == 1.0; }, "a label other than 0 and 1");
}

Eigen::VectorXd TarnelClassifier::targets_from_gradients(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const {
  require_same_length(g, "g", F, "targets_from_gradients");
  Eigen::VectorXd t(g.size());
  // Adds the probability back to a gradient y - sigmoid(F): F = 0 and g = 0.3 give 0.8. The result
  // may leave [0, 1], as g = 0.7 gives 1.2.
  for (Eigen::Index i = 0; i < g.size(); ++i) t(i) = sigmoid(F(i)) + g(i);
  return t;
}

Eigen::MatrixXd TarnelClassifier::predict_proba_binary(const Eigen::MatrixXd& X) const {
  const Eigen::VectorXd raw = predict_raw(X);
  Eigen::MatrixXd proba(raw.size(), 2);
  for (Eigen::Index i = 0; i < raw.size(); ++i) {
    const double p = sigmoid(raw(i));
    proba(i, 0) = 1.0 - p;
    proba(i, 1) = p;
  }
  return proba;
}

Eigen::VectorXi TarnelClassifier::predict_binary(const Eigen::MatrixXd& X) const {
  const Eigen::VectorXd raw = predict_raw(X);
  Eigen::VectorXi labels(raw.size());
  // A NaN probability fails the comparison and gives 0.
  for (Eigen::Index i = 0; i < raw.size(); ++i) labels(i) = sigmoid(raw(i)) >= 0.5 ? 1 : 0;
  return labels;
}

}  // namespace tarnel
