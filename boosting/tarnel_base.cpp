#include "boosting/tarnel_base.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/boosting_loop.hpp"
#include "partitioning/kolp.hpp"

namespace tarnel {

namespace {

void require_columns(const Eigen::MatrixXd& X, Eigen::Index fitted_cols, const char* where) {
  if (X.cols() != fitted_cols) {
    throw std::invalid_argument(std::string(where) + ": X has " + std::to_string(X.cols()) + " columns, fitted on " +
                                std::to_string(fitted_cols));
  }
}

const kolp::KOLP& require_geometry(const std::shared_ptr<kolp::KOLP>& geometry) {
  if (!geometry || !geometry->fitted) throw std::runtime_error("No geometry state: re-fit the model.");
  return *geometry;
}

}  // namespace

TarnelBase::TarnelBase(TarnelConfig cfg) : cfg(std::move(cfg)) {}

void TarnelBase::swap_carried_state(TarnelBase& other) noexcept {
  using std::swap;
  swap(fitted, other.fitted);
  swap(last_noise_modulation_, other.last_noise_modulation_);
  swap(init_noise_modulation_, other.init_noise_modulation_);
  swap(n_init_reduced_, other.n_init_reduced_);
  geometry.swap(other.geometry);
  X_z.swap(other.X_z);
  partition_ids.swap(other.partition_ids);
  train_predictions.swap(other.train_predictions);
  knn_distances.swap(other.knn_distances);
}

void TarnelBase::check_targets(const Eigen::VectorXd& y) const { require_finite_entries("y", y); }

Eigen::VectorXd TarnelBase::targets_from_gradients(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const {
  if (g.size() != F.size()) {
    throw std::invalid_argument("targets_from_gradients: g has " + std::to_string(g.size()) + " entries, F has " +
                                std::to_string(F.size()));
  }
  Eigen::VectorXd t(g.size());
  for (Eigen::Index i = 0; i < g.size(); ++i) t(i) = F(i) + g(i);
  return t;
}

Eigen::VectorXd TarnelBase::predict_from_trees(const Eigen::MatrixXd& X, int n_trees) const {
  const std::size_t stored = trees.size();
  if (n_trees >= 0 && static_cast<std::size_t>(n_trees) > stored) {
    throw std::invalid_argument("predict_from_trees: " + std::to_string(n_trees) + " trees asked, " +
                                std::to_string(stored) + " stored");
  }
  const std::size_t n = n_trees < 0 ? stored : static_cast<std::size_t>(n_trees);
  if (n > 0) require_columns(X, static_cast<Eigen::Index>(feature_indices.size()), "predict_from_trees");

  // Tree by tree, product first: the same additions as the running scores of the boosting loop.
  return scores_over_trees(base_score, trees, n, X);
}

Eigen::VectorXd TarnelBase::predict_raw(const Eigen::MatrixXd& X) const {
  if (!fitted) throw std::runtime_error("Model not fitted");
  require_columns(X, static_cast<Eigen::Index>(feature_indices.size()), "predict_raw");
  return predict_from_trees(X, -1);
}

Eigen::MatrixXd TarnelBase::to_z(const Eigen::MatrixXd& X) const {
  const kolp::KOLP& p = require_geometry(geometry);
  require_columns(X, p.X_z.cols(), "to_z");
  return p.to_z(X);
}

Eigen::VectorXi TarnelBase::apply(const Eigen::MatrixXd& X) const {
  const kolp::KOLP& p = require_geometry(geometry);
  require_columns(X, p.X_z.cols(), "apply");
  return p.apply(X);
}

std::vector<double> TarnelBase::feature_importances() const {
  if (trees.empty()) return {};
  const std::size_t d = feature_indices.size();
  std::vector<double> s(d, 0.0);
  for (const BoostedTree& bt : trees) {
    const std::vector<double>& v = bt.tree.feature_importances;
    const std::size_t m = std::min(d, v.size());
    for (std::size_t i = 0; i < m; ++i) s[i] += v[i];
  }
  if (d == 0) return s;
  double total = 0.0;
  for (double v : s) total += v;
  if (total > 1e-12) {
    for (double& v : s) v /= total;
  }
  return s;
}

}  // namespace tarnel
