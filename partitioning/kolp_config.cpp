#include "partitioning/kolp_config.hpp"

#include <stdexcept>
#include <utility>

#include "partitioning/tree/checks.hpp"
#include "partitioning/tree/partition_tree.hpp"

namespace kolp {

// A tree's build from the facade's configuration: here, not with the tree, so that the tree needs
// nothing of the facade.
Eigen::VectorXi PartitionTree::build(const Eigen::MatrixXd& X, const Codes& codes, const std::vector<int>& continuous,
                                     const std::vector<int>& binary, const Eigen::VectorXd& target,
                                     const KOLPConfig& cfg, const CodeGroups* groups) {
  using detail::str;
  // Checked first, so that both forms of a build report the same first fault, and auto-tuning
  // sees X's shape in range.
  detail::check_build_inputs(X, codes, continuous, binary, target, groups);
  std::int64_t leaf_limit;
  int min_leaf;
  if (cfg.auto_tune) {
    const std::pair<int, int> tuned = auto_tune_params(static_cast<int>(X.rows()), static_cast<int>(X.cols()), true);
    leaf_limit = tuned.first;
    min_leaf = tuned.second;
  } else {
    leaf_limit = cfg.n_partitions;
    min_leaf = cfg.min_samples_leaf;
  }
  if (leaf_limit < 0 || leaf_limit >= kLeafLimitBound)
    throw std::invalid_argument("build: leaf limit n_partitions = " + str(leaf_limit) +
                                " is outside 0 .. " + str(kLeafLimitBound - 1));
  const TreeParams params{leaf_limit, min_leaf, cfg.max_depth, cfg.n_bins, cfg.split_strategy, cfg.random_state};
  return build(X, codes, continuous, binary, target, params, groups);
}

}  // namespace kolp
