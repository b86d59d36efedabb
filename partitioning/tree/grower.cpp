#include "partitioning/tree/grower.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/growth.hpp"
#include "partitioning/tree/histogram.hpp"
#include "partitioning/tree/level_lookahead.hpp"
#include "partitioning/tree/routing.hpp"
#include "partitioning/tree/split_search.hpp"

namespace kolp {
namespace detail {
namespace {

using Eigen::VectorXi;

// Room for the nodes a build can make: twice the leaf limit, but never more than the depth allows or,
// with a positive minimum leaf size, than the rows can fill (n / min_leaf leaves). With min_leaf <= 0
// empty nodes may split, and the list grows past this reserve up to the limit.
std::size_t node_reserve(std::int64_t leaf_limit, int n, int min_leaf, int max_depth) {
  std::int64_t room = 2 * std::max<std::int64_t>(leaf_limit, 1);
  if (max_depth >= 0 && max_depth < 40) room = std::min(room, (std::int64_t{2} << max_depth));
  const std::int64_t leaves = min_leaf > 0 ? std::max<std::int64_t>(1, n / min_leaf) : 2 * std::int64_t{n} + 1;
  room = std::min(room, 2 * leaves);
  return static_cast<std::size_t>(std::max<std::int64_t>(room, 1));
}

// Gives a leaf's rows its id; returns their targets' sum, in row order.
double label_leaf(RowSpan rows, int id, const double* y, VectorXi& ids) {
  double sum = 0.0;
  for (const int r : rows) {
    ids[r] = id;
    sum += y[r];
  }
  return sum;
}

// Takes the queue's nodes in order: each splits if the gate lets it and a split is found whose
// sides both hold the minimum leaf, and becomes a leaf otherwise.
class TreeGrower {
 public:
  explicit TreeGrower(const GrowInputs& in);
  GrownTree grow();

 private:
  using Routed = LevelLookahead::Routed;

  SplitCandidate choose_split(const GrowTask& task, const std::optional<SplitCandidate>& found_ahead);
  bool route_split(GrowTask& task, const SplitCandidate& chosen, Routed& routed, RowList& right_rows);
  void add_children(GrowTask& task, const SplitCandidate& chosen, RowList& right_rows);
  void make_leaf(GrowTask& task, const Routed& routed, std::int64_t n_task);
  void label_left_leaves();

  GrowContext ctx_;
  SplitScratch scratch_;
  Growth growth_;
  LevelLookahead ahead_;
  std::vector<PartitionNode> nodes_;
  std::vector<double> importances_;
  double total_gain_ = 0.0;
  // Leaves whose rows are labelled once the tree has grown, all at once.
  std::vector<GrowTask> unlabelled_;
};

TreeGrower::TreeGrower(const GrowInputs& in)
    : ctx_(in), scratch_(ctx_.n_feat, ctx_.width, ctx_.codes_fit, ctx_.shared), ahead_(ctx_) {
  const int n = static_cast<int>(in.X.rows());
  nodes_.reserve(node_reserve(in.params.leaf_limit, n, in.params.min_samples_leaf, in.params.max_depth));
  nodes_.emplace_back();
  importances_.assign(static_cast<std::size_t>(in.X.cols()), 0.0);
  // Not filled ahead: the root holds every row, and every row reaches a leaf that labels it.
  growth_.ids.resize(in.X.rows());
  // Written over the pool: a new list's lines are mostly held by the threads that last wrote that
  // memory, and one thread would take them back one at a time.
  RowList all(static_cast<std::size_t>(n));
  parallel_for_ranges(n, static_cast<std::ptrdiff_t>(ctx_.router.large_rows()),
                      [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                        std::iota(all.begin() + begin, all.begin() + end, static_cast<int>(begin));
                      });
  growth_.queue.push_back(GrowTask{0, std::move(all), 0});
}

GrownTree TreeGrower::grow() {
  const TreeParams& params = ctx_.in.params;
  std::vector<GrowTask>& queue = growth_.queue;
  std::size_t& head = growth_.head;
  while (head < queue.size()) {
    if (ahead_.passed(head)) ahead_.find(growth_);
    std::optional<SplitCandidate>& found_ahead = ahead_.candidate(head);
    Routed& routed = ahead_.routed(head);
    GrowTask task = std::move(queue[head++]);
    const std::int64_t queued = static_cast<std::int64_t>(queue.size() - head);
    const std::int64_t n_task = static_cast<std::int64_t>(task.rows.size());

    bool split = n_task >= ctx_.min_rows_to_split && task.depth < params.max_depth &&
                 growth_.leaves + queued + 1 < params.leaf_limit;
    SplitCandidate chosen;
    if (split) {
      chosen = choose_split(task, found_ahead);
      split = chosen.found;
    }
    // The gate passes every node routed ahead; should it not, the rows go back.
    if (routed.done && !split) unroute(task.rows, routed.n_left, routed.right);
    RowList right_rows;
    if (split) split = route_split(task, chosen, routed, right_rows);

    if (split)
      add_children(task, chosen, right_rows);
    else
      make_leaf(task, routed, n_task);
  }

  label_left_leaves();
  if (total_gain_ > 0.0)
    for (double& v : importances_) v /= total_gain_;

  // A tree that grew less than its reserve keeps only its nodes.
  if (nodes_.capacity() > nodes_.size()) nodes_.shrink_to_fit();
  return GrownTree{std::move(nodes_), std::move(importances_), growth_.leaves, std::move(growth_.ids)};
}

// The better of the node's continuous and binary candidates, its continuous one found ahead when
// the look-ahead reached it.
SplitCandidate TreeGrower::choose_split(const GrowTask& task, const std::optional<SplitCandidate>& found_ahead) {
  const GrowInputs& in = ctx_.in;
  const int min_leaf = in.params.min_samples_leaf;
  const std::uint64_t seed = node_seed(task.node, task.depth, in.params.random_state);
  // The root holds every row in order, as its groups do. Filled from their columns, it streams
  // each column and the targets in order, which pays once the fill is shared out; on one thread
  // summing the groups' gathered targets up to the slots the scoring reads costs less. Groups of
  // codes beyond the last slot would have to merge, so the root fills then. Other nodes fill from
  // the columns too while their rows lie close together.
  const bool root_groups = in.groups && task.node == 0;
  const bool columns = in.groups && (root_groups || columns_pay(task.rows, in.X.rows()));
  const bool grouped = root_groups && scratch_.codes_fit && in.groups->keeps_rows() &&
                       node_fill_groups(task.rows.size(), ctx_.n_feat) == 1;
  const SplitCandidate cont =
      found_ahead ? *found_ahead
      : grouped   ? best_continuous_grouped(task.rows, *in.groups, in.continuous, in.target, in.table, min_leaf,
                                            in.params.split_strategy, seed, scratch_)
      : columns   ? best_continuous(task.rows, *in.groups, in.continuous, in.target, in.table, min_leaf,
                                    in.params.split_strategy, seed, scratch_)
                  : best_continuous(task.rows, in.codes, in.continuous, in.target, in.table, min_leaf,
                                    in.params.split_strategy, seed, scratch_);
  const SplitCandidate bin = best_binary(task.rows, in.X, in.binary, in.target);
  if (cont.found && bin.found) return bin.gain > cont.gain ? bin : cont;
  return cont.found ? cont : bin;
}

// Sends the node's rows to their sides, unless the look-ahead did. False, with the rows back in
// order, when a side would hold fewer than the minimum leaf.
bool TreeGrower::route_split(GrowTask& task, const SplitCandidate& chosen, Routed& routed,
                             RowList& right_rows) {
  const int min_leaf = ctx_.in.params.min_samples_leaf;
  std::size_t w;
  if (routed.done) {
    w = routed.n_left;
    right_rows = std::move(routed.right);
  } else {
    w = ctx_.router.route(task.rows, chosen, right_rows);
  }
  const std::size_t v = right_rows.size();
  const int n_left = static_cast<int>(w);
  const int n_right = static_cast<int>(v);
  const bool split = n_left >= min_leaf && n_right >= min_leaf;
  if (split) {
    task.rows.resize(w);
  } else {
    unroute(task.rows, w, right_rows);
  }
  return split;
}

void TreeGrower::add_children(GrowTask& task, const SplitCandidate& chosen, RowList& right_rows) {
  const int left = static_cast<int>(nodes_.size());
  PartitionNode& node = nodes_[task.node];
  node.feature = chosen.feature;
  node.threshold = chosen.threshold;
  node.missing_left = chosen.missing_left;
  node.binary_split = chosen.is_binary;
  node.left = left;
  node.right = left + 1;
  importances_[chosen.feature] += chosen.gain;
  total_gain_ += chosen.gain;
  nodes_.emplace_back();
  nodes_.emplace_back();
  growth_.queue.push_back(GrowTask{left, std::move(task.rows), task.depth + 1});
  growth_.queue.push_back(GrowTask{left + 1, std::move(right_rows), task.depth + 1});
}

// n_task  the node's rows, which a leaf keeps whole
void TreeGrower::make_leaf(GrowTask& task, const Routed& routed, std::int64_t n_task) {
  PartitionNode& node = nodes_[task.node];
  node.is_leaf = true;
  node.leaf_id = growth_.leaves++;
  if (!routed.leaf_sum) {
    unlabelled_.push_back(std::move(task));
    return;
  }
  node.value = n_task == 0 ? 0.0 : *routed.leaf_sum / static_cast<double>(n_task);
}

// The leaves made one by one label their rows on the pool once there are enough of them: labelled
// on the caller as they came, they took a deep tree's growth about a twelfth of its time.
void TreeGrower::label_left_leaves() {
  std::size_t rows = 0;
  for (const GrowTask& t : unlabelled_) rows += t.rows.size();
  const auto label = [&](std::size_t k) {
    const GrowTask& t = unlabelled_[k];
    PartitionNode& node = nodes_[t.node];
    const double sum = label_leaf(t.rows, node.leaf_id, ctx_.y, growth_.ids);
    node.value = t.rows.empty() ? 0.0 : sum / static_cast<double>(t.rows.size());
  };
  if (unlabelled_.size() > 1 && rows >= ctx_.router.large_rows() && compute_threads() > 1) {
    parallel_for(static_cast<int>(unlabelled_.size()), [&](int k) { label(static_cast<std::size_t>(k)); });
  } else {
    for (std::size_t k = 0; k < unlabelled_.size(); ++k) label(k);
  }
  std::vector<GrowTask>().swap(unlabelled_);
}

}  // namespace

GrownTree grow_tree(const GrowInputs& in) { return TreeGrower(in).grow(); }

}  // namespace detail
}  // namespace kolp
