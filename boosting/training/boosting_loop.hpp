#pragma once

#include <Eigen/Dense>
#include <memory>
#include <vector>

#include "boosting/tarnel_base.hpp"
#include "partitioning/binning/binner.hpp"

namespace kolp {
class KOLP;
}

namespace tarnel {

class Objective;

// The boosting loop of every model and the steps it is made of.

// Whether every leaf value and every feature's share of the split gains of tree is finite: a leaf's value
// is its rows' mean target, so it is when all of them are, and neither is when their sums or sums of
// squares overflow.
bool tree_values_finite(const kolp::PartitionTree& tree);
// g  bs gradient sizes; when tol > 0 appends their mean to history and returns true when training stops
bool converged(std::vector<double>& history, const Eigen::VectorXd& g, double tol);
// X_train  kept rows (rows idx of the block) then synthetic rows; returns their codes, the kept rows' gathered
kolp::BinCodes training_codes(const kolp::Binner& binner, const kolp::BinCodes& block_codes,
                              const Eigen::MatrixXd& X_train, const Eigen::VectorXi& idx);
// X  n x d rows of the fit, Xb  its first block; resets the per-fit state, fits the binner on X, codes Xb
void begin_fit(TarnelBase& model, const Eigen::MatrixXd& X, const Eigen::MatrixXd& Xb);
// partitioner  the fit's handle; true when it holds a fitted partitioner, which the model then keeps
bool keep_partitioner(TarnelBase& model, const std::shared_ptr<kolp::KOLP>& partitioner);

// trees  a fit's stored trees, replaced by copies made one after another. The rounds left each tree's
// small blocks between the temporaries they freed, one tree to a page or so; the copies fill the
// freed space densely, so that the pages only the originals held can go back to the system.
void repack_trees(std::vector<BoostedTree>& trees);
// Called when a fit has recorded everything: repacks model.trees, drops the last neighbour
// assignment's distance table, which nothing reads after the fit, and hands free memory back to the
// system (glibc only).
void end_fit(TarnelBase& model);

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
