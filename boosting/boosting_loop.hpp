#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_config.hpp"
#include "partitioning/binner.hpp"

namespace tarnel {

// Steps that the two-class loop (fit_boosting) and the multiclass fit share.

// 2 << max_depth must stay below the tree's leaf-limit bound of 2^30.
constexpr int kMaxDepthLimit = 28;

// Neighbours a re-sampling step's noise estimate smooths over.
constexpr int kNoiseNeighbours = 10;

// a, b  32-bit values; returns a + b modulo 2^32
std::int32_t wrapping_sum(std::int32_t a, std::int32_t b);
// returns the seed of output k of n_outputs in round r: random_state + k + n_outputs * r modulo 2^32
std::int32_t tree_seed(std::int32_t random_state, int r, int k = 0, int n_outputs = 1);

// where  the caller's name; throws std::invalid_argument unless max_depth is in 0 .. kMaxDepthLimit
void require_max_depth(const char* where, int max_depth);
// X  n x d rows; throws std::invalid_argument unless n > 0, n and d fit an int, no entry of X is infinite
// (NaN is a missing cell), max_depth is valid and learning_rate finite; std::length_error for n_rounds < 0
void require_fit_input(const char* where, const Eigen::MatrixXd& X, const TarnelConfig& cfg);
// arg  the argument's name, M  its entries; throws std::invalid_argument naming the first (by row, then
// column) entry that is NaN or infinite
void require_finite_entries(const char* arg, const Eigen::Ref<const Eigen::MatrixXd>& M);
// as require_finite_entries for the first entry that ok rejects, described as what
void require_entries(const char* arg, const Eigen::Ref<const Eigen::MatrixXd>& M,
                     const std::function<bool(double)>& ok, const char* what);
// v  any double; returns its shortest round-trip text in the C locale ("nan", "inf", "0.5")
std::string number_text(double v);

// Rows per task of the passes over every training row between two trees (gradients, scores).
constexpr Eigen::Index kRowGrain = 8192;

// M  any shape; true when no entry is NaN or infinite
bool all_finite(const Eigen::MatrixXd& M);
// v  any length; true when no entry is NaN or infinite
bool all_finite(const Eigen::VectorXd& v);
// g  n gradients; all become 0 when one is NaN or infinite, so that the tree grows on zeros
void zero_if_not_finite(Eigen::VectorXd& g);
// F, p  n running scores and n tree predictions; F(j) = F(j) + w * p(j), the product first
void add_scaled(Eigen::Ref<Eigen::VectorXd> F, double w, const Eigen::VectorXd& p);
// tree  built on n rows, ids  their leaf ids from the build; p becomes the tree's n predictions for them
void leaf_values(const kolp::PartitionTree& tree, const Eigen::VectorXi& ids, Eigen::VectorXd& p);
// idx  rows of a block of bs rows; returns the block's other rows, ascending
std::vector<int> rows_outside(const Eigen::VectorXi& idx, Eigen::Index bs);
// F  scores of the rows of Xb; for every row i in rows and every tree t from first on, in tree order,
// F(i) = F(i) + weight_t * tree t's prediction for row i: the scores of adding each tree as it came
void add_trees_for_rows(Eigen::Ref<Eigen::VectorXd> F, const Eigen::MatrixXd& Xb, const std::vector<int>& rows,
                        const std::vector<BoostedTree>& trees, std::size_t first);
// X  n x d rows; returns n scores: base plus the first count trees' weighted predictions, tree by tree
Eigen::VectorXd scores_over_trees(double base, const std::vector<BoostedTree>& trees, std::size_t count,
                                  const Eigen::MatrixXd& X);

// The blocks of one fit: in block mode (0 < sample_block_n < n) rows are taken block by block from a
// shuffled order, otherwise the one block is all n rows.
struct BlockSchedule {
  bool block_mode = false;        // 0 < sample_block_n < n
  int n = 0;                      // rows of the fit's X
  int bs = 0;                     // rows per block: sample_block_n in block mode, else n
  int n_blocks = 1;               // blocks per epoch (block mode)
  int i = 0;                      // current block
  std::int64_t epoch = 0;         // reshuffles so far
  std::int32_t random_state = 0;  // seed of epoch 0; epoch e is shuffled with random_state + e
  std::vector<int> order;         // block mode: n row numbers in this epoch's order

  // cfg  the fit's configuration, n  rows of X; in block mode order is shuffled for epoch 0
  BlockSchedule(const TarnelConfig& cfg, int n);
  // moves to the next block, reshuffling order for a new epoch after the last block
  void advance();
};

// X  n x c rows; Xb becomes the bs x c rows order(i * bs + r), or stays and std::invalid_argument is thrown
void load_block_rows(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<int>& order, int i, int bs,
                     Eigen::MatrixXd& Xb);

// g  bs gradient sizes; when tol > 0 appends their mean to history and returns true when training stops
bool converged(std::vector<double>& history, const Eigen::VectorXd& g, double tol);

// R  a re-sampling result; true when its targets and synthetic rows are finite (kept rows may hold NaN)
bool finite_result(const ResampleResult& R);
// Xb  bs x d block rows, target  bs values, neighbours  as for do_resample; returns the first
// re-sampling step's result and records it; a result that is not finite is replaced by the whole block
ResampleResult first_resample(TarnelBase& model, const Eigen::MatrixXd& Xb, const Eigen::VectorXd& target,
                              std::shared_ptr<kolp::KOLP>& partitioner, NeighbourCache* neighbours = nullptr);
// As first_resample at refit round r into R; false when the noise guard skips the step or R is discarded
bool refit_resample(TarnelBase& model, const Eigen::MatrixXd& Xb, const Eigen::VectorXd& target, int r,
                    bool block_mode, std::shared_ptr<kolp::KOLP>& partitioner, ResampleResult& R,
                    NeighbourCache* neighbours = nullptr);
// After the step at round r: when the next step will estimate the noise on the same partitioner's
// rows, starts the search for its neighbours, so that it runs while the trees before that step grow
void search_next_neighbours(const TarnelBase& model, int r, bool block_mode,
                            const std::shared_ptr<kolp::KOLP>& partitioner, NeighbourCache& neighbours);

// X_train  kept rows (rows idx of the block) then synthetic rows; returns their codes, the kept rows' gathered
kolp::BinCodes training_codes(const kolp::Binner& binner, const kolp::BinCodes& block_codes,
                              const Eigen::MatrixXd& X_train, const Eigen::VectorXi& idx);

// X  n x d rows of the fit, Xb  its first block; resets the per-fit state, fits the binner on X, codes Xb
void begin_fit(TarnelBase& model, const Eigen::MatrixXd& X, const Eigen::MatrixXd& Xb);
// partitioner  the fit's handle; true when it holds a fitted partitioner, which the model then keeps
bool keep_partitioner(TarnelBase& model, const std::shared_ptr<kolp::KOLP>& partitioner);

class Objective;

// What a fit leaves for its model to record.
struct BoostingEnd {
  bool block_mode = false;        // 0 < sample_block_n < n
  bool kept_partitioner = false;  // the model now holds the fit's partitioner
  Eigen::MatrixXd block_scores;   // bs x K scores of the final block, empty without re-sampling
};

// X  n x d rows, Y  n x K targets; checks them, then trains the model through objective's K columns;
// stop_check runs before every round and before every further column's tree of a round
BoostingEnd run_boosting(TarnelBase& model, const Objective& objective, const Eigen::MatrixXd& X,
                         const Eigen::Ref<const Eigen::MatrixXd>& Y, const StopCheck& stop_check);

}  // namespace tarnel
