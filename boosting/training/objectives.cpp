/*
 * Adapts two kinds of model to the boosting loop: one objective forwards its single column to the
 * model's own loss functions, the other computes K separate logistic columns itself. Both keep a
 * reference to the model and write starting scores and trees into it, so their const methods still
 * change the model, which must outlive them. Scores and targets go in, gradients come out, and
 * targets_from_gradients leads back from gradients to targets. For the multiclass model,
 * reset_outputs must run before trees(k), since it creates the K lists.
 */
#include "boosting/training/objectives.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "boosting/training/ensemble_scores.hpp"
#include "boosting/input_checks.hpp"
#include "boosting/training/loss_functions.hpp"
#include "boosting/tarnel_multiclass_classifier.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace tarnel {

SingleOutputObjective::SingleOutputObjective(TarnelBase& model) : model_(model) {}

void SingleOutputObjective::check_targets(const Targets& Y, std::int64_t training_rows) const {
  model_.check_targets(Eigen::VectorXd(Y.col(0)), training_rows);
}

// A threshold of 0 or less turns this off for every d; with a threshold of 10, d = 10 passes and d
// = 11 does not.
bool SingleOutputObjective::boosts_plainly(int d) const {
  return model_.cfg.d_geom_threshold > 0 && d <= model_.cfg.d_geom_threshold;
}

Eigen::VectorXd SingleOutputObjective::initial_scores(const Targets& Y) const {
  model_.base_score = model_.initial_prediction(Eigen::VectorXd(Y.col(0)));
  return Eigen::VectorXd::Constant(1, model_.base_score);
}

Eigen::VectorXd SingleOutputObjective::gradients(const Targets& Y, const Eigen::MatrixXd& F, int) const {
  return model_.compute_gradients(Y.col(0), F.col(0));
}

Eigen::MatrixXd SingleOutputObjective::block_gradients(const Targets& Y, const Eigen::MatrixXd& F) const {
  return gradients(Y, F, 0);
}

Eigen::VectorXd SingleOutputObjective::resample_target(const Eigen::MatrixXd& G) const { return G.col(0); }

Eigen::MatrixXd SingleOutputObjective::targets_from_gradients(const Eigen::MatrixXd& G, const Eigen::MatrixXd& F) const {
  return model_.targets_from_gradients(Eigen::VectorXd(G.col(0)), Eigen::VectorXd(F.col(0)));
}

void SingleOutputObjective::reset_outputs() const {
  // Room for n_rounds trees up front means that appending up to that many never moves the trees
  // already stored.
  model_.trees.clear();
  model_.trees.reserve(static_cast<std::size_t>(model_.cfg.n_rounds));
}

std::vector<BoostedTree>& SingleOutputObjective::trees(int) const { return model_.trees; }

// The weights are copied without a length check, so check_targets must pass before weights_(k) is
// read.
MulticlassObjective::MulticlassObjective(TarnelMulticlassClassifier& model, int K, const Eigen::VectorXd& class_weights)
    : model_(model),
      K_(K),
      weights_(class_weights.size() == 0 ? Eigen::VectorXd(Eigen::VectorXd::Ones(K)) : class_weights) {}

void MulticlassObjective::check_targets(const Targets& Y, std::int64_t training_rows) const {
  require_finite_entries("Y", Y);
  require_entries("Y", Y, [](double v) { return v >= 0.0 && v <= 1.0; }, "a value outside [0, 1]");
  if (weights_.size() != Y.cols()) {
    throw std::invalid_argument(
        kolp::size_mismatch("fit", "class_weights", weights_.size(), "entries", "Y", Y.cols(), "columns"));
  }
  require_finite_entries("class_weights", weights_);
  require_entries("class_weights", weights_, [](double v) { return v >= 0.0; }, "a negative weight");
  require_magnitudes("class_weights", weights_, training_rows);
}

Eigen::VectorXd MulticlassObjective::initial_scores(const Targets& Y) const {
  Eigen::VectorXd& base = model_.class_base_scores;
  base.resize(K_);
  // A class absent from Y has mean 0, which the clamp lifts to 1e-7: its score is about -16.1
  // instead of minus infinity.
  for (int k = 0; k < K_; ++k) base(k) = clamped_log_odds(mean_of(Y.col(k)));
  model_.base_score = 0.0;
  return base;
}

Eigen::VectorXd MulticlassObjective::gradients(const Targets& Y, const Eigen::MatrixXd& F, int k) const {
  Eigen::VectorXd g(F.rows());
  const double w = weights_(k);
  // Each range writes only its own entries of g, so the tasks need no lock.
  kolp::parallel_for_ranges(g.size(), kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t j = begin; j < end; ++j) g(j) = logistic_gradient(Y(j, k), F(j, k), w);
  });
  return g;
}

Eigen::MatrixXd MulticlassObjective::block_gradients(const Targets& Y, const Eigen::MatrixXd& F) const {
  Eigen::MatrixXd G(F.rows(), K_);
  for (Eigen::Index q = 0; q < F.rows(); ++q) {
    for (int k = 0; k < K_; ++k) G(q, k) = logistic_gradient(Y(q, k), F(q, k), weights_(k));
  }
  return G;
}

// Squaring drops the signs, so classes cannot cancel out: a row with gradients 3 and -4 gives 5.
Eigen::VectorXd MulticlassObjective::resample_target(const Eigen::MatrixXd& G) const {
  Eigen::VectorXd t(G.rows());
  for (Eigen::Index q = 0; q < G.rows(); ++q) {
    double ss = 0.0;
    for (Eigen::Index k = 0; k < G.cols(); ++k) ss += G(q, k) * G(q, k);
    t(q) = std::sqrt(ss);
  }
  return t;
}

Eigen::MatrixXd MulticlassObjective::targets_from_gradients(const Eigen::MatrixXd& G, const Eigen::MatrixXd& F) const {
  Eigen::MatrixXd Y(G.rows(), G.cols());
  // Adds back the probability that y - sigmoid(F) took off: F = 0 and G = 0.25 give 0.75.
  for (Eigen::Index k = 0; k < G.cols(); ++k)
    for (Eigen::Index j = 0; j < G.rows(); ++j) Y(j, k) = sigmoid(F(j, k)) + G(j, k);
  return Y;
}

void MulticlassObjective::reset_outputs() const {
  model_.n_classes_ = K_;
  model_.class_weights = weights_;
  model_.class_trees.resize(static_cast<std::size_t>(K_));
  // The resize keeps lists from an earlier fit, so each must be emptied here.
  for (std::vector<BoostedTree>& list : model_.class_trees) {
    list.clear();
    list.reserve(static_cast<std::size_t>(model_.cfg.n_rounds));
  }
  // Swapping with an empty vector also releases the storage, which clear would keep.
  std::vector<BoostedTree>().swap(model_.trees);
}

// k is not range-checked; it must lie in [0, K).
std::vector<BoostedTree>& MulticlassObjective::trees(int k) const {
  return model_.class_trees[static_cast<std::size_t>(k)];
}

}  // namespace tarnel
