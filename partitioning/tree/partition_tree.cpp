#include "partitioning/tree/partition_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "partitioning/binning/binner.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/checks.hpp"
#include "partitioning/tree/grower.hpp"
#include "partitioning/tree/histogram.hpp"
#include "partitioning/tree/split_search.hpp"

namespace kolp {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using Codes = PartitionTree::Codes;
using detail::SplitScratch;
using detail::check_build_inputs;
using detail::check_features;
using detail::check_rows;
using detail::str;

// The thresholds a tree splits at when its caller gave none: those of a binner fitted on the
// continuous columns, so that the routed sides are the sides that codes of that binner score.
std::vector<VectorXd> binned_thresholds(const MatrixXd& X, const std::vector<int>& continuous, int n_bins) {
  if (continuous.empty()) return {};
  Binner binner;
  binner.fit(X(Eigen::all, continuous), n_bins);
  return split_thresholds(binner);
}

void check_leaf_limit(const TreeParams& params) {
  if (params.leaf_limit < 0 || params.leaf_limit >= kLeafLimitBound)
    throw std::invalid_argument("build: leaf limit " + str(params.leaf_limit) + " is outside 0 .. " +
                                str(kLeafLimitBound - 1));
}

}  // namespace

std::pair<int, int> PartitionTree::auto_tune_params(int n, int d, bool flag) {
  if (n < 0 || d < 0)
    throw std::invalid_argument("auto_tune_params: n and d must be >= 0, got n = " + str(n) +
                                ", d = " + str(d));
  std::int64_t min_leaf;
  if (flag) {
    min_leaf = static_cast<std::int64_t>(d) * 80 / 3;
    if (min_leaf < 6) min_leaf = 5;
  } else {
    min_leaf = static_cast<std::int64_t>(
        std::max(std::sqrt(static_cast<double>(n)), static_cast<double>(d) + 2.0));
  }
  std::int64_t limit = 3 * static_cast<std::int64_t>(n) / (2 * min_leaf);
  if (limit >= 1500) limit = 1500;
  if (limit < 31) limit = 30;
  min_leaf = std::min<std::int64_t>(min_leaf, std::numeric_limits<int>::max());
  return {static_cast<int>(limit), static_cast<int>(min_leaf)};
}

SplitCandidate PartitionTree::evaluate_continuous_splits(
    const std::vector<int>& rows, const Codes& codes, const std::vector<int>& continuous,
    const VectorXd& target, const std::vector<VectorXd>& table, int n_bins, int min_samples_leaf,
    SplitStrategy strategy, std::uint64_t seed) {
  const std::size_t n_feat = continuous.size();
  if (n_feat == 0) return SplitCandidate{};
  if (static_cast<std::size_t>(codes.cols()) < n_feat)
    throw std::invalid_argument("evaluate_continuous_splits: codes have " + str(codes.cols()) +
                                " columns, continuous list has " + str(n_feat) + " features");
  if (table.size() < n_feat)
    throw std::invalid_argument("evaluate_continuous_splits: table has " + str(table.size()) +
                                " entries, continuous list has " + str(n_feat) + " features");
  if (codes.rows() < target.size())
    check_rows("evaluate_continuous_splits", rows, codes.rows(), "codes");
  else
    check_rows("evaluate_continuous_splits", rows, target.size(), "target");
  SplitScratch scratch(n_feat, detail::histogram_width(n_bins, table, n_feat), false, compute_threads() > 1);
  return detail::best_continuous(rows, codes, continuous, target, table, min_samples_leaf, strategy, seed,
                                 scratch);
}

SplitCandidate PartitionTree::evaluate_binary_splits(const std::vector<int>& rows,
                                                     const MatrixXd& X,
                                                     const std::vector<int>& binary,
                                                     const VectorXd& target) const {
  if (!binary.empty()) {
    check_features("evaluate_binary_splits", "binary", binary, X.cols());
    if (X.rows() < target.size())
      check_rows("evaluate_binary_splits", rows, X.rows(), "X");
    else
      check_rows("evaluate_binary_splits", rows, target.size(), "target");
  }
  return detail::best_binary(rows, X, binary, target);
}

VectorXi PartitionTree::build(const MatrixXd& X, const Codes& codes,
                              const std::vector<int>& continuous, const std::vector<int>& binary,
                              const VectorXd& target, const TreeParams& params, const CodeGroups* groups) {
  // Every check comes before the first change to the tree.
  check_build_inputs(X, codes, continuous, binary, target, groups);
  check_leaf_limit(params);
  const std::size_t n_feat = continuous.size();

  const bool rebuild = !table_valid || table_features != continuous;
  if (rebuild && X.rows() == 0 && n_feat > 0)
    throw std::invalid_argument("build: X is 0 x " + str(X.cols()) +
                                ", no rows to build the threshold table of " + str(n_feat) +
                                " continuous features from");
  if (!rebuild && threshold_table.size() < n_feat)
    throw std::invalid_argument("build: threshold_table has " + str(threshold_table.size()) +
                                " entries, continuous list has " + str(n_feat) + " features");

  std::vector<VectorXd> new_table;
  if (rebuild) new_table = binned_thresholds(X, continuous, params.n_bins);
  const std::vector<VectorXd>& table = rebuild ? new_table : threshold_table;

  VectorXi ids = grow_on(X, codes, continuous, binary, target, params, table, groups);
  if (rebuild) {
    threshold_table = std::move(new_table);
    table_features = continuous;
    table_valid = true;
  }
  return ids;
}

VectorXi PartitionTree::build(const MatrixXd& X, const Codes& codes,
                              const std::vector<int>& continuous, const std::vector<int>& binary,
                              const VectorXd& target, const TreeParams& params,
                              const std::vector<VectorXd>& table, const CodeGroups* groups) {
  check_build_inputs(X, codes, continuous, binary, target, groups);
  check_leaf_limit(params);
  if (table.size() < continuous.size())
    throw std::invalid_argument("build: the threshold table has " + str(table.size()) +
                                " entries, continuous list has " + str(continuous.size()) + " features");
  VectorXi ids = grow_on(X, codes, continuous, binary, target, params, table, groups);
  // A table cached from an earlier build was not the one this tree grew on.
  std::vector<VectorXd>().swap(threshold_table);
  std::vector<int>().swap(table_features);
  table_valid = false;
  return ids;
}

VectorXi PartitionTree::grow_on(const MatrixXd& X, const Codes& codes, const std::vector<int>& continuous,
                                const std::vector<int>& binary, const VectorXd& target, const TreeParams& params,
                                const std::vector<VectorXd>& table, const CodeGroups* groups) {
  // A split never leaves a child empty: a minimum leaf below 1 acts as 1.
  TreeParams grow_params = params;
  grow_params.min_samples_leaf = std::max(params.min_samples_leaf, 1);
  detail::GrownTree grown =
      detail::grow_tree(detail::GrowInputs{X, codes, groups, continuous, binary, target, table, grow_params});
  nodes = std::move(grown.nodes);
  feature_importances = std::move(grown.importances);
  n_features = static_cast<int>(X.cols());
  n_leaves = grown.n_leaves;
  binary_features = binary;
  n_bins = params.n_bins;
  fitted = true;
  return std::move(grown.ids);
}

namespace {

void check_query(const PartitionTree& tree, const char* where, const MatrixXd& X) {
  if (!tree.fitted) throw std::runtime_error("PartitionTree not fitted");
  if (X.cols() < tree.n_features)
    throw std::invalid_argument(std::string(where) + ": X has " + str(X.cols()) +
                                " columns, tree was built on " + str(tree.n_features));
}

// Whether a row whose value is x goes left at a split node: NaN fails every comparison, so it goes
// left only where the node learned to send its missing rows there. A tree without such a node (every
// tree grown on data without NaN) skips that test.
template <bool MissingLeft>
inline bool goes_left(const PartitionNode& node, double x) {
  // Bitwise, not short-circuit: a branch on the row's side would be mispredicted for half the rows.
  if constexpr (MissingLeft) return (node.threshold >= x) | (node.missing_left & (x != x));
  return node.threshold >= x;
}

// Node reached by one row.
inline const PartitionNode& reach(const std::vector<PartitionNode>& nodes, const MatrixXd& X,
                                  Index row) {
  const PartitionNode* node = &nodes[0];
  while (!node->is_leaf)
    node = &nodes[goes_left<true>(*node, X(row, node->feature)) ? node->left : node->right];
  return *node;
}

// How a tree's rows go down: the depth of its deepest leaf, or -1 when a child does not come after
// its parent (nodes not made by build), for which only the plain walk is safe; and whether a node
// sends its missing rows left (not needed by the plain walk). One pass over the nodes, their depths
// on the stack for trees of the size a boosting fit grows: a tree is set up again for every block
// of rows it scores.
struct WalkPlan {
  int depth = 0;
  bool missing_left = false;
};

WalkPlan walk_plan(const std::vector<PartitionNode>& nodes) {
  constexpr std::size_t kOnStack = 256;
  int on_stack[kOnStack];
  std::vector<int> on_heap(nodes.size() > kOnStack ? nodes.size() : 0);
  int* const depth = nodes.size() > kOnStack ? on_heap.data() : on_stack;
  std::fill(depth, depth + nodes.size(), 0);
  WalkPlan plan;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const PartitionNode& nd = nodes[i];
    plan.missing_left = plan.missing_left || nd.missing_left;
    if (nd.is_leaf) continue;
    for (const int c : {nd.left, nd.right}) {
      if (c <= static_cast<int>(i) || c >= static_cast<int>(nodes.size())) return WalkPlan{-1, true};
      depth[static_cast<std::size_t>(c)] = depth[i] + 1;
      plan.depth = std::max(plan.depth, depth[i] + 1);
    }
  }
  return plan;
}

// Calls visit(row, reached node) for every row of X. Rows go down in groups, every row of a group
// one level per step and a row at a leaf staying there, for as many steps as the deepest leaf is
// deep: the groups' walks overlap in the processor instead of waiting on each other, and no
// direction is ever guessed. Every row reaches the node that reach gives it.
template <bool MissingLeft, typename Visit>
void walk_levels(const std::vector<PartitionNode>& nodes, const MatrixXd& X, int depth, Visit visit) {
  const Index n = X.rows();
  const PartitionNode* const base = nodes.data();
  constexpr int kLanes = 8;
  for (Index r0 = 0; r0 < n; r0 += kLanes) {
    const int lanes = static_cast<int>(std::min<Index>(kLanes, n - r0));
    int at[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int step = 0; step < depth; ++step) {
      for (int l = 0; l < lanes; ++l) {
        const PartitionNode& nd = base[at[l]];
        // A leaf reads column 0 (there is one: the tree has a split) and ignores it.
        const int right = !goes_left<MissingLeft>(nd, X(r0 + l, nd.is_leaf ? 0 : nd.feature));
        const int child = nd.left + right * (nd.right - nd.left);
        at[l] = nd.is_leaf ? at[l] : child;
      }
    }
    for (int l = 0; l < lanes; ++l) visit(r0 + l, base[at[l]]);
  }
}

template <typename Visit>
void walk_rows(const std::vector<PartitionNode>& nodes, const MatrixXd& X, Visit visit) {
  const WalkPlan plan = walk_plan(nodes);
  if (plan.depth < 0) {
    for (Index i = 0; i < X.rows(); ++i) visit(i, reach(nodes, X, i));
    return;
  }
  if (plan.missing_left)
    walk_levels<true>(nodes, X, plan.depth, visit);
  else
    walk_levels<false>(nodes, X, plan.depth, visit);
}

}  // namespace

VectorXi PartitionTree::apply(const MatrixXd& X) const {
  check_query(*this, "apply", X);
  VectorXi out(X.rows());
  walk_rows(nodes, X, [&out](Index i, const PartitionNode& leaf) { out[i] = leaf.leaf_id; });
  return out;
}

void PartitionTree::predict_into(const MatrixXd& X, VectorXd& out) const {
  check_query(*this, "predict_into", X);
  out.resize(X.rows());
  walk_rows(nodes, X, [&out](Index i, const PartitionNode& leaf) { out[i] = leaf.value; });
}

VectorXd PartitionTree::predict(const MatrixXd& X) const {
  check_query(*this, "predict", X);
  VectorXd out;
  predict_into(X, out);
  return out;
}

}  // namespace kolp
