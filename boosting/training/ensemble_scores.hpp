#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <functional>
#include <vector>

#include "boosting/tarnel_base.hpp"
#include "partitioning/tree/partition_tree.hpp"

namespace tarnel {

// Rows per task of the passes over every training row between two trees (gradients, scores).
constexpr Eigen::Index kRowGrain = 8192;

// F, p  n running scores and n tree predictions; F(j) = F(j) + w * p(j), the product first; returns
// whether every new score is finite
bool add_scaled(Eigen::Ref<Eigen::VectorXd> F, double w, const Eigen::VectorXd& p);
// tree  built on n rows, ids  their leaf ids from the build; F  their n running scores. As add_scaled
// with the tree's predictions for them as p, in one pass; throws std::invalid_argument when F and ids
// differ in length
bool add_leaf_values(Eigen::Ref<Eigen::VectorXd> F, double w, const kolp::PartitionTree& tree,
                     const Eigen::VectorXi& ids);
// idx  rows of a block of bs rows; returns the block's other rows, ascending
std::vector<int> rows_outside(const Eigen::VectorXi& idx, Eigen::Index bs);
// F  scores of the rows of Xb; for every row i in rows and every tree t from first on, in tree order,
// F(i) = F(i) + weight_t * tree t's prediction for row i: the scores of adding each tree as it came
void add_trees_for_rows(Eigen::Ref<Eigen::VectorXd> F, const Eigen::MatrixXd& Xb, const std::vector<int>& rows,
                        const std::vector<BoostedTree>& trees, std::size_t first);
// X  n x d rows; returns n scores: base plus the first count trees' weighted predictions, tree by tree
Eigen::VectorXd scores_over_trees(double base, const std::vector<BoostedTree>& trees, std::size_t count,
                                  const Eigen::MatrixXd& X);
// base  K starting scores, trees  column k's tree list; returns n x K scores over all of every column's trees
Eigen::MatrixXd scores_over_columns(const Eigen::VectorXd& base,
                                    const std::function<const std::vector<BoostedTree>&(int)>& trees,
                                    const Eigen::MatrixXd& X);
// F_block  bs x K block scores, idx  kept rows among them, synthetic  s x K scores of synthetic rows;
// returns the kept rows' block scores followed by synthetic: the scores of a training set
Eigen::MatrixXd kept_then_synthetic(const Eigen::Ref<const Eigen::MatrixXd>& F_block, const Eigen::VectorXi& idx,
                                    const Eigen::MatrixXd& synthetic);

}  // namespace tarnel
