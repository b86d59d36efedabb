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
  T.topRows(n_kept) = source(idx, Eigen::all);
  if (n_syn > 0) {
    const Eigen::MatrixXd Z_ref = partitioner->X_z(idx, Eigen::all);
    const Eigen::MatrixXd Z_syn = partitioner->to_z(X_train.bottomRows(n_syn));
    for (Eigen::Index k = 0; k < T.cols(); ++k) {
      const Eigen::VectorXd y_ref = T.col(k).head(n_kept);
      T.col(k).tail(n_syn) = model.knn_assign_y(Z_syn, Z_ref, y_ref);
    }
  }
  return T;
}

// The set a round's trees grow on: kept rows idx of a block, then n_syn synthetic rows.
struct TrainingSet {
  Eigen::MatrixXd X;        // kept rows, then synthetic rows
  Eigen::VectorXi idx;      // the kept rows' numbers in the block they were kept from
  int n_syn = 0;            // synthetic rows
  Eigen::MatrixXd Y;        // rows x K values the trees fit
  Eigen::MatrixXd F;        // rows x K running scores, through every tree so far
  kolp::BinCodes codes;     // of X, shared by a round's trees
  kolp::CodeGroups groups;  // of codes
  // codes and groups are not yet those of X: set when a step's training set is taken, cleared by
  // build_codes. A regathered X or a block change leaves it, as the kept rows stay the same.
  bool codes_stale = true;
};

// One fit, from its first block to what it leaves the model; run_boosting has checked the input.
// A plain fit grows every tree on the block itself. A re-sampling fit runs these steps, in order:
//   first_step            the first training set and the starting scores
//   every round r:
//     refit_step          at a refit round: change_block (block mode), catch_up, the step, take_step
//     build_codes         when the training set changed
//     search_ahead        after a step, the next step's neighbours
//     grow_training_round
//   finish                the final block's scores, the partitioner the model keeps
class BoostingFit {
 public:
  // blocks  the fit's schedule; loads its first block and begins the fit on the model
  BoostingFit(TarnelBase& model, const Objective& objective, const Eigen::MatrixXd& X, const Objective::Targets& Y,
              const StopCheck& stop_check, BlockSchedule blocks);

  BoostingEnd boost_plainly();
  BoostingEnd boost_resampled();

 private:
  // The current block: in block mode the loaded copies, otherwise X and Y themselves.
  const Eigen::MatrixXd& block_rows() const { return blocks_.block_mode ? X_block_ : X_; }
  Objective::Targets block_targets() const { return blocks_.block_mode ? Objective::Targets(Y_block_) : Y_; }
  void load_block();
  // base_ and the block's scores from targets Y
  void start_scores(const Objective::Targets& Y);
  Eigen::MatrixXd base_rows(Eigen::Index rows) const;
  // rows' scores through all of every column's trees
  Eigen::MatrixXd scores_of(const Eigen::MatrixXd& rows) const;
  [[noreturn]] void throw_not_finite(int r, bool tree_finite) const;
  // One tree per column on X_t, added to its scores F_t; also_block adds them to F_block_ too.
  void grow_round(int r, const Eigen::MatrixXd& X_t, const kolp::BinCodes& codes, const kolp::CodeGroups& groups,
                  const Objective::Targets& Y_t, Eigen::MatrixXd& F_t, bool also_block);

  void first_step();
  bool is_refit_round(int r) const;
  // false when the fit has converged and stops before round r
  bool refit_step(int r);
  void change_block();
  void catch_up();
  // R  a step's result on the block, G_block  the block gradients it was made from
  void take_step(ResampleResult& R, const Eigen::MatrixXd& G_block);
  void build_codes();
  void search_ahead();
  void grow_training_round(int r);
  BoostingEnd finish();

  TarnelBase& model_;
  const Objective& objective_;
  const TarnelConfig& cfg_;
  const Eigen::MatrixXd& X_;
  const Objective::Targets& Y_;
  const StopCheck& stop_check_;
  const int K_;
  BlockSchedule blocks_;
  Eigen::MatrixXd X_block_;  // block mode: the current block's rows and targets
  Eigen::MatrixXd Y_block_;
  Eigen::VectorXd base_;     // K starting scores
  Eigen::MatrixXd F_block_;  // bs x K scores of the current block's rows, as far as caught_up_ says
  Eigen::VectorXd p_block_;  // grow_round's: a tree's predictions for the block
  Eigen::VectorXi leaf_ids_;  // grow_round's: the training rows' leaves in the latest tree

  // Re-sampling fits only.
  std::shared_ptr<kolp::KOLP> partitioner_;  // of the latest step
  // In block mode, the previous block's partitioner from a block change until the next step has run.
  std::shared_ptr<kolp::KOLP> last_partitioner_;
  // The noise estimates of the steps on one partitioner's rows share their neighbours.
  NeighbourCache neighbours_;
  // Round of the latest step, until search_ahead starts the search for the next step's neighbours (after
  // build_codes: the search would take the pool's workers from the codes and groups); then -1.
  int search_after_ = -1;
  TrainingSet train_;
  // The training set's kept rows are rows idx of the current block, whose block scores are then their
  // training ones: the trees are not added to F_block_ as they grow, catch_up brings it up to date when it
  // is read. Set by the first step and take_step; cleared by change_block, after which the training rows
  // are an earlier block's and grow_training_round adds every tree to F_block_ as well.
  bool kept_in_block_ = true;
  std::vector<int> outside_;  // the current block's rows the training set does not keep
  // Rounds whose trees F_block_ holds: all of them but while kept_in_block_, between catch_ups.
  std::size_t caught_up_ = 0;
};

BoostingFit::BoostingFit(TarnelBase& model, const Objective& objective, const Eigen::MatrixXd& X,
                         const Objective::Targets& Y, const StopCheck& stop_check, BlockSchedule blocks)
    : model_(model),
      objective_(objective),
      cfg_(model.cfg),
      X_(X),
      Y_(Y),
      stop_check_(stop_check),
      K_(objective.n_outputs()),
      blocks_(std::move(blocks)) {
  if (blocks_.block_mode) load_block();
  begin_fit(model_, X_, block_rows());
}

void BoostingFit::load_block() {
  load_block_rows(X_, blocks_.order, blocks_.i, blocks_.bs, X_block_);
  load_block_rows(Y_, blocks_.order, blocks_.i, blocks_.bs, Y_block_);
}

void BoostingFit::start_scores(const Objective::Targets& Y) {
  base_ = objective_.initial_scores(Y);
  F_block_ = base_rows(blocks_.bs);
}

Eigen::MatrixXd BoostingFit::base_rows(Eigen::Index rows) const {
  Eigen::MatrixXd F(rows, K_);
  for (int k = 0; k < K_; ++k) F.col(k).setConstant(base_(k));
  return F;
}

Eigen::MatrixXd BoostingFit::scores_of(const Eigen::MatrixXd& rows) const {
  return scores_over_columns(
      base_, [this](int k) -> const std::vector<BoostedTree>& { return objective_.trees(k); }, rows);
}

// The targets' and weights' limit keeps the trees of round 0 finite: what overflows later, the
// learning rate made grow.
void BoostingFit::throw_not_finite(int r, bool tree_finite) const {
  throw std::invalid_argument(std::string(objective_.where()) + ": learning_rate is " +
                              number_text(cfg_.learning_rate) + ", too large: the " +
                              (tree_finite ? "scores" : "split gains") + " are no longer finite after round " +
                              std::to_string(r));
}

void BoostingFit::grow_round(int r, const Eigen::MatrixXd& X_t, const kolp::BinCodes& codes,
                             const kolp::CodeGroups& groups, const Objective::Targets& Y_t, Eigen::MatrixXd& F_t,
                             bool also_block) {
  const double lr = cfg_.learning_rate;
  for (int k = 0; k < K_; ++k) {
    if (k > 0 && stop_check_) stop_check_();
    Eigen::VectorXd g = objective_.gradients(Y_t, F_t, k);
    const auto seed = tree_seed(cfg_.random_state, r, k, K_);
    BoostedTree bt{model_.grow_tree(X_t, codes, g, seed, &leaf_ids_, &groups), model_.feature_indices, lr};
    // A NaN or infinite gradient leaves its leaf's value NaN or infinite, so the gradients are
    // looked through only when a value of the tree is not finite; the tree then grows on zeros.
    bool tree_finite = tree_values_finite(bt.tree);
    if (!tree_finite && !all_finite(g)) {
      g.setZero();
      bt.tree = model_.grow_tree(X_t, codes, g, seed, &leaf_ids_, &groups);
      tree_finite = tree_values_finite(bt.tree);
    }
    bool finite = add_leaf_values(F_t.col(k), lr, bt.tree, leaf_ids_);
    if (also_block) {
      bt.tree.predict_into(block_rows(), p_block_);
      finite = add_scaled(F_block_.col(k), lr, p_block_) && finite;
    }
    if (!finite || !tree_finite) throw_not_finite(r, tree_finite);
    objective_.trees(k).push_back(std::move(bt));
  }
}

BoostingEnd BoostingFit::boost_plainly() {
  start_scores(block_targets());
  const Eigen::MatrixXd& Xb = block_rows();
  const std::size_t n_feat = model_.feature_indices.size();
  const kolp::CodeGroups groups(model_.X_binned, Xb.rows(), n_feat,
                                kolp::CodeGroups::root_reads_rows(Xb.rows(), n_feat));
  for (int r = 0; r < cfg_.n_rounds; ++r) {
    if (stop_check_) stop_check_();
    grow_round(r, Xb, model_.X_binned, groups, block_targets(), F_block_, false);
  }
  model_.fitted = true;
  return {blocks_.block_mode, false, Eigen::MatrixXd()};
}

BoostingEnd BoostingFit::boost_resampled() {
  first_step();
  for (int r = 0; r < cfg_.n_rounds; ++r) {
    if (stop_check_) stop_check_();
    if (is_refit_round(r) && !refit_step(r)) break;
    build_codes();
    search_ahead();
    grow_training_round(r);
  }
  return finish();
}

void BoostingFit::first_step() {
  if (objective_.scores_from_block()) start_scores(block_targets());
  // The first step works on the first column's targets; one training set serves every column.
  ResampleResult R = first_resample(model_, block_rows(), block_targets().col(0), partitioner_, &neighbours_);
  search_after_ = 0;
  train_.X = std::move(R.X);
  train_.idx = std::move(R.indices);
  train_.n_syn = R.n_expanded;
  train_.Y = training_values(model_, objective_, R, block_targets(), partitioner_.get(), train_.idx, train_.X,
                             train_.n_syn);
  if (!objective_.scores_from_block()) start_scores(train_.Y);
  train_.F = base_rows(train_.X.rows());
  outside_ = rows_outside(train_.idx, blocks_.bs);
}

bool BoostingFit::is_refit_round(int r) const {
  return cfg_.refit_interval > 0 && r > 0 && r % cfg_.refit_interval == 0;
}

bool BoostingFit::refit_step(int r) {
  if (blocks_.block_mode) change_block();
  catch_up();
  const Eigen::MatrixXd G_block = objective_.block_gradients(block_targets(), F_block_);
  const Eigen::VectorXd target = objective_.resample_target(G_block);
  if (converged(model_.refit_history, target, cfg_.convergence_tol)) {
    model_.convergence_round_ = r;
    if (!partitioner_) partitioner_ = std::move(last_partitioner_);
    return false;
  }
  last_partitioner_.reset();
  // A skipped or discarded step keeps the training set; its running scores are then already those
  // through all trees so far, so refreshing them would recompute the same values.
  // A training set of real rows of this block alone can be gathered again: it need not stay alive
  // while the step builds the next one.
  const bool regather = train_.n_syn == 0 && kept_in_block_;
  if (regather) train_.X = Eigen::MatrixXd();
  ResampleResult R;
  const bool resampled =
      refit_resample(model_, block_rows(), target, r, blocks_.block_mode, partitioner_, R, &neighbours_);
  search_after_ = r;
  if (resampled) {
    take_step(R, G_block);
  } else if (regather) {
    train_.X = block_rows()(train_.idx, Eigen::all);
  }
  return true;
}

void BoostingFit::change_block() {
  blocks_.advance();
  load_block();
  model_.X_binned = model_.binner.transform(block_rows());
  // Its rows were the old block's; it stays the model's geometry if training stops here.
  last_partitioner_ = std::move(partitioner_);
  F_block_ = scores_of(block_rows());
  kept_in_block_ = false;
}

void BoostingFit::catch_up() {
  const std::size_t rounds = objective_.trees(0).size();
  if (kept_in_block_) {
    for (int k = 0; k < K_; ++k) {
      add_trees_for_rows(F_block_.col(k), block_rows(), outside_, objective_.trees(k), caught_up_);
      F_block_(train_.idx, k) = train_.F.col(k).head(train_.idx.size());
    }
  }
  caught_up_ = rounds;
}

void BoostingFit::take_step(ResampleResult& R, const Eigen::MatrixXd& G_block) {
  train_.X = std::move(R.X);
  train_.idx = std::move(R.indices);
  train_.n_syn = R.n_expanded;
  const Eigen::MatrixXd G_train =
      training_values(model_, objective_, R, G_block, partitioner_.get(), train_.idx, train_.X, train_.n_syn);
  // Kept rows from the block's scores, synthetic rows through the trees.
  const Eigen::MatrixXd synthetic =
      train_.n_syn > 0 ? scores_of(train_.X.bottomRows(train_.n_syn)) : Eigen::MatrixXd(0, K_);
  train_.F = kept_then_synthetic(F_block_, train_.idx, synthetic);
  train_.Y = objective_.targets_from_gradients(G_train, train_.F);
  train_.codes_stale = true;
  kept_in_block_ = true;
  outside_ = rows_outside(train_.idx, blocks_.bs);
}

void BoostingFit::build_codes() {
  if (!train_.codes_stale) return;
  train_.codes = training_codes(model_.binner, model_.X_binned, train_.X, train_.idx);
  // The rows by code are read only by a root filled on one thread.
  const std::size_t n_feat = model_.feature_indices.size();
  train_.groups = kolp::CodeGroups(train_.codes, train_.X.rows(), n_feat,
                                   kolp::CodeGroups::root_reads_rows(train_.X.rows(), n_feat));
  train_.codes_stale = false;
}

void BoostingFit::search_ahead() {
  if (search_after_ < 0) return;
  search_next_neighbours(model_, search_after_, blocks_.block_mode, partitioner_, neighbours_);
  search_after_ = -1;
}

void BoostingFit::grow_training_round(int r) {
  grow_round(r, train_.X, train_.codes, train_.groups, train_.Y, train_.F, !kept_in_block_);
  if (!kept_in_block_) caught_up_ = objective_.trees(0).size();
}

BoostingEnd BoostingFit::finish() {
  // In block mode only a model that keeps the final block's scores reads them once more.
  if (!blocks_.block_mode || objective_.keeps_block_scores()) catch_up();
  // A search ahead for a step the fit never reached stops here.
  neighbours_.clear();
  model_.fitted = true;
  // The training set is done with: free it before the partitioner's rows are copied into the model.
  train_ = TrainingSet();
  const bool kept = keep_partitioner(model_, partitioner_);
  return {blocks_.block_mode, kept, std::move(F_block_)};
}

}  // namespace

BoostingEnd run_boosting(TarnelBase& model, const Objective& objective, const Eigen::MatrixXd& X,
                         const Objective::Targets& Y, const StopCheck& stop_check) {
  const TarnelConfig& cfg = model.cfg;
  require_fit_input(objective.where(), X, cfg);
  require_known_texts(objective.where(), cfg, false);
  const int n = static_cast<int>(X.rows());
  const bool plain = objective.boosts_plainly(static_cast<int>(X.cols()));
  BlockSchedule blocks(cfg, n);
  // Targets are limited by the largest set a tree trains on: with synthetic rows, far more than n.
  const std::int64_t training_rows = plain ? n : std::max<std::int64_t>(n, max_training_rows(cfg, blocks.bs));
  objective.check_targets(Y, training_rows);
  objective.reset_outputs();
  // Every block goes to the partitioner, which needs two rows; plain boosting takes one.
  if (blocks.block_mode && blocks.bs < 2 && !plain) {
    throw std::invalid_argument(std::string(objective.where()) + ": sample_block_n is " + std::to_string(blocks.bs) +
                                ", must be >= 2 (or <= 0 for no blocks)");
  }
  BoostingFit fit(model, objective, X, Y, stop_check, std::move(blocks));
  return plain ? fit.boost_plainly() : fit.boost_resampled();
}

}  // namespace tarnel
