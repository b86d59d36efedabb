#include "partitioning/tree/grower.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/histogram.hpp"
#include "partitioning/tree/routing.hpp"
#include "partitioning/tree/split_search.hpp"
#include "partitioning/tree/tuning.hpp"

namespace kolp {

// One pending node of the breadth-first growth.
struct GrowTask {
  int node;      // index in nodes
  RowList rows;  // training rows reaching the node, in input order
  int depth;     // 0 at the root
};

namespace {

using Eigen::VectorXi;

// Features below which a group of a level's node costs more than it saves.
constexpr std::size_t kMinLevelGroupFeatures = 2;

// Nodes whose candidates one pass finds ahead: bounds the histograms held at once.
constexpr std::size_t kMaxNodesAhead = 64;

// Rows of the build per node row up to which a node fills from the codes kept feature by feature:
// closer together, each line of a column serves several of the node's rows, and the columns stream
// faster than the row-major codes; further apart, the row-major codes read one line a row instead
// of one per feature.
constexpr std::size_t kColumnFillSpread = 8;

// What a bin update costs a node whose rows lie further apart than that, in updates of a close
// one: each of its rows waits for lines of its own.
constexpr std::int64_t kSpreadFillCost = 2;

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

// What a pass of the column fill costs per row for the features it adds at once, relative: a pass
// of one feature costs half what one of four does, since each pass reads every row's target.
constexpr std::int64_t kPassCost[5] = {0, 151, 175, 243, 303};

// A group of n features per row, in the fill's passes.
std::int64_t group_row_cost(std::size_t n) {
  std::int64_t c = 0;
  while (n > 0) {
    const std::size_t pass = detail::features_in_pass(n);
    c += kPassCost[pass];
    n -= pass;
  }
  return c;
}

}  // namespace

namespace detail {

std::vector<std::size_t> level_group_counts(const std::vector<std::int64_t>& rows, std::size_t n_feat,
                                            std::size_t threads, std::size_t most) {
  const std::size_t m = rows.size();
  threads = std::max<std::size_t>(threads, 1);
  most = std::clamp<std::size_t>(most, 1, std::max<std::size_t>(n_feat, 1));
  std::vector<std::int64_t> cost_of(n_feat + 2);  // per row, of a group of f features
  for (std::size_t f = 0; f < cost_of.size(); ++f) cost_of[f] = group_row_cost(f);
  std::vector<std::size_t> groups(m, 1);
  // Node j's largest group, of ceil(n_feat / groups[j]) features.
  const auto largest = [&](std::size_t j) { return rows[j] * cost_of[(n_feat + groups[j] - 1) / groups[j]]; };
  // The nodes by their largest group, the largest on top and, among equal ones, the first node.
  using Entry = std::pair<std::int64_t, std::size_t>;
  const auto below = [](const Entry& a, const Entry& b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  };
  std::vector<Entry> by_largest(m);
  for (std::size_t j = 0; j < m; ++j) by_largest[j] = {largest(j), j};
  std::make_heap(by_largest.begin(), by_largest.end(), below);
  std::vector<std::int64_t> pieces;
  std::vector<std::int64_t> loads;
  // With no more groups than threads each thread takes one, and the largest sets the pace; with
  // more, they go largest first to the thread that is free soonest, as the pool's claims take them.
  const auto slowest = [&](std::size_t total) {
    if (total <= threads) return m == 0 ? std::int64_t{0} : by_largest.front().first;
    pieces.clear();
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t g = groups[j];
      const std::size_t wide = n_feat % g;  // groups of one feature more
      pieces.insert(pieces.end(), wide, rows[j] * cost_of[n_feat / g + 1]);
      pieces.insert(pieces.end(), g - wide, rows[j] * cost_of[n_feat / g]);
    }
    std::sort(pieces.begin(), pieces.end(), std::greater<>());
    loads.assign(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(threads));
    std::make_heap(loads.begin(), loads.end(), std::greater<>());
    for (std::size_t i = threads; i < pieces.size(); ++i) {
      std::pop_heap(loads.begin(), loads.end(), std::greater<>());
      loads.back() += pieces[i];
      std::push_heap(loads.begin(), loads.end(), std::greater<>());
    }
    return *std::max_element(loads.begin(), loads.end());
  };
  std::vector<std::size_t> best = groups;
  std::int64_t best_span = slowest(m);
  // The node whose largest group is the largest is cut once more, while that may still pay: up to
  // a round of at most 16 groups past the threads, where they are few enough to try each such cut,
  // and past the threads no more than four cuts after the last that paid.
  const std::size_t most_total = threads <= 64 ? threads + std::min<std::size_t>(threads, 16) : threads;
  std::size_t since_best = 0;
  for (std::size_t total = m; m > 0 && total < most_total && since_best < 4; ++total) {
    const std::size_t j = by_largest.front().second;
    if (groups[j] >= most) break;  // nothing cut elsewhere ends the level sooner than this node
    std::pop_heap(by_largest.begin(), by_largest.end(), below);
    ++groups[j];
    by_largest.back() = {largest(j), j};
    std::push_heap(by_largest.begin(), by_largest.end(), below);
    const std::int64_t span = slowest(total + 1);
    if (span < best_span) {
      best_span = span;
      best = groups;
      since_best = 0;
    } else if (total + 1 > threads) {
      ++since_best;
    }
  }
  return best;
}

namespace {

// What the grower and its look-ahead read, derived once from the inputs.
struct GrowContext {
  explicit GrowContext(const GrowInputs& inputs)
      : in(inputs),
        n_feat(inputs.continuous.size()),
        width(histogram_width(inputs.params.n_bins, inputs.table, n_feat)),
        // The groups know their codes' range; without them the codes are scanned.
        codes_fit(inputs.groups ? inputs.groups->codes_below(width)
                                : codes_below(inputs.codes, inputs.X.rows(), n_feat, width)),
        min_rows_to_split(2 * static_cast<std::int64_t>(inputs.params.min_samples_leaf)),
        shared(compute_threads() > 1),
        y(inputs.target.data()),
        router(inputs.X) {}

  const GrowInputs& in;
  std::size_t n_feat;
  int width;
  bool codes_fit;
  std::int64_t min_rows_to_split;
  bool shared;  // threads may fill a node's features side by side: decided once, for every histogram
  const double* y;
  NodeRouter router;
};

// The growth so far, which the look-ahead reads and adds to.
struct Growth {
  // A vector consumed from its head is the first-in-first-out queue; every
  // task is moved in and out, so row lists are never copied.
  std::vector<GrowTask> queue;
  std::size_t head = 0;
  int leaves = 0;
  VectorXi ids;  // every row's leaf id, set when its leaf is made: every row ends in one
};

// Whether a node of these rows, out of n, fills all its features from the codes kept feature by
// feature, if there are such.
bool columns_pay(RowSpan rows, Eigen::Index n) {
  return rows.size() * kColumnFillSpread >= static_cast<std::size_t>(n);
}

// A leaf's targets' sum, in row order.
double target_sum(RowSpan rows, const double* y) {
  double sum = 0.0;
  for (const int r : rows) sum += y[r];
  return sum;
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

// Continuous candidates found ahead for queue positions from() on, while the loop reaches them:
// the nodes of one level at once, one node per task on the compute pool. A candidate depends on
// the node's rows and seed alone, so it is the one the loop would find itself. Without binary
// features the candidate is the node's split, and those nodes' rows are routed ahead too.
class LevelLookahead {
 public:
  struct Routed {
    bool done = false;
    std::size_t n_left = 0;
    RowList right;
    std::optional<double> leaf_sum;  // a leaf's rows labelled ahead: their targets' sum
  };

  explicit LevelLookahead(const GrowContext& ctx) : ctx_(ctx) {}

  // Whether queue position at lies past the nodes found ahead.
  bool passed(std::size_t at) const { return at >= from_ + ahead_.size(); }
  // Looks ahead from the growth's head; afterwards its head is covered.
  void find(Growth& g);
  std::optional<SplitCandidate>& candidate(std::size_t at) { return ahead_[at - from_]; }
  Routed& routed(std::size_t at) { return routed_[at - from_]; }

 private:
  void label_leaves(Growth& g);
  std::vector<std::size_t> splitting_nodes(const Growth& g, int depth, std::int64_t& work);
  std::vector<SplitCandidate> score_level(Growth& g, const std::vector<std::size_t>& nodes);
  void route_large(Growth& g, const std::vector<std::size_t>& nodes, const std::vector<SplitCandidate>& found);

  const GrowContext& ctx_;
  std::vector<std::optional<SplitCandidate>> ahead_;
  std::vector<Routed> routed_;
  // Histograms of the nodes of a level found ahead, kept for the next level.
  std::vector<SplitScratch> level_scratch_;
  std::size_t from_ = 0;
};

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
