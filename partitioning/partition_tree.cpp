#include "partitioning/partition_tree.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "partitioning/binner.hpp"
#include "partitioning/compute_pool.hpp"
#include "partitioning/tree_checks.hpp"
#include "partitioning/tree_histogram.hpp"
#include "partitioning/tree_routing.hpp"
#include "partitioning/tree_split.hpp"

namespace kolp {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using Codes = PartitionTree::Codes;
using detail::best_binary;
using detail::best_continuous;
using detail::best_continuous_grouped;
using detail::Bin;
using detail::check_features;
using detail::codes_below;
using detail::fill_histograms;
using detail::histogram_width;
using detail::node_seed;
using detail::NodeRouter;
using detail::route_chunked;
using detail::RouteJob;
using detail::score_histograms;
using detail::SplitScratch;
using detail::str;
using detail::target_sums;
using detail::unroute;

constexpr std::int64_t kLeafLimitBound = std::int64_t{1} << 30;

std::atomic<std::int64_t> g_parallel_level_work{kDefaultParallelLevelWork};

// Features below which a group of a level's node costs more than it saves.
constexpr std::size_t kMinLevelGroupFeatures = 2;

// Nodes whose candidates one pass finds ahead: bounds the histograms held at once.
constexpr std::size_t kMaxNodesAhead = 64;

// The thresholds a tree splits at when its caller gave none: those of a binner fitted on the
// continuous columns, so that the routed sides are the sides that codes of that binner score.
std::vector<VectorXd> binned_thresholds(const MatrixXd& X, const std::vector<int>& continuous, int n_bins) {
  if (continuous.empty()) return {};
  Binner binner;
  binner.fit(X(Eigen::all, continuous), n_bins);
  return split_thresholds(binner);
}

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

// The checks of a build's arrays, which both forms of build make first.
void check_build_inputs(const MatrixXd& X, const Codes& codes, const std::vector<int>& continuous,
                        const std::vector<int>& binary, const VectorXd& target, const CodeGroups* groups) {
  const Index n_rows = X.rows();
  const Index n_cols = X.cols();
  if (n_rows > std::numeric_limits<int>::max() || n_cols > std::numeric_limits<int>::max())
    throw std::invalid_argument("build: X is " + str(n_rows) + " x " + str(n_cols) +
                                ", more than 2^31 - 1 rows or columns");
  if (target.size() != n_rows)
    throw std::invalid_argument("build: target has " + str(target.size()) + " entries, X has " +
                                str(n_rows) + " rows");
  check_features("build", "continuous", continuous, n_cols);
  check_features("build", "binary", binary, n_cols);
  const std::size_t n_feat = continuous.size();
  if (codes.rows() < n_rows || static_cast<std::size_t>(codes.cols()) < n_feat)
    throw std::invalid_argument("build: codes are " + str(codes.rows()) + " x " +
                                str(codes.cols()) + ", need at least " + str(n_rows) + " x " +
                                str(n_feat) + " (rows of X x continuous features)");

  if (groups && (groups->n_rows() != n_rows || groups->n_features() != n_feat))
    throw std::invalid_argument("build: code groups are for " + str(groups->n_rows()) + " rows x " +
                                str(groups->n_features()) + " features, X and the continuous list give " +
                                str(n_rows) + " x " + str(n_feat));
}

}  // namespace

std::int64_t parallel_level_work() { return g_parallel_level_work.load(std::memory_order_relaxed); }

void set_parallel_level_work(std::int64_t work) {
  g_parallel_level_work.store(work > 0 ? work : kDefaultParallelLevelWork, std::memory_order_relaxed);
}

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

VectorXi PartitionTree::build(const MatrixXd& X, const Codes& codes,
                              const std::vector<int>& continuous, const std::vector<int>& binary,
                              const VectorXd& target, const KOLPConfig& cfg, const CodeGroups* groups) {
  // Checked first, so that both forms of a build report the same first fault, and auto-tuning
  // sees X's shape in range.
  check_build_inputs(X, codes, continuous, binary, target, groups);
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

VectorXi PartitionTree::build(const MatrixXd& X, const Codes& codes,
                              const std::vector<int>& continuous, const std::vector<int>& binary,
                              const VectorXd& target, const TreeParams& params, const CodeGroups* groups) {
  // Every check comes before the first change to the tree.
  check_build_inputs(X, codes, continuous, binary, target, groups);
  const std::int64_t leaf_limit = params.leaf_limit;
  const int min_leaf = params.min_samples_leaf;
  if (leaf_limit < 0 || leaf_limit >= kLeafLimitBound)
    throw std::invalid_argument("build: leaf limit " + str(leaf_limit) + " is outside 0 .. " +
                                str(kLeafLimitBound - 1));
  const Index n_rows = X.rows();
  const int n = static_cast<int>(n_rows);
  const int d = static_cast<int>(X.cols());
  const std::size_t n_feat = continuous.size();

  const bool rebuild = !table_valid || table_features != continuous;
  if (rebuild && n == 0 && n_feat > 0)
    throw std::invalid_argument("build: X is 0 x " + str(d) +
                                ", no rows to build the threshold table of " + str(n_feat) +
                                " continuous features from");
  if (!rebuild && threshold_table.size() < n_feat)
    throw std::invalid_argument("build: threshold_table has " + str(threshold_table.size()) +
                                " entries, continuous list has " + str(n_feat) + " features");

  std::vector<VectorXd> new_table;
  if (rebuild) new_table = binned_thresholds(X, continuous, params.n_bins);
  const std::vector<VectorXd>& table = rebuild ? new_table : threshold_table;

  std::vector<PartitionNode> new_nodes;
  new_nodes.reserve(node_reserve(leaf_limit, n, min_leaf, params.max_depth));
  new_nodes.emplace_back();
  std::vector<double> importances(static_cast<std::size_t>(d), 0.0);
  VectorXi ids = VectorXi::Constant(n_rows, -1);

  const int width = histogram_width(params.n_bins, table, n_feat);
  // The groups know their codes' range; without them the codes are scanned.
  SplitScratch scratch(n_feat, width, groups ? groups->codes_below(width) : codes_below(codes, n_rows, n_feat, width));
  const double* const y = target.data();
  const std::int64_t min_rows_to_split = 2 * static_cast<std::int64_t>(min_leaf);

  // A vector consumed from its head is the first-in-first-out queue; every
  // task is moved in and out, so row lists are never copied.
  std::vector<GrowTask> queue;
  {
    std::vector<int> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    queue.push_back(GrowTask{0, std::move(all), 0});
  }
  std::size_t head = 0;
  int leaves = 0;
  double total_gain = 0.0;

  const NodeRouter router(X);
  const std::size_t route_rows = router.large_rows();
  // Gives a leaf's rows its id; returns their targets' sum, in row order.
  const auto label_leaf = [&](const std::vector<int>& rows, int id) {
    double sum = 0.0;
    for (const int r : rows) {
      ids[r] = id;
      sum += y[r];
    }
    return sum;
  };

  // Continuous candidates found ahead for queue positions ahead_from on, while the loop reaches
  // them: the nodes of one level at once, one node per task on the compute pool. A candidate
  // depends on the node's rows and seed alone, so it is the one the loop would find itself. Without
  // binary features the candidate is the node's split, and those nodes' rows are routed ahead too.
  std::vector<std::optional<SplitCandidate>> ahead;
  struct Routed {
    bool done = false;
    std::size_t n_left = 0;
    std::vector<int> right;
    std::optional<double> leaf_sum;  // a leaf's rows labelled ahead: their targets' sum
  };
  std::vector<Routed> routed_ahead;
  // Histograms of the nodes of a level found ahead, kept for the next level.
  std::vector<SplitScratch> level_scratch;
  std::size_t ahead_from = 0;
  const auto find_ahead = [&]() {
    ahead_from = head;
    ahead.assign(std::min(queue.size() - head, kMaxNodesAhead), std::nullopt);
    routed_ahead.clear();
    routed_ahead.resize(ahead.size());
    const int depth = queue[head].depth;
    if (depth >= params.max_depth) {
      // Past the depth limit every node is a leaf, and the leaves take their ids in queue order.
      std::size_t level_rows = 0;
      for (std::size_t i = 0; i < ahead.size(); ++i) level_rows += queue[head + i].rows.size();
      if (ahead.size() < 2 || level_rows < route_rows || compute_threads() < 2) return;
      parallel_for(static_cast<int>(ahead.size()), [&](int i) {
        const std::size_t at = static_cast<std::size_t>(i);
        routed_ahead[at].leaf_sum = label_leaf(queue[head + at].rows, leaves + i);
      });
      return;
    }
    if (n_feat == 0) return;
    // The split gate lets at least this many more nodes split, whatever the earlier ones do.
    const std::int64_t sure = leaf_limit - 1 - (leaves + static_cast<std::int64_t>(queue.size() - head - 1));
    std::vector<std::size_t> nodes;
    std::int64_t work = 0;
    for (std::size_t i = 0; i < ahead.size() && static_cast<std::int64_t>(nodes.size()) < sure; ++i) {
      const GrowTask& t = queue[head + i];
      if (t.depth != depth) {
        ahead.resize(i);
        break;
      }
      const std::int64_t rows = static_cast<std::int64_t>(t.rows.size());
      if (rows < min_rows_to_split) continue;
      nodes.push_back(i);
      work += rows * static_cast<std::int64_t>(n_feat);
    }
    if (nodes.size() < 2 || work < parallel_level_work() || compute_threads() < 2) return;
    const std::size_t m = nodes.size();
    std::vector<SplitCandidate> found(m);
    // A node's features are filled in groups, as many as its share of the level's work asks for, so
    // that a large node does not hold the level up. Whichever group of a node ends last scores it.
    struct Piece {
      std::size_t node;  // position in nodes
      std::size_t k0;
      std::size_t k1;    // k0 == k1: the piece sums the node's targets instead
      std::int64_t work;
    };
    // A node shared out sums its targets in a piece of its own, beside its fills.
    std::vector<std::pair<double, double>> sums(m);
    std::vector<Piece> pieces;
    const std::int64_t threads = compute_threads();
    const std::int64_t features = static_cast<std::int64_t>(n_feat);
    const std::int64_t most_groups = std::max<std::int64_t>(1, features / static_cast<std::int64_t>(kMinLevelGroupFeatures));
    std::unique_ptr<std::atomic<int>[]> unfilled(new std::atomic<int>[m]);
    for (std::size_t j = 0; j < m; ++j) {
      const std::int64_t rows = static_cast<std::int64_t>(queue[head + nodes[j]].rows.size());
      const std::int64_t share = (rows * features * threads + work / 2) / work;
      const std::size_t g = static_cast<std::size_t>(std::clamp<std::int64_t>(share, 1, most_groups));
      for (std::size_t i = 0; i < g; ++i) {
        const std::size_t k0 = n_feat * i / g;
        const std::size_t k1 = n_feat * (i + 1) / g;
        pieces.push_back({j, k0, k1, rows * static_cast<std::int64_t>(k1 - k0)});
      }
      if (g > 1) pieces.push_back({j, 0, 0, rows});
      unfilled[j].store(static_cast<int>(g > 1 ? g + 1 : g), std::memory_order_relaxed);
      if (level_scratch.size() <= j) level_scratch.emplace_back(n_feat, width, scratch.codes_fit);
    }
    // The largest first, so that none is left to start last.
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.work > b.work; });
    parallel_for(static_cast<int>(pieces.size()), [&](int p) {
      const Piece& piece = pieces[static_cast<std::size_t>(p)];
      const GrowTask& t = queue[head + nodes[piece.node]];
      SplitScratch& own = level_scratch[piece.node];
      Bin* const hist = own.hist.data();
      if (piece.k0 == piece.k1) {
        sums[piece.node] = target_sums(t.rows, y);
      } else {
        std::fill(hist + piece.k0 * width, hist + piece.k1 * width, Bin{0.0, 0.0, 0.0, 0.0});
        // A group of a node's features reads only its own features' codes where they are kept apart.
        if (groups && piece.k1 - piece.k0 < n_feat)
          fill_histograms(t.rows, *groups, y, hist, width, own.codes_fit, piece.k0, piece.k1);
        else
          fill_histograms(t.rows, codes, y, hist, width, own.codes_fit, piece.k0, piece.k1);
        if (piece.k1 - piece.k0 == n_feat) sums[piece.node] = target_sums(t.rows, y);
      }
      if (unfilled[piece.node].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      const auto [s, q] = sums[piece.node];
      const std::uint64_t seed = node_seed(t.node, t.depth, params.random_state);
      const SplitCandidate c = score_histograms(static_cast<int>(t.rows.size()), s, q, continuous, table, min_leaf,
                                                params.split_strategy, seed, own);
      found[piece.node] = c;
      // These nodes pass the split gate whatever comes before them, so without binary features each
      // found candidate is a split, and the node's rows are routed while no other piece reads them;
      // those of large nodes after this pass, in chunks, so that no one node holds the level up.
      if (!binary.empty() || !c.found || t.rows.size() >= route_rows) return;
      const std::size_t i = nodes[piece.node];
      Routed& out = routed_ahead[i];
      out.n_left = router.route(queue[head + i].rows, c, out.right);
      out.done = true;
    });
    for (std::size_t k = 0; k < nodes.size(); ++k) ahead[nodes[k]] = found[k];
    if (!binary.empty()) return;
    std::vector<RouteJob> large;
    std::vector<std::size_t> large_at;  // their queue positions past head
    for (std::size_t k = 0; k < m; ++k) {
      std::vector<int>& rows = queue[head + nodes[k]].rows;
      if (found[k].found && rows.size() >= route_rows) {
        large.push_back(RouteJob{&rows, &routed_ahead[nodes[k]].right, router.column(found[k]), found[k].threshold});
        large_at.push_back(nodes[k]);
      }
    }
    if (large.empty()) return;
    route_chunked(large, router.chunk_rows());
    for (std::size_t j = 0; j < large.size(); ++j) {
      Routed& out = routed_ahead[large_at[j]];
      out.n_left = large[j].n_left;
      out.done = true;
    }
  };

  while (head < queue.size()) {
    if (head >= ahead_from + ahead.size()) find_ahead();
    std::optional<SplitCandidate>& found_ahead = ahead[head - ahead_from];
    Routed& routed = routed_ahead[head - ahead_from];
    GrowTask task = std::move(queue[head++]);
    const std::int64_t queued = static_cast<std::int64_t>(queue.size() - head);
    const std::int64_t n_task = static_cast<std::int64_t>(task.rows.size());

    bool split = n_task >= min_rows_to_split && task.depth < params.max_depth &&
                 leaves + queued + 1 < leaf_limit;
    SplitCandidate chosen;
    int n_left = 0;
    if (split) {
      const std::uint64_t seed = node_seed(task.node, task.depth, params.random_state);
      // The root holds every row in order, as its groups do; groups of codes beyond the last
      // slot would have to merge, so the root fills then.
      const bool grouped = groups && task.node == 0 && scratch.codes_fit;
      const SplitCandidate cont =
          found_ahead ? *found_ahead
          : grouped   ? best_continuous_grouped(task.rows, *groups, continuous, target, table, min_leaf,
                                                params.split_strategy, seed, scratch)
                      : best_continuous(task.rows, codes, continuous, target, table, min_leaf, params.split_strategy,
                                        seed, scratch);
      const SplitCandidate bin = best_binary(task.rows, X, binary, target);
      if (cont.found && bin.found)
        chosen = bin.gain > cont.gain ? bin : cont;
      else
        chosen = cont.found ? cont : bin;
      split = chosen.found;
    }
    // The gate passes every node routed ahead; should it not, the rows go back.
    if (routed.done && !split) unroute(task.rows, routed.n_left, routed.right);
    std::vector<int> right_rows;
    if (split) {
      std::size_t w;
      if (routed.done) {
        w = routed.n_left;
        right_rows = std::move(routed.right);
      } else {
        w = router.route(task.rows, chosen, right_rows);
      }
      const std::size_t v = right_rows.size();
      n_left = static_cast<int>(w);
      const int n_right = static_cast<int>(v);
      split = n_left >= min_leaf && n_right >= min_leaf;
      if (split) {
        task.rows.resize(w);
      } else {
        unroute(task.rows, w, right_rows);
      }
    }

    if (split) {
      const int left = static_cast<int>(new_nodes.size());
      PartitionNode& node = new_nodes[task.node];
      node.feature = chosen.feature;
      node.threshold = chosen.threshold;
      node.binary_split = chosen.is_binary;
      node.left = left;
      node.right = left + 1;
      importances[chosen.feature] += chosen.gain;
      total_gain += chosen.gain;
      new_nodes.emplace_back();
      new_nodes.emplace_back();
      queue.push_back(GrowTask{left, std::move(task.rows), task.depth + 1});
      queue.push_back(GrowTask{left + 1, std::move(right_rows), task.depth + 1});
    } else {
      PartitionNode& node = new_nodes[task.node];
      node.is_leaf = true;
      node.leaf_id = leaves++;
      const double sum = routed.leaf_sum ? *routed.leaf_sum : label_leaf(task.rows, node.leaf_id);
      node.value = task.rows.empty() ? 0.0 : sum / static_cast<double>(n_task);
    }
  }

  if (total_gain > 0.0)
    for (double& v : importances) v /= total_gain;

  // A tree that grew less than its reserve keeps only its nodes.
  if (new_nodes.capacity() > new_nodes.size()) new_nodes.shrink_to_fit();
  nodes = std::move(new_nodes);
  feature_importances = std::move(importances);
  n_features = d;
  n_leaves = leaves;
  binary_features = binary;
  if (rebuild) {
    threshold_table = std::move(new_table);
    table_features = continuous;
    table_valid = true;
  }
  n_bins = params.n_bins;
  fitted = true;
  return ids;
}

namespace {

void check_query(const PartitionTree& tree, const char* where, const MatrixXd& X) {
  if (!tree.fitted) throw std::runtime_error("PartitionTree not fitted");
  if (X.cols() < tree.n_features)
    throw std::invalid_argument(std::string(where) + ": X has " + str(X.cols()) +
                                " columns, tree was built on " + str(tree.n_features));
}

// Node reached by one row; NaN fails every comparison and so goes right.
inline const PartitionNode& reach(const std::vector<PartitionNode>& nodes, const MatrixXd& X,
                                  Index row) {
  const PartitionNode* node = &nodes[0];
  while (!node->is_leaf)
    node = &nodes[node->threshold >= X(row, node->feature) ? node->left : node->right];
  return *node;
}

// Depth of the deepest leaf, or -1 when a child does not come after its parent (nodes not made
// by build), for which only the plain walk is safe.
int leaf_depth(const std::vector<PartitionNode>& nodes) {
  std::vector<int> depth(nodes.size(), 0);
  int deepest = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const PartitionNode& nd = nodes[i];
    if (nd.is_leaf) continue;
    for (const int c : {nd.left, nd.right}) {
      if (c <= static_cast<int>(i) || c >= static_cast<int>(nodes.size())) return -1;
      depth[static_cast<std::size_t>(c)] = depth[i] + 1;
      deepest = std::max(deepest, depth[i] + 1);
    }
  }
  return deepest;
}

// Calls visit(row, reached node) for every row of X. Rows go down in groups, every row of a group
// one level per step and a row at a leaf staying there, for as many steps as the deepest leaf is
// deep: the groups' walks overlap in the processor instead of waiting on each other, and no
// direction is ever guessed. Every row reaches the node that reach gives it.
template <typename Visit>
void walk_rows(const std::vector<PartitionNode>& nodes, const MatrixXd& X, Visit visit) {
  const Index n = X.rows();
  const int depth = leaf_depth(nodes);
  if (depth < 0) {
    for (Index i = 0; i < n; ++i) visit(i, reach(nodes, X, i));
    return;
  }
  const PartitionNode* const base = nodes.data();
  constexpr int kLanes = 8;
  for (Index r0 = 0; r0 < n; r0 += kLanes) {
    const int lanes = static_cast<int>(std::min<Index>(kLanes, n - r0));
    int at[kLanes] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int step = 0; step < depth; ++step) {
      for (int l = 0; l < lanes; ++l) {
        const PartitionNode& nd = base[at[l]];
        // A leaf reads column 0 (there is one: the tree has a split) and ignores it.
        const int right = !(nd.threshold >= X(r0 + l, nd.is_leaf ? 0 : nd.feature));
        const int child = nd.left + right * (nd.right - nd.left);
        at[l] = nd.is_leaf ? at[l] : child;
      }
    }
    for (int l = 0; l < lanes; ++l) visit(r0 + l, base[at[l]]);
  }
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
