#include "boosting/training/boosting_loop.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/training/block_schedule.hpp"
#include "boosting/config_texts.hpp"
#include "boosting/training/ensemble_scores.hpp"
#include "boosting/input_checks.hpp"
#include "boosting/training/objectives.hpp"
#include "boosting/resampling/resample.hpp"
#include "boosting/resampling/resample_drivers.hpp"
#include "boosting/training/seeds.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/kolp.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnel {

bool tree_values_finite(const kolp::PartitionTree& tree) {
  for (const kolp::PartitionNode& node : tree.nodes)
    if (node.is_leaf && !std::isfinite(node.value)) return false;
  for (const double share : tree.feature_importances)
    if (!std::isfinite(share)) return false;
  return true;
}

bool converged(std::vector<double>& history, const Eigen::VectorXd& g, double tol) {
  if (!(tol > 0.0)) return false;
  double sum = 0.0;
  for (Eigen::Index j = 0; j < g.size(); ++j) sum += std::fabs(g(j));
  const double m = sum / static_cast<double>(g.size());
  history.push_back(m);
  if (history.size() < 3) return false;
  const double h = history[history.size() - 3];
  // A NaN ratio never stops; a rising statistic (a negative ratio) does.
  return tol > (h - m) / (h + 1e-12);
}

namespace {

// Kept rows ahead whose codes training_codes asks for before it copies them, and the bytes and the
// least rows of one of its ranges.
constexpr std::ptrdiff_t kCodesAhead = 16;
constexpr std::ptrdiff_t kCodesBytes = std::ptrdiff_t{1} << 16;
constexpr std::ptrdiff_t kMinCodesRows = 256;

}  // namespace

kolp::BinCodes training_codes(const kolp::Binner& binner, const kolp::BinCodes& block_codes,
                              const Eigen::MatrixXd& X_train, const Eigen::VectorXi& idx) {
  // Binning is row by row, so gathered codes equal those of binning all of X_train.
  const Eigen::Index k = idx.size();
  const Eigen::Index s = X_train.rows() - k;
  kolp::BinCodes codes(X_train.rows(), block_codes.cols());
  const Eigen::Index width = block_codes.cols();
  // Ranges of about kCodesBytes, so that a wide set's rows still go to every thread.
  const std::ptrdiff_t grain = std::max<std::ptrdiff_t>(kMinCodesRows, kCodesBytes / std::max<Eigen::Index>(width, 1));
  kolp::parallel_for_ranges(k, grain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    // The kept rows lie anywhere in the block: the lines of those a few on are asked for ahead.
    for (std::ptrdiff_t j = begin; j < end; ++j) {
      if (j + kCodesAhead < end) __builtin_prefetch(block_codes.data() + idx(j + kCodesAhead) * width);
      std::copy_n(block_codes.data() + idx(j) * width, width, codes.data() + j * width);
    }
  });
  if (s > 0) codes.bottomRows(s) = binner.transform(X_train.bottomRows(s));
  return codes;
}

void begin_fit(TarnelBase& model, const Eigen::MatrixXd& X, const Eigen::MatrixXd& Xb) {
  model.convergence_round_ = -1;
  model.rho_trace.clear();
  model.yw_eff_trace.clear();
  model.refit_history.clear();
  model.n_train_ = static_cast<int>(X.rows());
  model.feature_indices.resize(static_cast<std::size_t>(X.cols()));
  std::iota(model.feature_indices.begin(), model.feature_indices.end(), 0);

  model.binner.fit(X, model.cfg.n_bins);
  model.X_binned = model.binner.transform(Xb);
  model.bin_edges = kolp::split_thresholds(model.binner);
}

bool keep_partitioner(TarnelBase& model, const std::shared_ptr<kolp::KOLP>& partitioner) {
  if (!partitioner || !partitioner->fitted) return false;
  model.geometry = partitioner;
  model.X_z.resize(partitioner->X_z.rows(), partitioner->X_z.cols());
  kolp::parallel_copy(partitioner->X_z.data(), partitioner->X_z.size(), model.X_z.data());
  model.partition_ids = partitioner->partition_ids;
  return true;
}

void repack_trees(std::vector<BoostedTree>& trees) {
  // Every copy is made before any original is freed: a copy never takes the block its original left.
  std::vector<BoostedTree> packed(trees.begin(), trees.end());
  trees.swap(packed);
}

void end_fit(TarnelBase& model) {
  repack_trees(model.trees);
  model.knn_distances = Eigen::MatrixXd();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

namespace {

// The values of a new training set (kept rows idx of the block, then n_syn synthetic rows of X_train):
// the step's own targets when the objective trains on them, otherwise every column of source, the kept
// rows' entries gathered and the synthetic rows' assigned from their neighbours in the partitioner's space.
Eigen::MatrixXd training_values(const TarnelBase& model, const Objective& objective, const ResampleResult& R,
                                const Objective::Targets& source, const kolp::KOLP* partitioner,
                                const Eigen::VectorXi& idx, const Eigen::MatrixXd& X_train, int n_syn) {
  if (objective.trains_on_step_targets()) return R.y;
  const Eigen::Index n_kept = idx.size();
  Eigen::MatrixXd T(X_train.rows(), source.cols());
  for (Eigen::Index j = 0; j < n_kept; ++j) T.row(j) = source.row(idx(j));
  if (n_syn > 0) {
    Eigen::MatrixXd Z_ref(n_kept, partitioner->X_z.cols());
    for (Eigen::Index j = 0; j < n_kept; ++j) Z_ref.row(j) = partitioner->X_z.row(idx(j));
    const Eigen::MatrixXd Z_syn = partitioner->to_z(X_train.bottomRows(n_syn));
    for (Eigen::Index k = 0; k < T.cols(); ++k) {
      const Eigen::VectorXd y_ref = T.col(k).head(n_kept);
      T.col(k).tail(n_syn) = model.knn_assign_y(Z_syn, Z_ref, y_ref);
    }
  }
  return T;
}

}  // namespace

BoostingEnd run_boosting(TarnelBase& model, const Objective& objective, const Eigen::MatrixXd& X,
                         const Objective::Targets& Y, const StopCheck& stop_check) {
  const TarnelConfig& cfg = model.cfg;
  require_fit_input(objective.where(), X, cfg);
  require_known_texts(objective.where(), cfg, false);
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  BlockSchedule blocks(cfg, n);
  const bool block_mode = blocks.block_mode;
  const int bs = blocks.bs;
  // Targets are limited by the largest set a tree trains on: with synthetic rows, far more than n.
  const std::int64_t training_rows =
      objective.boosts_plainly(d) ? n : std::max<std::int64_t>(n, max_training_rows(cfg, bs));
  objective.check_targets(Y, training_rows);
  objective.reset_outputs();

  // Setup.
  const int K = objective.n_outputs();
  // Every block goes to the partitioner, which needs two rows; plain boosting takes one.
  if (block_mode && bs < 2 && !objective.boosts_plainly(d)) {
    throw std::invalid_argument(std::string(objective.where()) + ": sample_block_n is " + std::to_string(bs) +
                                ", must be >= 2 (or <= 0 for no blocks)");
  }
  Eigen::MatrixXd X_block;
  Eigen::MatrixXd Y_block;
  const auto load_next_block = [&] {
    load_block_rows(X, blocks.order, blocks.i, bs, X_block);
    load_block_rows(Y, blocks.order, blocks.i, bs, Y_block);
  };
  if (block_mode) load_next_block();
  // Outside block mode the block is X and Y themselves.
  const Eigen::MatrixXd& Xb = block_mode ? X_block : X;
  const auto block_targets = [&]() -> Objective::Targets { return block_mode ? Objective::Targets(Y_block) : Y; };
  const auto column_trees = [&](int k) -> const std::vector<BoostedTree>& { return objective.trees(k); };

  begin_fit(model, X, Xb);

  const double lr = cfg.learning_rate;
  // The targets' and weights' limit keeps the trees of round 0 finite: what overflows later, the
  // learning rate made grow.
  const auto not_finite = [&](int r, bool tree_finite) {
    throw std::invalid_argument(std::string(objective.where()) + ": learning_rate is " + number_text(lr) +
                                ", too large: the " + (tree_finite ? "scores" : "split gains") +
                                " are no longer finite after round " + std::to_string(r));
  };
  Eigen::VectorXd p_block;
  Eigen::VectorXi leaf_ids;
  Eigen::VectorXd base;
  Eigen::MatrixXd F_block;
  const auto base_rows = [&](Eigen::Index rows) {
    Eigen::MatrixXd F(rows, K);
    for (int k = 0; k < K; ++k) F.col(k).setConstant(base(k));
    return F;
  };
  // One tree per column, all on the round's training set; also_block adds them to the block's scores.
  const auto grow_round = [&](int r, const Eigen::MatrixXd& X_t, const kolp::BinCodes& codes,
                              const kolp::CodeGroups& groups, const Objective::Targets& Y_t, Eigen::MatrixXd& F_t,
                              bool also_block) {
    for (int k = 0; k < K; ++k) {
      if (k > 0 && stop_check) stop_check();
      Eigen::VectorXd g = objective.gradients(Y_t, F_t, k);
      const auto seed = tree_seed(cfg.random_state, r, k, K);
      BoostedTree bt{model.grow_tree(X_t, codes, g, seed, &leaf_ids, &groups), model.feature_indices, lr};
      // A NaN or infinite gradient leaves its leaf's value NaN or infinite, so the gradients are
      // looked through only when a value of the tree is not finite; the tree then grows on zeros.
      bool tree_finite = tree_values_finite(bt.tree);
      if (!tree_finite && !all_finite(g)) {
        g.setZero();
        bt.tree = model.grow_tree(X_t, codes, g, seed, &leaf_ids, &groups);
        tree_finite = tree_values_finite(bt.tree);
      }
      bool finite = add_leaf_values(F_t.col(k), lr, bt.tree, leaf_ids);
      if (also_block) {
        bt.tree.predict_into(Xb, p_block);
        finite = add_scaled(F_block.col(k), lr, p_block) && finite;
      }
      if (!finite || !tree_finite) not_finite(r, tree_finite);
      objective.trees(k).push_back(std::move(bt));
    }
  };

  if (objective.boosts_plainly(d)) {
    base = objective.initial_scores(block_targets());
    F_block = base_rows(bs);
    const std::size_t n_feat = model.feature_indices.size();
    const kolp::CodeGroups groups(model.X_binned, Xb.rows(), n_feat,
                                  kolp::CodeGroups::root_reads_rows(Xb.rows(), n_feat));
    for (int r = 0; r < cfg.n_rounds; ++r) {
      if (stop_check) stop_check();
      grow_round(r, Xb, model.X_binned, groups, block_targets(), F_block, false);
    }
    model.fitted = true;
    return {block_mode, false, Eigen::MatrixXd()};
  }

  if (objective.scores_from_block()) {
    base = objective.initial_scores(block_targets());
    F_block = base_rows(bs);
  }
  // The first step works on the first column's targets; one training set serves every column.
  std::shared_ptr<kolp::KOLP> partitioner;
  // In block mode, the previous block's partitioner until the next step has run.
  std::shared_ptr<kolp::KOLP> last_partitioner;
  // The noise estimates of the steps on one partitioner's rows share their neighbours.
  NeighbourCache neighbours;
  ResampleResult R = first_resample(model, Xb, block_targets().col(0), partitioner, &neighbours);
  // Round of the step whose next step's neighbours are still to be searched for, or -1.
  int search_after = 0;
  Eigen::MatrixXd X_train = std::move(R.X);
  Eigen::VectorXi idx = std::move(R.indices);
  int n_syn = R.n_expanded;
  Eigen::MatrixXd Y_train = training_values(model, objective, R, block_targets(), partitioner.get(), idx, X_train, n_syn);
  if (!objective.scores_from_block()) {
    base = objective.initial_scores(Y_train);
    F_block = base_rows(bs);
  }
  Eigen::MatrixXd F_train = base_rows(X_train.rows());

  // Codes are rebuilt only when X_train changes, and then its kept rows are rows of the current block.
  // After a discard at a block change the earlier codes still describe the kept training rows.
  bool codes_dirty = true;
  kolp::BinCodes codes_train;
  kolp::CodeGroups groups_train;
  // The kept training rows are rows idx of the current block: their block scores are their training ones,
  // and the block's other rows add the trees only when the block scores are read. Until then F_block
  // holds the first `caught_up` rounds' trees for those rows.
  bool kept_in_block = true;
  std::vector<int> outside = rows_outside(idx, bs);
  std::size_t caught_up = 0;
  const auto catch_up = [&] {
    const std::size_t rounds = objective.trees(0).size();
    if (kept_in_block) {
      for (int k = 0; k < K; ++k) {
        add_trees_for_rows(F_block.col(k), Xb, outside, objective.trees(k), caught_up);
        for (Eigen::Index j = 0; j < idx.size(); ++j) F_block(idx(j), k) = F_train(j, k);
      }
    }
    caught_up = rounds;
  };
  // Kept rows from the block's scores, synthetic rows through the trees.
  const auto refresh_train_scores = [&] {
    const Eigen::MatrixXd synthetic = n_syn > 0 ? scores_over_columns(base, column_trees, X_train.bottomRows(n_syn))
                                                : Eigen::MatrixXd(0, K);
    F_train = kept_then_synthetic(F_block, idx, synthetic);
  };

  for (int r = 0; r < cfg.n_rounds; ++r) {
    if (stop_check) stop_check();
    if (cfg.refit_interval > 0 && r > 0 && r % cfg.refit_interval == 0) {
      if (block_mode) {
        blocks.advance();
        load_next_block();
        model.X_binned = model.binner.transform(Xb);
        // Its rows were the old block's; it stays the model's geometry if training stops here.
        last_partitioner = std::move(partitioner);
        F_block = scores_over_columns(base, column_trees, Xb);
        kept_in_block = false;
      }
      catch_up();
      const Eigen::MatrixXd G_block = objective.block_gradients(block_targets(), F_block);
      const Eigen::VectorXd target = objective.resample_target(G_block);
      if (converged(model.refit_history, target, cfg.convergence_tol)) {
        model.convergence_round_ = r;
        if (!partitioner) partitioner = std::move(last_partitioner);
        break;
      }
      last_partitioner.reset();
      // A skipped or discarded step keeps the training set; its running scores F_train are then already
      // those through all trees so far, so refreshing them would recompute the same values.
      // A training set of real rows of this block alone can be gathered again: it need not stay alive
      // while the step builds the next one.
      const bool regather = n_syn == 0 && kept_in_block;
      if (regather) X_train = Eigen::MatrixXd();
      const bool resampled = refit_resample(model, Xb, target, r, block_mode, partitioner, R, &neighbours);
      search_after = r;
      if (resampled) {
        X_train = std::move(R.X);
        idx = std::move(R.indices);
        n_syn = R.n_expanded;
        const Eigen::MatrixXd G_train =
            training_values(model, objective, R, G_block, partitioner.get(), idx, X_train, n_syn);
        refresh_train_scores();
        Y_train = objective.targets_from_gradients(G_train, F_train);
        codes_dirty = true;
        kept_in_block = true;
        outside = rows_outside(idx, bs);
      } else if (regather) {
        X_train = Xb(idx, Eigen::all);
      }
    }

    // The round's trees share one set of codes.
    if (codes_dirty) {
      codes_train = training_codes(model.binner, model.X_binned, X_train, idx);
      // The rows by code are read only by a root filled on one thread.
      const std::size_t n_feat = model.feature_indices.size();
      groups_train = kolp::CodeGroups(codes_train, X_train.rows(), n_feat,
                                      kolp::CodeGroups::root_reads_rows(X_train.rows(), n_feat));
      codes_dirty = false;
    }
    // Only now: the search would have taken the pool's workers from the codes and groups.
    if (search_after >= 0) {
      search_next_neighbours(model, search_after, block_mode, partitioner, neighbours);
      search_after = -1;
    }
    grow_round(r, X_train, codes_train, groups_train, Y_train, F_train, !kept_in_block);
    if (!kept_in_block) caught_up = objective.trees(0).size();
  }
  // In block mode only a model that keeps the final block's scores reads them once more.
  if (!block_mode || objective.keeps_block_scores()) catch_up();
  // A search ahead for a step the fit never reached stops here.
  neighbours.clear();

  model.fitted = true;
  // The training set is done with: free it before the partitioner's rows are copied into the model.
  X_train = Eigen::MatrixXd();
  Y_train = Eigen::MatrixXd();
  F_train = Eigen::MatrixXd();
  codes_train = kolp::BinCodes();
  groups_train = kolp::CodeGroups();
  const bool kept = keep_partitioner(model, partitioner);
  return {block_mode, kept, std::move(F_block)};
}

}  // namespace tarnel
