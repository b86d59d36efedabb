#include "boosting/multiclass.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "partitioning/kolp.hpp"

namespace tarnel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

// 2 << max_depth must stay below the partition tree's leaf-limit bound of 2^30.
constexpr int kMaxDepthLimit = 28;

double sigmoid(double x) { return 1.0 / (std::exp(-x) + 1.0); }

// Two-class logistic gradient with the class's own weight on positive targets.
double class_gradient(double y, double F, double w) {
  double g = y - sigmoid(F);
  if (!(w == 1.0) && y > 0.5) g = w * g;
  return g;
}

// Log-odds of a class frequency, clamped so that absent and universal classes stay finite.
double clamped_log_odds(double p) {
  p = p < 0.9999999 ? p : 0.9999999;  // NaN takes the upper bound
  p = p > 1e-7 ? p : 1e-7;
  return std::log(p / (1.0 - p));
}

bool all_finite(const MatrixXd& M) {
  for (Index c = 0; c < M.cols(); ++c)
    for (Index r = 0; r < M.rows(); ++r)
      if (!std::isfinite(M(r, c))) return false;
  return true;
}

bool all_finite(const VectorXd& v) {
  for (Index i = 0; i < v.size(); ++i)
    if (!std::isfinite(v(i))) return false;
  return true;
}

// Rows order(i * bs + r), r < bs, of X and Y.
void load_block_multi(const MatrixXd& X, const MatrixXd& Y, const std::vector<int>& order, int i, int bs,
                MatrixXd& Xb, MatrixXd& Yb) {
  Xb.resize(bs, X.cols());
  Yb.resize(bs, Y.cols());
  for (int r = 0; r < bs; ++r) {
    const int s = order[static_cast<std::size_t>(static_cast<std::int64_t>(i) * bs + r)];
    Xb.row(r) = X.row(s);
    Yb.row(r) = Y.row(s);
  }
}

// rows x K raw scores over the first K starting scores and tree lists: starting score, then every
// tree in training order, product first, as the training loop accumulates them.
MatrixXd scores_from_trees(const VectorXd& base, const std::vector<std::vector<BoostedTree>>& lists, int K,
                           const MatrixXd& X) {
  MatrixXd out(X.rows(), K);
  VectorXd column;
  VectorXd scratch;
  for (int k = 0; k < K; ++k) {
    column = VectorXd::Constant(X.rows(), base(k));
    for (const BoostedTree& bt : lists[static_cast<std::size_t>(k)]) {
      const double w = bt.weight;
      bt.tree.predict_into(X, scratch);
      for (Index j = 0; j < column.size(); ++j) column(j) = column(j) + w * scratch(j);
    }
    out.col(k) = column;
  }
  return out;
}

// F(:, k) += lr * tree predictions, product first.
void add_tree_scores(MatrixXd& F, int k, double lr, const VectorXd& p) {
  for (Index j = 0; j < F.rows(); ++j) F(j, k) = F(j, k) + lr * p(j);
}

// The last n_syn rows of T get, per class, the neighbour-weighted values of the kept rows' entries
// (the first idx.size() rows of T) in the partitioner's standardised space.
void assign_synthetic(const TarnelBase& model, const kolp::KOLP& partitioner, const VectorXi& idx,
                      const MatrixXd& X_train, int n_syn, MatrixXd& T) {
  const Index n_kept = idx.size();
  MatrixXd Z_ref(n_kept, partitioner.X_z.cols());
  for (Index j = 0; j < n_kept; ++j) Z_ref.row(j) = partitioner.X_z.row(idx(j));
  const MatrixXd Z_syn = partitioner.to_z(X_train.bottomRows(n_syn));
  for (Index k = 0; k < T.cols(); ++k) {
    const VectorXd y_ref = T.col(k).head(n_kept);
    T.col(k).tail(n_syn) = model.knn_assign_y(Z_syn, Z_ref, y_ref);
  }
}

void require_columns(const MatrixXd& X, std::size_t fitted_cols, const char* where) {
  if (static_cast<std::size_t>(X.cols()) != fitted_cols) {
    throw std::invalid_argument(std::string(where) + ": X has " + std::to_string(X.cols()) + " columns, fitted on " +
                                std::to_string(fitted_cols));
  }
}

}  // namespace

TarnelMulticlassClassifier::TarnelMulticlassClassifier(TarnelConfig cfg) : TarnelBase(std::move(cfg)) {}

double TarnelMulticlassClassifier::initial_prediction(const VectorXd&) const { return 0.0; }

VectorXd TarnelMulticlassClassifier::compute_gradients(const VectorXd&, const VectorXd&) const { return VectorXd(); }

TarnelMulticlassClassifier& TarnelMulticlassClassifier::fit(const MatrixXd& X, const MatrixXd& Y,
                                                            const VectorXd& class_weights) {
  if (Y.cols() == 0) {
    throw std::invalid_argument("fit: Y is " + std::to_string(Y.rows()) + " x 0, need at least one class column");
  }
  if (Y.rows() != X.rows()) {
    throw std::invalid_argument("fit: Y has " + std::to_string(Y.rows()) + " rows, X has " +
                                std::to_string(X.rows()));
  }
  if (X.rows() == 0) {
    throw std::invalid_argument("fit: X has no rows (0 x " + std::to_string(X.cols()) + ")");
  }
  if (X.rows() > INT_MAX || X.cols() > INT_MAX || Y.cols() > INT_MAX) {
    throw std::invalid_argument("fit: X is " + std::to_string(X.rows()) + " x " + std::to_string(X.cols()) + " and Y " +
                                std::to_string(Y.rows()) + " x " + std::to_string(Y.cols()) + ", at most " +
                                std::to_string(INT_MAX) + " rows and columns");
  }
  if (cfg.max_depth < 0 || cfg.max_depth > kMaxDepthLimit) {
    throw std::invalid_argument("fit: max_depth is " + std::to_string(cfg.max_depth) + ", must be in 0 .. " +
                                std::to_string(kMaxDepthLimit));
  }

  // Setup.
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  const int K = static_cast<int>(Y.cols());
  n_classes_ = K;
  this->class_weights = class_weights.size() == K ? class_weights : VectorXd::Ones(K);
  const VectorXd w = this->class_weights;

  const bool block_mode = cfg.sample_block_n > 0 && cfg.sample_block_n < n;
  const int bs = block_mode ? cfg.sample_block_n : n;
  int n_blocks = 1;
  if (block_mode) {
    n_blocks = n / bs - (cfg.leave_last_block_out ? 1 : 0);
    if (n_blocks < 2) n_blocks = 1;
  }
  std::vector<int> order;
  int i = 0;
  std::int64_t e = 0;
  MatrixXd Xb;
  MatrixXd Yb;
  if (block_mode) {
    shuffle_block_order(order, n, static_cast<std::int64_t>(cfg.random_state));
    load_block_multi(X, Y, order, i, bs, Xb, Yb);
  } else {
    Xb = X;
    Yb = Y;
  }

  class_trees.resize(static_cast<std::size_t>(K));
  for (std::vector<BoostedTree>& list : class_trees) {
    list.clear();
    list.reserve(static_cast<std::size_t>(cfg.n_rounds));  // a negative count fails with length_error
  }

  std::vector<BoostedTree>().swap(trees);
  convergence_round_ = -1;
  rho_trace.clear();
  yw_eff_trace.clear();
  refit_history.clear();
  n_train_ = n;
  feature_indices.resize(static_cast<std::size_t>(d));
  std::iota(feature_indices.begin(), feature_indices.end(), 0);

  binner.fit(X, cfg.n_bins);
  X_binned = binner.transform(Xb);
  bin_edges = binner.edges;

  // Starting scores from the class frequencies of the first block, before any re-sampling.
  class_base_scores.resize(K);
  for (int k = 0; k < K; ++k) {
    double sum = 0.0;
    for (int q = 0; q < bs; ++q) sum += Yb(q, k);
    class_base_scores(k) = clamped_log_odds(sum / static_cast<double>(bs));
  }
  base_score = 0.0;
  const auto base_rows = [&](Index rows) {
    MatrixXd F(rows, K);
    for (int k = 0; k < K; ++k) F.col(k).setConstant(class_base_scores(k));
    return F;
  };
  MatrixXd F_block = base_rows(bs);

  // First re-sampling step on the first class's indicator; one training set serves every class.
  std::shared_ptr<kolp::KOLP> partitioner;
  const VectorXd first_target = Yb.col(0);
  ResampleResult R = do_resample(Xb, first_target, 0, partitioner);
  MatrixXd X_train = std::move(R.X);
  VectorXi idx = std::move(R.indices);
  int n_syn = R.n_expanded;
  double noise = R.noise_modulation;
  last_noise_modulation_ = init_noise_modulation_ = noise;
  n_init_reduced_ = static_cast<int>(idx.size());

  MatrixXd Y_train(X_train.rows(), K);
  for (Index j = 0; j < idx.size(); ++j) Y_train.row(j) = Yb.row(idx(j));
  if (n_syn > 0) assign_synthetic(*this, *partitioner, idx, X_train, n_syn, Y_train);

  MatrixXd F_train = base_rows(X_train.rows());
  const bool expansion_low = cfg.auto_expand && bs < cfg.min_train_samples;
  bool codes_dirty = true;
  bool train_in_block = true;  // X_train is rows idx (plus synthetic rows) of the current block
  kolp::BinCodes codes_train;

  const auto refresh_train_predictions = [&]() {
    const Index n_kept = idx.size();
    const Index rows = n_syn == 0 ? n_kept : X_train.rows();
    MatrixXd F(rows, K);
    for (Index j = 0; j < n_kept; ++j) F.row(j) = F_block.row(idx(j));
    if (rows > n_kept) {
      F.bottomRows(rows - n_kept) =
          scores_from_trees(class_base_scores, class_trees, K, X_train.bottomRows(rows - n_kept));
    }
    F_train = std::move(F);
  };

  const double lr = cfg.learning_rate;
  VectorXd p_train;
  VectorXd p_block;
  for (int r = 0; r < cfg.n_rounds; ++r) {
    if (cfg.refit_interval > 0 && r > 0 && r % cfg.refit_interval == 0) {
      if (block_mode) {
        ++i;
        if (i >= n_blocks) {
          i = 0;
          ++e;
          shuffle_block_order(order, n, static_cast<std::int64_t>(cfg.random_state) + e);
        }
        load_block_multi(X, Y, order, i, bs, Xb, Yb);
        X_binned = binner.transform(Xb);
        partitioner.reset();  // its rows were the old block's
        F_block = scores_from_trees(class_base_scores, class_trees, K, Xb);
        codes_dirty = true;
        train_in_block = false;
      }

      MatrixXd G_block(bs, K);
      VectorXd t(bs);
      for (int q = 0; q < bs; ++q) {
        double ss = 0.0;
        for (int k = 0; k < K; ++k) {
          const double g = class_gradient(Yb(q, k), F_block(q, k), w(k));
          G_block(q, k) = g;
          ss += g * g;
        }
        t(q) = std::sqrt(ss);
      }

      if (cfg.convergence_tol > 0.0) {
        double sum = 0.0;
        for (int q = 0; q < bs; ++q) sum += t(q);
        const double m = sum / static_cast<double>(bs);
        refit_history.push_back(m);
        if (refit_history.size() >= 3) {
          const double h = refit_history[refit_history.size() - 3];
          if (cfg.convergence_tol > (h - m) / (h + 1e-12)) {
            convergence_round_ = r;
            break;
          }
        }
      }

      const bool guard = cfg.noise_guard && cfg.auto_noise && expansion_low;
      if (!block_mode && guard && cfg.refit_noise_floor > noise) {
        refresh_train_predictions();
      } else {
        R = do_resample(Xb, t, r, partitioner);
        noise = last_noise_modulation_ = R.noise_modulation;
        const bool discard = !all_finite(R.X) || !all_finite(R.y) || (guard && cfg.refit_noise_floor > R.noise_modulation);
        if (discard) {
          if (block_mode) {
            F_train = scores_from_trees(class_base_scores, class_trees, K, X_train);
          } else {
            refresh_train_predictions();
          }
        } else {
          X_train = std::move(R.X);
          idx = std::move(R.indices);
          n_syn = R.n_expanded;
          MatrixXd G_train(X_train.rows(), K);
          for (Index j = 0; j < idx.size(); ++j) G_train.row(j) = G_block.row(idx(j));
          if (n_syn > 0) assign_synthetic(*this, *partitioner, idx, X_train, n_syn, G_train);
          refresh_train_predictions();
          Y_train.resize(X_train.rows(), K);
          for (int k = 0; k < K; ++k)
            for (Index j = 0; j < X_train.rows(); ++j) Y_train(j, k) = sigmoid(F_train(j, k)) + G_train(j, k);
          codes_dirty = true;
          train_in_block = true;
        }
      }
    }

    // The round's K trees share one set of codes.
    if (codes_dirty) {
      if (n_syn == 0 && train_in_block) {
        codes_train.resize(idx.size(), X_binned.cols());
        for (Index j = 0; j < idx.size(); ++j) codes_train.row(j) = X_binned.row(idx(j));
      } else {
        codes_train = binner.transform(X_train);
      }
      codes_dirty = false;
    }
    VectorXd g(X_train.rows());
    for (int k = 0; k < K; ++k) {
      for (Index j = 0; j < g.size(); ++j) g(j) = class_gradient(Y_train(j, k), F_train(j, k), w(k));
      if (!all_finite(g)) g.setZero();
      const std::int32_t seed = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(cfg.random_state) + static_cast<std::uint32_t>(k) +
          static_cast<std::uint32_t>(K) * static_cast<std::uint32_t>(r));
      kolp::PartitionTree tree = grow_tree(X_train, codes_train, g, seed);
      tree.predict_into(X_train, p_train);
      add_tree_scores(F_train, k, lr, p_train);
      tree.predict_into(Xb, p_block);
      add_tree_scores(F_block, k, lr, p_block);
      class_trees[static_cast<std::size_t>(k)].push_back(BoostedTree{std::move(tree), feature_indices, lr});
    }
  }

  fitted = true;
  if (partitioner && partitioner->fitted) {
    geometry = partitioner;
    X_z = partitioner->X_z;
    partition_ids = partitioner->partition_ids;
    train_predictions.resize(0);
  }
  train_predictions_multi = F_block;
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
  const std::size_t lists = std::min(class_trees.size(), static_cast<std::size_t>(std::max(n_classes_, 0)));
  for (std::size_t k = 0; k < lists; ++k) {
    for (const BoostedTree& bt : class_trees[k]) {
      const std::vector<double>& v = bt.tree.feature_importances;
      const std::size_t m = std::min(d, v.size());
      for (std::size_t c = 0; c < m; ++c) s[c] += v[c];
    }
  }
  if (d == 0) return s;
  double total = 0.0;
  for (double v : s) total += v;
  if (total > 0.0) {
    for (double& v : s) v /= total;
  }
  return s;
}

}  // namespace tarnel
