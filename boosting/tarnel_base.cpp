/*
 * Holds the single-output boosting model together: it checks shapes and states, then hands the
 * work to the boosting loop, the re-sampling step and the tree builder. A fit enters through
 * fit_boosting, whose loop gets the model itself and so reads and writes its members. Scores come
 * from the stored trees on top of base_score, both for callers and for synthetic rows during
 * training. The queries on the partitioner go through the shared geometry handle instead and need
 * no trees.
 */
#include "boosting/tarnel_base.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/training/block_schedule.hpp"
#include "boosting/training/boosting_loop.hpp"
#include "boosting/training/ensemble_scores.hpp"
#include "boosting/training/feature_importances.hpp"
#include "boosting/input_checks.hpp"
#include "boosting/neighbours/knn_assign.hpp"
#include "boosting/training/objectives.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/kolp.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace tarnel {

namespace {

// Both a null handle and a partitioner that was never fitted end in the same exception, so callers
// can use the returned reference without further tests. The reference lives only as long as the
// handle keeps the partitioner.
const kolp::KOLP& require_geometry(const std::shared_ptr<kolp::KOLP>& geometry) {
  if (!geometry || !geometry->fitted) throw std::runtime_error("No geometry state: re-fit the model.");
  return *geometry;
}

}  // namespace

TarnelBase::TarnelBase(TarnelConfig cfg) : cfg(std::move(cfg)) {}

// The row count is unused here; it is in the signature for overrides whose limits depend on the
// training size.
void TarnelBase::check_targets(const Eigen::VectorXd& y, std::int64_t) const { require_finite_entries("y", y); }

// Inverts a gradient of the form y - F: with F = 2 and g = 0.5 the target is 2.5. A loss with
// another gradient has to override this. Each range writes only its own entries of t, so the
// parallel ranges need no locking.
Eigen::VectorXd TarnelBase::targets_from_gradients(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const {
  require_same_length(g, "g", F, "targets_from_gradients");
  Eigen::VectorXd t(g.size());
  kolp::parallel_for_ranges(g.size(), kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) t(i) = F(i) + g(i);
  });
  return t;
}

void TarnelBase::fit_boosting(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const StopCheck& stop_check) {
  if (y.size() != X.rows()) {
    throw std::invalid_argument(kolp::size_mismatch("fit_boosting", "X", X.rows(), "rows", "y", y.size(), "entries"));
  }
  const BoostingEnd end = run_boosting(*this, SingleOutputObjective(*this), X, y, stop_check);
  // Without a kept partitioner this step leaves train_predictions alone, so it stays paired with
  // the geometry of the earlier fit. In block mode the running scores cover one block only, hence
  // the pass over all of X.
  if (end.kept_partitioner) {
    // Outside block mode the block is X, whose running scores are its predictions over all trees.
    train_predictions = end.block_mode ? predict_from_trees(X, -1) : Eigen::VectorXd(end.block_scores.col(0));
  }
  end_fit(*this);
}

ResampleResult TarnelBase::do_resample(const Eigen::MatrixXd& X, const Eigen::VectorXd& target, int round,
                                       std::shared_ptr<kolp::KOLP>& geometry, NeighbourCache* neighbours) {
  return resample_step(cfg, X, target, round, geometry, neighbours, rho_trace, yw_eff_trace, knn_distances);
}

void TarnelBase::shuffle_block_order(std::vector<int>& order, int n, std::int64_t seed) {
  tarnel::shuffle_block_order(order, n, seed);
}

void TarnelBase::load_block(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<int>& order, int i,
                            int bs, Eigen::MatrixXd& Xb, Eigen::VectorXd& yb) {
  if (y.size() != X.rows()) {
    throw std::invalid_argument(kolp::size_mismatch("load_block", "X", X.rows(), "rows", "y", y.size(), "entries"));
  }
  load_block_rows(X, order, i, bs, Xb);  // checks the block and its row numbers
  // Widened before multiplying, since i * bs can pass the int range. With i = 2 and bs = 100 the
  // block reads order[200] to order[299].
  const std::int64_t first = static_cast<std::int64_t>(i) * bs;
  yb.resize(bs);
  for (int r = 0; r < bs; ++r) yb(r) = y(order[static_cast<std::size_t>(first + r)]);
}

void TarnelBase::refresh_train_predictions(const Eigen::MatrixXd& X_train, const Eigen::VectorXi& idx, int n_syn,
                                           const Eigen::VectorXd& F_block, Eigen::VectorXd& F_train) const {
  const Eigen::Index k = idx.size();
  // The row count of X_train matters only when synthetic rows are read from its end; with n_syn =
  // 0 it is not compared.
  if (n_syn < 0 || (n_syn > 0 && k + n_syn != X_train.rows())) {
    throw std::invalid_argument("refresh_train_predictions: X_train has " + std::to_string(X_train.rows()) +
                                " rows, idx " + std::to_string(k) + " and n_syn " + std::to_string(n_syn));
  }
  for (Eigen::Index j = 0; j < k; ++j) {
    if (idx(j) < 0 || idx(j) >= F_block.size()) {
      throw std::invalid_argument("refresh_train_predictions: idx names row " + std::to_string(idx(j)) + " of a block of " +
                                  std::to_string(F_block.size()));
    }
  }
  // Synthetic rows have no entry in F_block, so their scores are computed through all trees stored
  // so far. The empty case still has one column, matching the single score column taken below.
  const Eigen::MatrixXd synthetic =
      n_syn > 0 ? Eigen::MatrixXd(predict_from_trees(X_train.bottomRows(n_syn), -1)) : Eigen::MatrixXd(0, 1);
  F_train = kept_then_synthetic(F_block, idx, synthetic).col(0);
}

kolp::PartitionTree TarnelBase::grow_tree(const Eigen::MatrixXd& X, const kolp::BinCodes& codes, const Eigen::VectorXd& g,
                                          std::int32_t seed, Eigen::VectorXi* leaf_ids,
                                          const kolp::CodeGroups* groups) const {
  require_max_depth("grow_tree", cfg.max_depth);
  kolp::PartitionTree tree;
  kolp::TreeParams params;
  // The depth check above must come first, because a negative or too large shift is undefined. A
  // max_depth of 3 gives 16, twice the 8 leaves a binary tree of that depth can have, so depth is
  // the limit that binds.
  params.leaf_limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(2) << cfg.max_depth);
  params.min_samples_leaf = cfg.min_samples_leaf;
  params.max_depth = cfg.max_depth;
  params.n_bins = cfg.n_bins;
  params.split_strategy = kolp::SplitStrategy::Random;
  params.random_state = seed;

  // Every boosting tree splits at the model binner's edges, read in place: a stored tree keeps only
  // its nodes, and no round allocates a copy of the table between the trees it keeps.
  Eigen::VectorXi ids = tree.build(X, codes, feature_indices, {}, g, params, bin_edges, groups);
  if (leaf_ids) *leaf_ids = std::move(ids);
  return tree;
}

Eigen::VectorXd TarnelBase::knn_assign_y(const Eigen::MatrixXd& Z_query, const Eigen::MatrixXd& Z_ref,
                                         const Eigen::VectorXd& y_ref) const {
  // Although const, this passes the mutable knn_distances on as the distance table, so calls on
  // one model must not overlap.
  return knn_assign(Z_query, Z_ref, y_ref, knn_distances);
}

// Does not ask for a fitted model, which lets refresh_train_predictions use it on a partly grown
// ensemble. Asking for more trees than are stored throws instead of being cut down.
Eigen::VectorXd TarnelBase::predict_from_trees(const Eigen::MatrixXd& X, int n_trees) const {
  const std::size_t stored = trees.size();
  if (n_trees >= 0 && static_cast<std::size_t>(n_trees) > stored) {
    throw std::invalid_argument("predict_from_trees: " + std::to_string(n_trees) + " trees asked, " +
                                std::to_string(stored) + " stored");
  }
  const std::size_t n = n_trees < 0 ? stored : static_cast<std::size_t>(n_trees);
  if (n > 0) require_columns(X, feature_indices.size(), "predict_from_trees");

  // Tree by tree, product first: the same additions as the running scores of the boosting loop.
  return scores_over_trees(base_score, trees, n, X);
}

Eigen::VectorXd TarnelBase::predict_raw(const Eigen::MatrixXd& X) const {
  if (!fitted) throw std::runtime_error("Model not fitted");
  // Repeated here because predict_from_trees skips the column check when there are no trees.
  require_columns(X, feature_indices.size(), "predict_raw");
  return predict_from_trees(X, -1);
}

Eigen::MatrixXd TarnelBase::to_z(const Eigen::MatrixXd& X) const {
  const kolp::KOLP& p = require_geometry(geometry);
  // Compared with the partitioner's own columns, not feature_indices, since the partitioner may
  // come from an earlier fit than the trees.
  require_columns(X, static_cast<std::size_t>(p.X_z.cols()), "to_z");
  return p.to_z(X);
}

Eigen::VectorXi TarnelBase::apply(const Eigen::MatrixXd& X) const {
  const kolp::KOLP& p = require_geometry(geometry);
  require_columns(X, static_cast<std::size_t>(p.X_z.cols()), "apply");
  return p.apply(X);
}

std::vector<double> TarnelBase::feature_importances() const {
  // A fitted model has one entry per column, zeros when it grew no tree.
  if (!fitted) return {};
  // One output means one tree list, so the accessor ignores its index and the count passed is 1.
  return summed_importances(
      feature_indices.size(), [&](std::size_t) -> const std::vector<BoostedTree>& { return trees; }, 1,
      kSingleOutputImportanceFloor);
}

}  // namespace tarnel
