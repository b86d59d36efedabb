#pragma once

#include <Eigen/Dense>

#include <vector>

#include "partitioning/binning/bin_codes.hpp"
#include "partitioning/tree/code_groups.hpp"
#include "partitioning/tree/partition_node.hpp"
#include "partitioning/tree/tree_params.hpp"

namespace kolp {
namespace detail {

// What a tree grows from, the arrays already checked to fit together.
struct GrowInputs {
  const Eigen::MatrixXd& X;                   // n x d
  const BinCodes& codes;                      // at least n x F, column k codes continuous[k]
  const CodeGroups* groups;                   // those of codes (n rows, F features), or null
  const std::vector<int>& continuous;         // F columns of X
  const std::vector<int>& binary;             // columns of X split at 0
  const Eigen::VectorXd& target;              // length n
  const std::vector<Eigen::VectorXd>& table;  // at least F entries, entry k the thresholds of continuous[k]
  const TreeParams& params;                   // leaf limit in 0 .. 2^30 - 1
};

// A tree as grown, before it becomes a PartitionTree's.
struct GrownTree {
  std::vector<PartitionNode> nodes;  // root at 0, in order of creation
  std::vector<double> importances;   // length d: summed split gains, normalised when total > 0
  int n_leaves = 0;
  Eigen::VectorXi ids;               // the partition id of every row (length n)
};

// Grows the tree breadth-first, the queue's nodes split in order while the leaf limit allows.
GrownTree grow_tree(const GrowInputs& in);

}  // namespace detail
}  // namespace kolp
