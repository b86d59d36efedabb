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
#include "partitioning/compute_pool.hpp"
#include "partitioning/kolp.hpp"

namespace tarnel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

// Rows order(i * bs + r), r < bs, of X and Y.
void load_block_multi(const MatrixXd& X, const MatrixXd& Y, const std::vector<int>& order, int i, int bs,
                      MatrixXd& Xb, MatrixXd& Yb) {
  load_block_rows(X, order, i, bs, Xb);
  load_block_rows(Y, order, i, bs, Yb);
}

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
                                                            const VectorXd& class_weights,
                                                            const StopCheck& stop_check) {
  if (Y.cols() == 0) {
    throw std::invalid_argument("fit: Y is " + std::to_string(Y.rows()) + " x 0, need at least one class column");
  }
  if (Y.rows() != X.rows()) {
    throw std::invalid_argument("fit: Y has " + std::to_string(Y.rows()) + " rows, X has " +
                                std::to_string(X.rows()));
  }
  if (Y.cols() > INT_MAX) {
    throw std::invalid_argument("fit: Y has " + std::to_string(Y.cols()) + " columns, at most " +
                                std::to_string(INT_MAX));
  }
  require_fit_input("fit", X, cfg);
  require_finite_entries("Y", Y);
  require_entries("Y", Y, [](double v) { return v >= 0.0 && v <= 1.0; }, "a value outside [0, 1]");
  if (class_weights.size() != Y.cols()) {
    throw std::invalid_argument("fit: class_weights has " + std::to_string(class_weights.size()) +
                                " entries, Y has " + std::to_string(Y.cols()) + " columns");
  }
  require_finite_entries("class_weights", class_weights);

  // Setup.
  const int n = static_cast<int>(X.rows());
  const int K = static_cast<int>(Y.cols());
  n_classes_ = K;
  this->class_weights = class_weights;
  const VectorXd w = this->class_weights;

  BlockSchedule blocks(cfg, n);
  const bool block_mode = blocks.block_mode;
  const int bs = blocks.bs;
  MatrixXd X_block;
  MatrixXd Y_block;
  if (block_mode) load_block_multi(X, Y, blocks.order, blocks.i, bs, X_block, Y_block);
  // Outside block mode the block is X and Y themselves.
  const MatrixXd& Xb = block_mode ? X_block : X;
  const MatrixXd& Yb = block_mode ? Y_block : Y;

  class_trees.resize(static_cast<std::size_t>(K));
  for (std::vector<BoostedTree>& list : class_trees) {
    list.clear();
    list.reserve(static_cast<std::size_t>(cfg.n_rounds));
  }

  std::vector<BoostedTree>().swap(trees);
  begin_fit(*this, X, Xb);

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
  // As in fit_boosting, the noise estimates on one partitioner's rows share their neighbours.
  NeighbourCache neighbours;
  ResampleResult R = first_resample(*this, Xb, first_target, partitioner, &neighbours);
  // As in fit_boosting, the round of the step whose next step's neighbours are still to be searched for.
  int search_after = 0;
  MatrixXd X_train = std::move(R.X);
  VectorXi idx = std::move(R.indices);
  int n_syn = R.n_expanded;

  MatrixXd Y_train(X_train.rows(), K);
  for (Index j = 0; j < idx.size(); ++j) Y_train.row(j) = Yb.row(idx(j));
  if (n_syn > 0) assign_synthetic(*this, *partitioner, idx, X_train, n_syn, Y_train);

  MatrixXd F_train = base_rows(X_train.rows());
  // As in fit_boosting: codes are rebuilt only when X_train changes, and then its kept rows are rows
  // of the current block.
  bool codes_dirty = true;
  kolp::BinCodes codes_train;
  kolp::CodeGroups groups_train;

  // Kept rows from the block's scores, synthetic rows through the trees.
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
  VectorXi leaf_ids;
  // As in fit_boosting: while the kept training rows are rows idx of the current block, their block
  // scores are their training ones, and the other rows add the rounds' trees when the scores are read.
  bool kept_in_block = true;
  std::vector<int> outside = rows_outside(idx, bs);
  std::size_t caught_up = 0;  // rounds whose trees F_block holds for the rows outside idx
  const auto catch_up = [&] {
    const std::size_t rounds = class_trees.front().size();
    if (kept_in_block) {
      for (int k = 0; k < K; ++k) {
        add_trees_for_rows(F_block.col(k), Xb, outside, class_trees[static_cast<std::size_t>(k)], caught_up);
        for (Index j = 0; j < idx.size(); ++j) F_block(idx(j), k) = F_train(j, k);
      }
    }
    caught_up = rounds;
  };
  for (int r = 0; r < cfg.n_rounds; ++r) {
    if (stop_check) stop_check();
    if (cfg.refit_interval > 0 && r > 0 && r % cfg.refit_interval == 0) {
      if (block_mode) {
        blocks.advance();
        load_block_multi(X, Y, blocks.order, blocks.i, bs, X_block, Y_block);
        X_binned = binner.transform(Xb);
        partitioner.reset();  // its rows were the old block's
        F_block = scores_from_trees(class_base_scores, class_trees, K, Xb);
        kept_in_block = false;
      }
      catch_up();

      MatrixXd G_block(bs, K);
      VectorXd t(bs);
      for (int q = 0; q < bs; ++q) {
        double ss = 0.0;
        for (int k = 0; k < K; ++k) {
          const double g = logistic_gradient(Yb(q, k), F_block(q, k), w(k));
          G_block(q, k) = g;
          ss += g * g;
        }
        t(q) = std::sqrt(ss);
      }

      if (converged(refit_history, t, cfg.convergence_tol)) {
        convergence_round_ = r;
        break;
      }
      // As in fit_boosting, a skipped or discarded step keeps the training set, whose running scores
      // F_train are already those through all trees so far.
      // As in fit_boosting, a training set of real rows of this block alone is gathered again if need be.
      const bool regather = n_syn == 0 && kept_in_block;
      if (regather) X_train = MatrixXd();
      const bool resampled = refit_resample(*this, Xb, t, r, block_mode, partitioner, R, &neighbours);
      search_after = r;
      if (resampled) {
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
        kept_in_block = true;
        outside = rows_outside(idx, bs);
      } else if (regather) {
        X_train = Xb(idx, Eigen::all);
      }
    }

    // The round's K trees share one set of codes.
    if (codes_dirty) {
      codes_train = training_codes(binner, X_binned, X_train, idx);
      groups_train = kolp::CodeGroups(codes_train, X_train.rows(), feature_indices.size());
      codes_dirty = false;
    }
    // As in fit_boosting, the search starts once the codes and groups are built.
    if (search_after >= 0) {
      search_next_neighbours(*this, search_after, block_mode, partitioner, neighbours);
      search_after = -1;
    }
    VectorXd g(X_train.rows());
    for (int k = 0; k < K; ++k) {
      if (k > 0 && stop_check) stop_check();
      kolp::parallel_for_ranges(g.size(), kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t j = begin; j < end; ++j) g(j) = logistic_gradient(Y_train(j, k), F_train(j, k), w(k));
      });
      zero_if_not_finite(g);
      kolp::PartitionTree tree = grow_tree(X_train, codes_train, g, tree_seed(cfg.random_state, r, k, K), &leaf_ids,
                                           &groups_train);
      leaf_values(tree, leaf_ids, p_train);
      add_scaled(F_train.col(k), lr, p_train);
      if (!kept_in_block) {
        tree.predict_into(Xb, p_block);
        add_scaled(F_block.col(k), lr, p_block);
      }
      class_trees[static_cast<std::size_t>(k)].push_back(BoostedTree{std::move(tree), feature_indices, lr});
    }
    if (!kept_in_block) caught_up = class_trees.front().size();
  }
  catch_up();
  // As in fit_boosting, a search ahead for a step the fit never reached stops here.
  neighbours.clear();

  fitted = true;
  // The training set is done with: free it before the partitioner's rows are copied into the model.
  X_train = MatrixXd();
  Y_train = MatrixXd();
  F_train = MatrixXd();
  codes_train = kolp::BinCodes();
  groups_train = kolp::CodeGroups();
  if (keep_partitioner(*this, partitioner)) train_predictions.resize(0);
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
