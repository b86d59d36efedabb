#include "partitioning/tree/level_lookahead.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/histogram.hpp"
#include "partitioning/tree/level_groups.hpp"
#include "partitioning/tree/routing.hpp"
#include "partitioning/tree/tuning.hpp"

namespace kolp {
namespace detail {
namespace {

// Nodes whose candidates one pass finds ahead: bounds the histograms held at once.
constexpr std::size_t kMaxNodesAhead = 64;

// What a bin update costs a node whose rows lie further apart than kColumnFillSpread, in updates
// of a close one: each of its rows waits for lines of its own.
constexpr std::int64_t kSpreadFillCost = 2;

// A leaf's targets' sum, in row order.
double target_sum(RowSpan rows, const double* y) {
  double sum = 0.0;
  for (const int r : rows) sum += y[r];
  return sum;
}

}  // namespace

void LevelLookahead::find(Growth& g) {
  from_ = g.head;
  ahead_.assign(std::min(g.queue.size() - g.head, kMaxNodesAhead), std::nullopt);
  routed_.clear();
  routed_.resize(ahead_.size());
  const int depth = g.queue[g.head].depth;
  if (depth >= ctx_.in.params.max_depth) {
    label_leaves(g);
    return;
  }
  if (ctx_.n_feat == 0) return;
  std::int64_t work = 0;
  const std::vector<std::size_t> nodes = splitting_nodes(g, depth, work);
  if (nodes.size() < 2 || work < parallel_level_work() || compute_threads() < 2) return;
  const std::vector<SplitCandidate> found = score_level(g, nodes);
  for (std::size_t k = 0; k < nodes.size(); ++k) ahead_[nodes[k]] = found[k];
  if (!ctx_.in.binary.empty()) return;
  route_large(g, nodes, found);
}

// Past the depth limit every node is a leaf, and the leaves take their ids in queue order.
void LevelLookahead::label_leaves(Growth& g) {
  std::size_t level_rows = 0;
  for (std::size_t i = 0; i < ahead_.size(); ++i) level_rows += g.queue[g.head + i].rows.size();
  if (ahead_.size() < 2 || level_rows < ctx_.router.large_rows() || compute_threads() < 2) return;
  // The leaves' rows interleave, so a task per leaf writing ids would share every line of them with
  // the others: the sums go by leaf, the ids by ranges of rows as large as the router's chunks, each
  // leaf's part found by search (a node's rows are ascending).
  const int n_leaves = static_cast<int>(ahead_.size());
  const int n_rows = static_cast<int>(g.ids.size());
  const int chunks = static_cast<int>(std::clamp<std::int64_t>(
      static_cast<std::int64_t>(n_rows) / static_cast<std::int64_t>(ctx_.router.chunk_rows()), 1, compute_threads()));
  parallel_for(n_leaves + chunks, [&](int i) {
    if (i < n_leaves) {
      const std::size_t at = static_cast<std::size_t>(i);
      routed_[at].leaf_sum = target_sum(g.queue[g.head + at].rows, ctx_.y);
      return;
    }
    const int c = i - n_leaves;
    const int begin = static_cast<int>(static_cast<std::int64_t>(n_rows) * c / chunks);
    const int end = static_cast<int>(static_cast<std::int64_t>(n_rows) * (c + 1) / chunks);
    for (int j = 0; j < n_leaves; ++j) {
      const RowList& rows = g.queue[g.head + static_cast<std::size_t>(j)].rows;
      const auto lo = std::lower_bound(rows.begin(), rows.end(), begin);
      const auto hi = std::lower_bound(lo, rows.end(), end);
      for (auto r = lo; r != hi; ++r) g.ids[*r] = g.leaves + j;
    }
  });
}

// The level's nodes ahead that are sure to be offered a split, by position past the head; work
// gets their rows x continuous features. The nodes ahead end with the level.
std::vector<std::size_t> LevelLookahead::splitting_nodes(const Growth& g, int depth, std::int64_t& work) {
  // The split gate lets at least this many more nodes split, whatever the earlier ones do.
  const std::int64_t sure =
      ctx_.in.params.leaf_limit - 1 - (g.leaves + static_cast<std::int64_t>(g.queue.size() - g.head - 1));
  std::vector<std::size_t> nodes;
  for (std::size_t i = 0; i < ahead_.size() && static_cast<std::int64_t>(nodes.size()) < sure; ++i) {
    const GrowTask& t = g.queue[g.head + i];
    if (t.depth != depth) {
      ahead_.resize(i);
      break;
    }
    const std::int64_t rows = static_cast<std::int64_t>(t.rows.size());
    if (rows < ctx_.min_rows_to_split) continue;
    nodes.push_back(i);
    work += rows * static_cast<std::int64_t>(ctx_.n_feat);
  }
  return nodes;
}

// The nodes' continuous candidates, found at once on the compute pool.
std::vector<SplitCandidate> LevelLookahead::score_level(Growth& g, const std::vector<std::size_t>& nodes) {
  const GrowInputs& in = ctx_.in;
  const std::size_t n_feat = ctx_.n_feat;
  const int width = ctx_.width;
  const double* const y = ctx_.y;
  const std::size_t m = nodes.size();
  std::vector<SplitCandidate> found(m);
  // A node's features are filled in groups, as many as let the level's slowest thread end soonest
  // (level_group_counts), so that a large node does not hold the level up. Whichever group of a
  // node ends last scores it.
  struct Piece {
    std::size_t node;  // position in nodes
    std::size_t k0;
    std::size_t k1;
    std::int64_t work;
  };
  // A node's target sums are taken on the pass of its first group.
  std::vector<TargetSums> sums(m);
  std::vector<Piece> pieces;
  const std::int64_t threads = compute_threads();
  const std::int64_t features = static_cast<std::int64_t>(n_feat);
  const std::int64_t most_groups = std::max<std::int64_t>(1, features / static_cast<std::int64_t>(kMinLevelGroupFeatures));
  std::unique_ptr<std::atomic<int>[]> unfilled(new std::atomic<int>[m]);
  level_scratch_.reserve(m);
  // Shares go by what a node's fill costs, which its rows' spread sets as much as their count.
  std::vector<char> close(m);
  std::vector<std::int64_t> cost(m);
  for (std::size_t j = 0; j < m; ++j) {
    const RowList& rows = g.queue[g.head + nodes[j]].rows;
    close[j] = columns_pay(rows, in.X.rows());
    cost[j] = static_cast<std::int64_t>(rows.size()) * (close[j] ? 1 : kSpreadFillCost);
  }
  const std::vector<std::size_t> counts =
      level_group_counts(cost, n_feat, static_cast<std::size_t>(threads), static_cast<std::size_t>(most_groups));
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t groups = counts[j];
    for (std::size_t i = 0; i < groups; ++i) {
      const std::size_t k0 = n_feat * i / groups;
      const std::size_t k1 = n_feat * (i + 1) / groups;
      pieces.push_back({j, k0, k1, cost[j] * group_row_cost(k1 - k0)});
    }
    unfilled[j].store(static_cast<int>(groups), std::memory_order_relaxed);
    if (level_scratch_.size() <= j) level_scratch_.emplace_back(n_feat, width, ctx_.codes_fit, ctx_.shared);
  }
  const bool random = in.params.split_strategy == SplitStrategy::Random;
  // The largest first, so that none is left to start last.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.work > b.work; });
  parallel_for(static_cast<int>(pieces.size()), [&](int p) {
    const Piece& piece = pieces[static_cast<std::size_t>(p)];
    const GrowTask& t = g.queue[g.head + nodes[piece.node]];
    SplitScratch& own = level_scratch_[piece.node];
    Bin* const hist = own.hist.data();
    const std::size_t stride = own.stride;
    std::fill(hist + piece.k0 * stride, hist + piece.k1 * stride, Bin{0.0, 0.0, 0.0, 0.0});
    TargetSums* const node_sums = piece.k0 == 0 ? &sums[piece.node] : nullptr;
    // A group of a node's features reads only its own features' codes where they are kept apart.
    if (in.groups && (piece.k1 - piece.k0 < n_feat || close[piece.node]))
      fill_histograms(t.rows, *in.groups, y, hist, width, stride, own.codes_fit, piece.k0, piece.k1, node_sums);
    else
      fill_histograms(t.rows, in.codes, y, hist, width, stride, own.codes_fit, piece.k0, piece.k1, node_sums);
    if (random)
      prepare_random_scoring(static_cast<int>(t.rows.size()), in.table, in.params.min_samples_leaf, piece.k0,
                             piece.k1, own);
    if (unfilled[piece.node].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const auto [s, q] = sums[piece.node];
    const std::uint64_t seed = node_seed(t.node, t.depth, in.params.random_state);
    const SplitCandidate c = score_histograms(static_cast<int>(t.rows.size()), s, q, in.continuous, in.table,
                                              in.params.min_samples_leaf, in.params.split_strategy, seed, own,
                                              random);
    found[piece.node] = c;
    // These nodes pass the split gate whatever comes before them, so without binary features each
    // found candidate is a split, and the node's rows are routed while no other piece reads them;
    // those of large nodes after this pass, in chunks, so that no one node holds the level up.
    if (!in.binary.empty() || !c.found || t.rows.size() >= ctx_.router.large_rows()) return;
    const std::size_t i = nodes[piece.node];
    Routed& out = routed_[i];
    out.n_left = ctx_.router.route(g.queue[g.head + i].rows, c, out.right);
    out.done = true;
  });
  return found;
}

// The rows of the large nodes that found a split, routed in chunks all at once.
void LevelLookahead::route_large(Growth& g, const std::vector<std::size_t>& nodes,
                                 const std::vector<SplitCandidate>& found) {
  std::vector<RouteJob> large;
  std::vector<std::size_t> large_at;  // their queue positions past head
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    RowList& rows = g.queue[g.head + nodes[k]].rows;
    if (found[k].found && rows.size() >= ctx_.router.large_rows()) {
      large.push_back(RouteJob{&rows, &routed_[nodes[k]].right, ctx_.router.column(found[k]), found[k].threshold,
                               found[k].missing_left});
      large_at.push_back(nodes[k]);
    }
  }
  if (large.empty()) return;
  route_chunked(large, ctx_.router.chunk_rows());
  for (std::size_t j = 0; j < large.size(); ++j) {
    Routed& out = routed_[large_at[j]];
    out.n_left = large[j].n_left;
    out.done = true;
  }
}

}  // namespace detail
}  // namespace kolp
