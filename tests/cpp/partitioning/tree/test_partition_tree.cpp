#include "partitioning/tree/partition_tree.hpp"
#include "partitioning/kolp_config.hpp"
#include "partitioning/tree/code_groups.hpp"
#include "partitioning/tree/level_groups.hpp"
#include "partitioning/tree/tuning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/binning/binner.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/grower.hpp"
#include "partitioning/tree/histogram.hpp"
#include "partitioning/tree/routing.hpp"
#include "partitioning/tree/split_search.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;
using kolp::KOLPConfig;
using kolp::PartitionNode;
using kolp::PartitionTree;
using kolp::SplitCandidate;
using kolp::SplitStrategy;
using Codes = PartitionTree::Codes;
using test_support::iota_rows;
using test_support::kLcgInc;
using test_support::kLcgMul;
using test_support::kNaN;
using test_support::lcg_draw;

KOLPConfig make_cfg(int limit, int min_leaf, int max_depth, int n_bins = 16, int random_state = 0,
                    SplitStrategy strategy = SplitStrategy::Exhaustive) {
  KOLPConfig c{};
  c.n_partitions = limit;
  c.min_samples_leaf = min_leaf;
  c.max_depth = max_depth;
  c.n_bins = n_bins;
  c.n_threads = 1;
  c.random_state = random_state;
  c.y_weight = 0.0f;
  c.blend_cross_term = false;
  c.auto_tune = false;
  c.bandwidth = "auto";
  c.split_strategy = strategy;
  c.target_kind = kolp::TargetKind::Pairwise;
  c.generation_strategy = kolp::GenerationStrategy::Epanechnikov;
  return c;
}

std::uint64_t expected_seed(int index, int depth, int random_state) {
  return (static_cast<std::uint64_t>(static_cast<std::int64_t>(index)) * 2654435761ULL) ^
         (static_cast<std::uint64_t>(static_cast<std::int64_t>(depth)) * 40503ULL) ^
         static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state));
}

// Coded data whose codes agree with the edges: code c holds e(c) <= x < e(c + 1).
struct Data {
  MatrixXd X;
  Codes codes;
  std::vector<VectorXd> edges;
  VectorXd y;
  std::vector<int> features;
};

// missing  share of each column's cells made missing afterwards: NaN in X, the column's missing code
// in codes; rows missing column 0 get a target 3 lower, so that their side matters.
Data make_data(int n, int d, int n_edges, std::uint64_t seed, bool integer_target, double missing = 0.0) {
  std::uint64_t state = seed;
  auto uniform = [&state]() {
    state = state * kLcgMul + kLcgInc;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  Data data;
  data.X.resize(n, d);
  for (int j = 0; j < d; ++j)
    for (int i = 0; i < n; ++i) data.X(i, j) = std::floor(uniform() * 40.0) / 4.0;
  data.y.resize(n);
  for (int i = 0; i < n; ++i) {
    const double v = 3.0 * (data.X(i, 0) > 5.0) + data.X(i, d - 1) * 0.5 + 2.0 * uniform();
    data.y[i] = integer_target ? std::round(v) : v;
  }
  data.codes.resize(n, d);
  for (int j = 0; j < d; ++j) {
    std::vector<double> u(data.X.col(j).data(), data.X.col(j).data() + n);
    std::sort(u.begin(), u.end());
    u.erase(std::unique(u.begin(), u.end()), u.end());
    const int m = std::min<int>(n_edges, static_cast<int>(u.size()));
    VectorXd e(m);
    for (int q = 0; q < m; ++q) e[q] = u[(static_cast<std::size_t>(q) * (u.size() - 1)) / (m - 1)];
    data.edges.push_back(e);
    for (int i = 0; i < n; ++i) {
      const double x = data.X(i, j);
      const int b = static_cast<int>(std::upper_bound(e.data(), e.data() + m, x) - e.data());
      data.codes(i, j) = static_cast<std::uint8_t>(b == 0 ? 0 : std::min(b - 1, m - 2));
    }
    data.features.push_back(j);
  }
  if (missing > 0.0) {
    for (int j = 0; j < d; ++j) {
      const auto code = static_cast<std::uint8_t>(kolp::missing_code(data.edges[static_cast<std::size_t>(j)].size()));
      for (int i = 0; i < n; ++i) {
        if (uniform() >= missing) continue;
        data.X(i, j) = kNaN;
        data.codes(i, j) = code;
        if (j == 0) data.y[i] -= 3.0;
      }
    }
  }
  return data;
}

void preset(PartitionTree& tree, const Data& data, int n_bins) {
  tree.threshold_table = data.edges;
  tree.table_features = data.features;
  tree.n_bins = n_bins;
  tree.table_valid = true;
}

double gain_of(double n, double s, double q, double nl, double sl, double ql) {
  if (nl == 0 || nl == n) return 0.0;
  const double sse = q - s * s / n;
  return sse - (ql - sl * sl / nl) - ((q - ql) - (s - sl) * (s - sl) / (n - nl));
}

// Scores every candidate straight from the rows, without histograms. A row whose code is its column's
// missing code is missing: where a node has such rows, every boundary valid with them on one side or
// the other is a candidate, scored both ways (a tie keeps them right), and after the boundaries the
// split of the present rows from the missing ones.
SplitCandidate brute_continuous(const std::vector<int>& rows, const Codes& codes,
                                const std::vector<int>& features, const VectorXd& y,
                                const std::vector<VectorXd>& table, int min_leaf,
                                SplitStrategy strategy, std::uint64_t seed) {
  SplitCandidate best;
  std::uint64_t state = seed | 1ULL;
  const double n = static_cast<double>(rows.size());
  double s = 0, q = 0;
  for (int r : rows) {
    s += y[r];
    q += y[r] * y[r];
  }
  struct Scored {
    int j;
    double gain;
    bool missing_left;
    double threshold;
  };
  for (std::size_t k = 0; k < features.size(); ++k) {
    const int miss = kolp::missing_code(table[k].size());
    double nm = 0, sm = 0, qm = 0;
    for (int r : rows) {
      if (codes(r, k) == miss) {
        nm += 1;
        sm += y[r];
        qm += y[r] * y[r];
      }
    }
    // Each candidate with the variants it may be scored with.
    std::vector<std::vector<Scored>> candidates;
    for (int j = 0; j + 3 <= table[k].size(); ++j) {
      double nl = 0, sl = 0, ql = 0;
      for (int r : rows) {
        if (codes(r, k) <= j) {
          nl += 1;
          sl += y[r];
          ql += y[r] * y[r];
        }
      }
      std::vector<Scored> ways;
      if (nl >= min_leaf && n - nl >= min_leaf) ways.push_back({j, gain_of(n, s, q, nl, sl, ql), false, table[k][j + 1]});
      if (nm > 0 && nl + nm >= min_leaf && n - nl - nm >= min_leaf)
        ways.push_back({j, gain_of(n, s, q, nl + nm, sl + sm, ql + qm), true, table[k][j + 1]});
      if (!ways.empty()) candidates.push_back(ways);
    }
    if (nm > 0 && n - nm >= min_leaf && nm >= min_leaf)
      candidates.push_back({{static_cast<int>(table[k].size()) - 2, gain_of(n, s, q, n - nm, s - sm, q - qm), false,
                             std::numeric_limits<double>::infinity()}});
    std::vector<std::size_t> scored;
    if (strategy == SplitStrategy::Random) {
      if (candidates.empty()) continue;
      scored.push_back(lcg_draw(state) % candidates.size());
    } else {
      for (std::size_t i = 0; i < candidates.size(); ++i) scored.push_back(i);
    }
    for (std::size_t i : scored) {
      for (const Scored& w : candidates[i]) {
        if (w.gain > best.gain) {
          best = SplitCandidate{true, features[k], w.threshold, false, w.gain, w.j};
          best.missing_left = w.missing_left;
        }
      }
    }
  }
  return best;
}

void expect_same(const SplitCandidate& a, const SplitCandidate& b, double tol) {
  EXPECT_EQ(a.found, b.found);
  EXPECT_EQ(a.feature, b.feature);
  EXPECT_EQ(a.bin, b.bin);
  EXPECT_EQ(a.is_binary, b.is_binary);
  EXPECT_EQ(a.threshold, b.threshold);
  EXPECT_EQ(a.missing_left, b.missing_left);
  EXPECT_NEAR(a.gain, b.gain, tol);
}

// Rows through every node (input order) and every node's depth, found by routing each row.
struct Walk {
  std::vector<std::vector<int>> rows;
  std::vector<int> depth;
};

Walk walk(const PartitionTree& tree, const MatrixXd& X) {
  Walk w;
  w.rows.resize(tree.nodes.size());
  w.depth.assign(tree.nodes.size(), -1);
  w.depth[0] = 0;
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    const PartitionNode& nd = tree.nodes[i];
    if (!nd.is_leaf) {
      w.depth[nd.left] = w.depth[i] + 1;
      w.depth[nd.right] = w.depth[i] + 1;
    }
  }
  for (int r = 0; r < X.rows(); ++r) {
    int i = 0;
    while (true) {
      w.rows[i].push_back(r);
      const PartitionNode& nd = tree.nodes[i];
      if (nd.is_leaf) break;
      const double x = X(r, nd.feature);
      i = x <= nd.threshold || (nd.missing_left && std::isnan(x)) ? nd.left : nd.right;
    }
  }
  return w;
}

bool same_nodes(const PartitionTree& a, const PartitionTree& b) {
  if (a.nodes.size() != b.nodes.size()) return false;
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const PartitionNode& x = a.nodes[i];
    const PartitionNode& y = b.nodes[i];
    if (x.feature != y.feature || x.threshold != y.threshold || x.missing_left != y.missing_left || x.left != y.left ||
        x.is_leaf != y.is_leaf || x.leaf_id != y.leaf_id || x.value != y.value)
      return false;
  }
  return true;
}

// ---------------------------------------------------------------- auto_tune_params

TEST(PartitionTreeAutoTune, Examples) {
  struct Case {
    int n, d;
    bool flag;
    int limit, min_leaf;
  };
  const Case cases[] = {
      {10000, 10, true, 56, 266},  // 30000 / 532
      {1000, 2, true, 30, 53},     // 3000 / 106 = 28, raised to 30
      {5000, 1, true, 288, 26},    // 80 / 3 = 26; 15000 / 52
      {100000, 1, true, 1500, 26}, // lowered to 1500
      {100, 0, true, 30, 5},       // 0 is below 6: 5
      {10000, 3, false, 150, 100}, // sqrt(10000) beats 5
      {100, 20, false, 30, 22},    // d + 2 beats sqrt(100)
      {0, 0, false, 30, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " d=" + std::to_string(c.d));
    const std::pair<int, int> p = PartitionTree::auto_tune_params(c.n, c.d, c.flag);
    EXPECT_EQ(p.first, c.limit);
    EXPECT_EQ(p.second, c.min_leaf);
  }
  EXPECT_THROW(PartitionTree::auto_tune_params(-1, 2, false), std::invalid_argument);
  EXPECT_THROW(PartitionTree::auto_tune_params(10, -3, true), std::invalid_argument);
}

TEST(PartitionTreeAutoTune, BuildUsesTunedLimitsAndIgnoresTheFields) {
  Data data = make_data(400, 1, 17, 7, false);
  PartitionTree tree;
  preset(tree, data, 16);
  KOLPConfig cfg = make_cfg(-5, -5, 20);  // ignored under auto_tune
  cfg.auto_tune = true;
  const VectorXi ids = tree.build(data.X, data.codes, data.features, {}, data.y, cfg);
  // d = 1: minimum leaf 26, limit 1200 / 52 = 23 raised to 30.
  EXPECT_GT(tree.n_leaves, 1);
  EXPECT_LE(tree.n_leaves, 30);
  std::vector<int> count(tree.n_leaves, 0);
  for (int i = 0; i < ids.size(); ++i) ++count[ids[i]];
  for (int c : count) EXPECT_GE(c, 26);
  // A built tree holds only its nodes.
  EXPECT_EQ(tree.nodes.capacity(), tree.nodes.size());
}

// ---------------------------------------------------------------- split evaluation

struct OracleCase {
  int n, d, n_edges, min_leaf;
  SplitStrategy strategy;
  std::uint64_t seed;
  bool integer_target;
  double missing = 0.0;  // share of missing cells
};

class ContinuousOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(ContinuousOracle, HistogramSearchMatchesBruteForce) {
  const OracleCase& c = GetParam();
  const Data data = make_data(c.n, c.d, c.n_edges, c.seed, c.integer_target, c.missing);
  // The whole set and a few scattered subsets, as nodes see them.
  std::vector<std::vector<int>> subsets = {iota_rows(c.n)};
  for (int stride : {2, 3, 7}) {
    std::vector<int> r;
    for (int i = stride - 1; i < c.n; i += stride) r.push_back(i);
    subsets.push_back(r);
  }
  subsets.push_back({});
  for (std::size_t s = 0; s < subsets.size(); ++s) {
    for (std::uint64_t node_seed : {std::uint64_t{0}, std::uint64_t{42}, expected_seed(5, 2, -1)}) {
      SCOPED_TRACE("subset " + std::to_string(s) + " seed " + std::to_string(node_seed));
      const SplitCandidate got = PartitionTree::evaluate_continuous_splits(
          subsets[s], data.codes, data.features, data.y, data.edges, c.n_edges - 1, c.min_leaf,
          c.strategy, node_seed);
      const SplitCandidate want = brute_continuous(subsets[s], data.codes, data.features, data.y,
                                                   data.edges, c.min_leaf, c.strategy, node_seed);
      expect_same(got, want, c.integer_target ? 0.0 : 1e-9);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContinuousOracle,
    ::testing::Values(OracleCase{120, 3, 9, 5, SplitStrategy::Exhaustive, 1, true},
                      OracleCase{120, 3, 9, 5, SplitStrategy::Random, 2, true},
                      OracleCase{200, 4, 17, 1, SplitStrategy::Exhaustive, 3, false},
                      OracleCase{200, 4, 17, 30, SplitStrategy::Random, 4, false},
                      OracleCase{60, 2, 33, 0, SplitStrategy::Exhaustive, 5, true},
                      OracleCase{60, 2, 33, -2, SplitStrategy::Random, 6, true},
                      OracleCase{50, 2, 5, 40, SplitStrategy::Exhaustive, 7, true},
                      OracleCase{120, 3, 9, 5, SplitStrategy::Exhaustive, 8, true, 0.1},
                      OracleCase{200, 4, 17, 5, SplitStrategy::Random, 9, false, 0.05},
                      OracleCase{200, 4, 17, 30, SplitStrategy::Exhaustive, 10, false, 0.3},
                      OracleCase{200, 4, 17, 30, SplitStrategy::Random, 11, false, 0.3},
                      OracleCase{60, 2, 3, 0, SplitStrategy::Exhaustive, 12, true, 0.2},
                      OracleCase{60, 2, 3, 1, SplitStrategy::Random, 13, true, 0.6},
                      OracleCase{80, 2, 33, 15, SplitStrategy::Random, 14, false, 0.45}),
    [](const auto& info) {
      const OracleCase& c = info.param;
      const std::string strategy = c.strategy == SplitStrategy::Random ? "Random" : "Exhaustive";
      return strategy + "_n" + std::to_string(c.n) + "_leaf" + (c.min_leaf < 0 ? "m" : "") +
             std::to_string(c.min_leaf < 0 ? -c.min_leaf : c.min_leaf) + "_seed" + std::to_string(c.seed) +
             (c.missing > 0 ? "_missing" : "");
    });

TEST(PartitionTreeSplits, OutOfEnumStrategySearchesExhaustively) {
  const Data data = make_data(150, 3, 9, 11, false);
  const std::vector<int> rows = iota_rows(150);
  const SplitCandidate odd = PartitionTree::evaluate_continuous_splits(
      rows, data.codes, data.features, data.y, data.edges, 8, 3, static_cast<SplitStrategy>(7), 9);
  const SplitCandidate ex = PartitionTree::evaluate_continuous_splits(
      rows, data.codes, data.features, data.y, data.edges, 8, 3, SplitStrategy::Exhaustive, 9);
  expect_same(odd, ex, 0.0);
}

TEST(PartitionTreeSplits, EqualGainsKeepFirstFeatureAndLowestBin) {
  // Codes 0..3 with targets 1, 0, 0, 1: boundaries 0 and 2 tie exactly.
  Codes codes(4, 2);
  codes << 0, 0, 1, 1, 2, 2, 3, 3;
  VectorXd y(4);
  y << 1, 0, 0, 1;
  VectorXd e(5);
  e << 0, 1, 2, 3, 4;
  const std::vector<VectorXd> table = {e, e};
  const SplitCandidate c = PartitionTree::evaluate_continuous_splits(
      iota_rows(4), codes, {7, 3}, y, table, 4, 1, SplitStrategy::Exhaustive, 0);
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.feature, 7);  // the first of the list, not the lower column index
  EXPECT_EQ(c.bin, 0);
  EXPECT_EQ(c.threshold, 1.0);
  EXPECT_FALSE(c.is_binary);
}

TEST(PartitionTreeSplits, ShortTableEntriesOfferNoCandidate) {
  Codes codes(6, 1);
  codes << 0, 0, 0, 1, 1, 1;
  VectorXd y(6);
  y << 0, 0, 0, 5, 5, 5;
  for (int size : {0, 1, 2}) {
    SCOPED_TRACE(size);
    const std::vector<VectorXd> table = {VectorXd::LinSpaced(size, 0.0, 1.0)};
    const SplitCandidate c = PartitionTree::evaluate_continuous_splits(
        iota_rows(6), codes, {0}, y, table, 8, 1, SplitStrategy::Exhaustive, 0);
    EXPECT_FALSE(c.found);
    EXPECT_EQ(c.gain, -1.0);
  }
  const SplitCandidate none = PartitionTree::evaluate_continuous_splits(
      iota_rows(6), codes, {}, y, {}, 8, 1, SplitStrategy::Exhaustive, 0);
  EXPECT_FALSE(none.found);
}

TEST(PartitionTreeSplits, CodesBeyondTheBinCountScoreAsWithAWideEnoughCount) {
  const Data data = make_data(150, 2, 12, 13, true);  // codes up to 10, 12 thresholds
  const std::vector<int> rows = iota_rows(150);
  for (SplitStrategy st : {SplitStrategy::Exhaustive, SplitStrategy::Random}) {
    const SplitCandidate narrow = PartitionTree::evaluate_continuous_splits(
        rows, data.codes, data.features, data.y, data.edges, 2, 2, st, 77);
    const SplitCandidate wide = PartitionTree::evaluate_continuous_splits(
        rows, data.codes, data.features, data.y, data.edges, 11, 2, st, 77);
    expect_same(narrow, wide, 0.0);
    EXPECT_TRUE(narrow.found);
  }
}

TEST(PartitionTreeSplits, RootWithSeed42PicksCandidateOneOfFive) {
  // The documented draw: state 43 advanced once gives candidate 1 of 5.
  EXPECT_EQ(((43ULL * kLcgMul + kLcgInc) >> 33) % 5, 1u);
  // Six codes of two rows each: five boundaries, all valid with a minimum leaf of 1.
  const int n = 12;
  MatrixXd X(n, 1);
  Codes codes(n, 1);
  VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = i / 2;
    codes(i, 0) = static_cast<std::uint8_t>(i / 2);
    y[i] = (i * 7) % 5;
  }
  VectorXd e(7);
  e << 0, 1, 2, 3, 4, 5, 6;
  const SplitCandidate c = PartitionTree::evaluate_continuous_splits(
      iota_rows(n), codes, {0}, y, {e}, 8, 1, SplitStrategy::Random, 42);
  EXPECT_EQ(c.bin, 1);
  EXPECT_EQ(c.threshold, 2.0);

  PartitionTree tree;
  tree.threshold_table = {e};
  tree.table_features = {0};
  tree.table_valid = true;
  const VectorXi ids =
      tree.build(X, codes, {0}, {}, y, make_cfg(2, 1, 5, 8, 42, SplitStrategy::Random));
  ASSERT_EQ(tree.nodes.size(), 3u);
  EXPECT_EQ(tree.nodes[0].threshold, 2.0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(ids[i], X(i, 0) <= 2.0 ? 0 : 1);
}

TEST(PartitionTreeSplits, NodeSeedFollowsIndexDepthAndRandomState) {
  EXPECT_EQ(expected_seed(0, 0, 42), 42u);
  EXPECT_EQ(expected_seed(1, 1, 0), 2654435761ULL ^ 40503ULL);
  EXPECT_EQ(expected_seed(0, 0, -1), ~0ULL);
  // Every split of a random tree is the search over its node's rows with that node's seed.
  for (int rs : {0, 42, -1, 2147483647}) {
    SCOPED_TRACE(rs);
    const Data data = make_data(300, 3, 17, 21, false);
    PartitionTree tree;
    preset(tree, data, 16);
    const KOLPConfig cfg = make_cfg(64, 4, 6, 16, rs, SplitStrategy::Random);
    tree.build(data.X, data.codes, data.features, {}, data.y, cfg);
    ASSERT_GT(tree.n_leaves, 4);
    const Walk w = walk(tree, data.X);
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const PartitionNode& nd = tree.nodes[i];
      if (nd.is_leaf) continue;
      const SplitCandidate c = PartitionTree::evaluate_continuous_splits(
          w.rows[i], data.codes, data.features, data.y, data.edges, 16, 4, SplitStrategy::Random,
          expected_seed(static_cast<int>(i), w.depth[i], rs));
      EXPECT_EQ(nd.feature, c.feature) << "node " << i;
      EXPECT_EQ(nd.threshold, c.threshold) << "node " << i;
    }
  }
}

TEST(PartitionTreeSplits, BinaryEvaluation) {
  MatrixXd X(6, 3);
  X << 0, 1, -1,
       0, 1, -1,
       0, kNaN, 1,
       0, -1, 1,
       0, -1, 1,
       0, 1, 1;
  VectorXd y(6);
  y << 4, 4, 4, 0, 0, 4;
  PartitionTree tree;
  // Column 0 is constant: gain 0, but the first binary feature is always found.
  SplitCandidate c = tree.evaluate_binary_splits(iota_rows(6), X, {0}, y);
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.feature, 0);
  EXPECT_EQ(c.gain, 0.0);
  EXPECT_TRUE(c.is_binary);
  EXPECT_EQ(c.threshold, 0.0);
  EXPECT_EQ(c.bin, -1);
  // Column 1 with NaN counted right separates the targets exactly.
  c = tree.evaluate_binary_splits(iota_rows(6), X, {0, 2, 1}, y);
  EXPECT_EQ(c.feature, 1);
  EXPECT_NEAR(c.gain, 64.0 / 3.0, 1e-12);
  // No rows: the first binary feature with gain 0.
  c = tree.evaluate_binary_splits({}, X, {2, 1}, y);
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.feature, 2);
  EXPECT_EQ(c.gain, 0.0);
  // No binary features: nothing.
  c = tree.evaluate_binary_splits(iota_rows(6), X, {}, y);
  EXPECT_FALSE(c.found);
  EXPECT_EQ(c.feature, -1);
}

// ---------------------------------------------------------------- build

// Room grows with what the rows can fill, not with the leaf limit: a limit of 2^29 on 50 rows.
TEST(PartitionTreeBuild, HugeLeafLimitOnFewRows) {
  const Data data = make_data(50, 3, 5, 31, false);
  for (const int min_leaf : {5, 1, 0}) {
    SCOPED_TRACE(min_leaf);
    PartitionTree tree;
    preset(tree, data, 16);
    const int depth = min_leaf > 0 ? 28 : 12;
    const VectorXi ids = tree.build(data.X, data.codes, data.features, {}, data.y,
                                    make_cfg(1 << 29, min_leaf, depth, 16, 3, SplitStrategy::Random));
    EXPECT_EQ(tree.apply(data.X), ids);
    if (min_leaf > 0) {
      EXPECT_LE(tree.n_leaves, 50 / min_leaf);
    }
    EXPECT_EQ(tree.nodes.size(), static_cast<std::size_t>(2 * tree.n_leaves - 1));
    EXPECT_EQ(tree.nodes.capacity(), tree.nodes.size());
  }
}

TEST(PartitionTreeBuild, ChildrenPartitionTheirParentAndApplyMatches) {
  struct Case {
    int limit, min_leaf, depth;
    SplitStrategy st;
  };
  const Case cases[] = {{32, 5, 10, SplitStrategy::Exhaustive},
                        {32, 5, 10, SplitStrategy::Random},
                        {7, 1, 3, SplitStrategy::Exhaustive},
                        {200, 2, 12, SplitStrategy::Random}};
  const Data data = make_data(500, 4, 17, 31, false);
  for (const Case& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " min " + std::to_string(c.min_leaf));
    PartitionTree tree;
    preset(tree, data, 16);
    const VectorXi ids =
        tree.build(data.X, data.codes, data.features, {}, data.y,
                   make_cfg(c.limit, c.min_leaf, c.depth, 16, 3, c.st));
    EXPECT_TRUE(tree.fitted);
    EXPECT_EQ(tree.n_features, 4);
    EXPECT_EQ(tree.nodes.capacity(), tree.nodes.size());
    EXPECT_LE(tree.n_leaves, c.limit);
    EXPECT_EQ(tree.apply(data.X), ids);
    const Walk w = walk(tree, data.X);
    int leaf_seen = 0;
    std::vector<double> gains(4, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const PartitionNode& nd = tree.nodes[i];
      if (i > 0) {
        EXPECT_GE(w.depth[i], w.depth[i - 1]);  // breadth-first
      }
      EXPECT_LE(w.depth[i], c.depth);
      if (nd.is_leaf) {
        EXPECT_EQ(nd.leaf_id, leaf_seen++);  // numbered in creation order
        EXPECT_EQ(nd.feature, -1);
        EXPECT_GE(static_cast<int>(w.rows[i].size()), c.min_leaf);
        double sum = 0;
        for (int r : w.rows[i]) {
          sum += data.y[r];
          EXPECT_EQ(ids[r], nd.leaf_id);
        }
        EXPECT_DOUBLE_EQ(nd.value, sum / w.rows[i].size());
        continue;
      }
      EXPECT_EQ(nd.right, nd.left + 1);
      EXPECT_GT(nd.left, static_cast<int>(i));
      std::vector<int> merged = w.rows[nd.left];
      merged.insert(merged.end(), w.rows[nd.right].begin(), w.rows[nd.right].end());
      std::sort(merged.begin(), merged.end());
      EXPECT_EQ(merged, w.rows[i]);  // disjoint and covering
      for (int r : w.rows[nd.left]) EXPECT_LE(data.X(r, nd.feature), nd.threshold);
      for (int r : w.rows[nd.right]) EXPECT_GT(data.X(r, nd.feature), nd.threshold);
      if (c.st == SplitStrategy::Exhaustive) {
        const SplitCandidate best = brute_continuous(w.rows[i], data.codes, data.features, data.y,
                                                     data.edges, c.min_leaf, c.st, 0);
        EXPECT_EQ(nd.feature, best.feature) << "node " << i;
        EXPECT_EQ(nd.threshold, best.threshold) << "node " << i;
        gains[best.feature] += best.gain;
        total += best.gain;
      }
    }
    EXPECT_EQ(leaf_seen, tree.n_leaves);
    if (c.st == SplitStrategy::Exhaustive) {
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(tree.feature_importances[k], gains[k] / total, 1e-9);
    }
    std::vector<double> leaf_value(tree.n_leaves);
    for (const PartitionNode& nd : tree.nodes)
      if (nd.is_leaf) leaf_value[nd.leaf_id] = nd.value;
    const VectorXd pred = tree.predict(data.X);
    ASSERT_EQ(pred.size(), data.X.rows());
    for (int i = 0; i < data.X.rows(); ++i) EXPECT_EQ(pred[i], leaf_value[ids[i]]);
    double imp = 0;
    for (double v : tree.feature_importances) imp += v;
    EXPECT_NEAR(imp, 1.0, 1e-12);
  }
}

TEST(PartitionTreeBuild, SingleLeafTrees) {
  const Data data = make_data(40, 2, 9, 41, false);
  struct Case {
    const char* name;
    int limit, min_leaf, depth;
  };
  const Case cases[] = {{"depth 0", 16, 2, 0},
                        {"leaf limit 1", 1, 2, 8},
                        {"leaf limit 0", 0, 2, 8},
                        {"fewer than 2 x minimum leaf rows", 16, 21, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionTree tree;
    preset(tree, data, 8);
    const VectorXi ids = tree.build(data.X, data.codes, data.features, {}, data.y,
                                    make_cfg(c.limit, c.min_leaf, c.depth, 8));
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_TRUE(tree.nodes[0].is_leaf);
    EXPECT_EQ(tree.nodes[0].leaf_id, 0);
    EXPECT_EQ(tree.nodes[0].feature, -1);
    EXPECT_EQ(tree.nodes[0].threshold, 0.0);
    EXPECT_EQ(tree.n_leaves, 1);
    EXPECT_EQ(ids, VectorXi::Zero(40));
    EXPECT_DOUBLE_EQ(tree.nodes[0].value, data.y.sum() / 40);
    EXPECT_EQ(tree.feature_importances, std::vector<double>(2, 0.0));
    MatrixXd other(3, 2);
    other << 100, -100, kNaN, 0, 1, 1;
    EXPECT_EQ(tree.apply(other), VectorXi::Zero(3));
    EXPECT_EQ(tree.predict(other), VectorXd::Constant(3, tree.nodes[0].value));
  }
}

TEST(PartitionTreeBuild, LeafLimitCountsQueuedTasks) {
  const Data data = make_data(400, 2, 17, 43, false);
  // Limit 2: the root splits, both children stop whatever their size.
  PartitionTree two;
  preset(two, data, 16);
  two.build(data.X, data.codes, data.features, {}, data.y, make_cfg(2, 1, 10));
  ASSERT_EQ(two.nodes.size(), 3u);
  EXPECT_FALSE(two.nodes[0].is_leaf);
  EXPECT_TRUE(two.nodes[1].is_leaf && two.nodes[2].is_leaf);
  EXPECT_EQ(two.nodes[1].leaf_id, 0);
  EXPECT_EQ(two.nodes[2].leaf_id, 1);
  EXPECT_NEAR(two.feature_importances[two.nodes[0].feature], 1.0, 1e-15);
  // Limit 3: the left child still splits, the right one is stopped by the two queued tasks.
  PartitionTree three;
  preset(three, data, 16);
  three.build(data.X, data.codes, data.features, {}, data.y, make_cfg(3, 1, 10));
  ASSERT_EQ(three.nodes.size(), 5u);
  EXPECT_FALSE(three.nodes[1].is_leaf);
  EXPECT_EQ(three.nodes[1].left, 3);
  EXPECT_TRUE(three.nodes[2].is_leaf);
  EXPECT_EQ(three.nodes[2].leaf_id, 0);
  EXPECT_EQ(three.nodes[3].leaf_id, 1);
  EXPECT_EQ(three.nodes[4].leaf_id, 2);
}

TEST(PartitionTreeBuild, ContinuousWinsEqualGainsBinaryWinsLargerOnes) {
  // Column 0 continuous, column 1 binary; both separate rows 0..2 from rows 3..5.
  MatrixXd X(6, 2);
  X << 0.5, -1, 1.5, -1, 2.5, -1, 3.5, 1, 4.5, 1, 5.5, 1;
  Codes codes(6, 1);
  codes << 0, 1, 2, 3, 4, 5;
  VectorXd e(7);
  e << 0, 1, 2, 3, 4, 5, 6;
  VectorXd y(6);
  y << 1, 1, 1, 5, 5, 5;
  PartitionTree tree;
  tree.threshold_table = {e};
  tree.table_features = {0};
  tree.table_valid = true;
  tree.build(X, codes, {0}, {1}, y, make_cfg(2, 1, 3, 8));
  EXPECT_EQ(tree.nodes[0].feature, 0);
  EXPECT_FALSE(tree.nodes[0].binary_split);
  EXPECT_EQ(tree.nodes[0].threshold, 3.0);
  EXPECT_EQ(tree.binary_features, std::vector<int>{1});
  // Move one row across in the continuous column: now the binary split is strictly better.
  X(2, 0) = 3.5;
  codes(2, 0) = 3;
  VectorXi ids = tree.build(X, codes, {0}, {1}, y, make_cfg(2, 1, 3, 8));
  EXPECT_EQ(tree.nodes[0].feature, 1);
  EXPECT_TRUE(tree.nodes[0].binary_split);
  EXPECT_EQ(tree.nodes[0].threshold, 0.0);
  VectorXi want(6);
  want << 0, 0, 0, 1, 1, 1;
  EXPECT_EQ(ids, want);
  // NaN in the binary column goes right, at scoring, routing and apply: counted left,
  // the binary gain would only tie the continuous one.
  X(3, 1) = kNaN;
  ids = tree.build(X, codes, {0}, {1}, y, make_cfg(2, 1, 3, 8));
  EXPECT_TRUE(tree.nodes[0].binary_split);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(tree.apply(X), ids);
}

TEST(PartitionTreeBuild, RoutedSideBelowMinimumLeafMakesALeaf) {
  // Codes put rows 2 and 3 right of boundary 0, but their value equals its threshold,
  // so routing sends every row left.
  MatrixXd X(4, 1);
  X << 0.5, 0.5, 1.0, 1.0;
  Codes codes(4, 1);
  codes << 0, 0, 1, 1;
  VectorXd e(4);
  e << 0, 1, 2, 3;
  VectorXd y(4);
  y << 0, 0, 4, 4;
  PartitionTree tree;
  tree.threshold_table = {e};
  tree.table_features = {0};
  tree.table_valid = true;
  const SplitCandidate c = PartitionTree::evaluate_continuous_splits(
      iota_rows(4), codes, {0}, y, {e}, 8, 2, SplitStrategy::Exhaustive, 0);
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.threshold, 1.0);
  const VectorXi ids = tree.build(X, codes, {0}, {}, y, make_cfg(8, 2, 3, 8));
  ASSERT_EQ(tree.nodes.size(), 1u);
  EXPECT_TRUE(tree.nodes[0].is_leaf);
  EXPECT_EQ(tree.nodes[0].feature, -1);
  EXPECT_EQ(tree.nodes[0].threshold, 0.0);
  EXPECT_EQ(ids, VectorXi::Zero(4));
  EXPECT_EQ(tree.feature_importances, std::vector<double>{0.0});
  // A constant binary column sends every row left: no split either.
  PartitionTree flat;
  flat.build(MatrixXd::Zero(4, 1), Codes(4, 0), {}, {0}, y, make_cfg(8, 1, 3, 8));
  EXPECT_EQ(flat.nodes.size(), 1u);
  // A minimum leaf of 0 acts as 1: the split would leave its right side empty, so none is made.
  tree.build(X, codes, {0}, {}, y, make_cfg(2, 0, 3, 8));
  EXPECT_EQ(tree.nodes.size(), 1u);
}

TEST(PartitionTreeBuild, RejectedSplitLeafSumsItsRowsInInputOrder) {
  // The codes split rows 0 .. 5 from 6 .. 11, but X routes only rows 3 and 8 left: two rows,
  // below the minimum leaf, so the root stays a leaf. Its mean adds the targets in row order,
  // which the huge targets make visible: any other order rounds differently.
  const int n = 12;
  MatrixXd X = MatrixXd::Constant(n, 1, 5.0);
  X(3, 0) = 0.0;
  X(8, 0) = 0.0;
  Codes codes(n, 1);
  for (int i = 0; i < n; ++i) codes(i, 0) = i < 6 ? 0 : 1;
  VectorXd e(4);
  e << 0, 1, 2, 3;
  VectorXd y = VectorXd::Constant(n, 0.5);
  y[3] = 1e16;
  y[8] = -1e16;
  PartitionTree tree;
  tree.threshold_table = {e};
  tree.table_features = {0};
  tree.table_valid = true;
  const VectorXi ids = tree.build(X, codes, {0}, {}, y, make_cfg(8, 3, 3, 8));
  ASSERT_EQ(tree.nodes.size(), 1u);
  EXPECT_TRUE(tree.nodes[0].is_leaf);
  EXPECT_EQ(ids, VectorXi::Zero(n));
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += y[i];
  ASSERT_EQ(sum, 3.5);
  EXPECT_EQ(tree.nodes[0].value, sum / n);
}

TEST(PartitionTreeBuild, RandomIsReproducibleAndSeedSensitive) {
  const Data data = make_data(400, 4, 33, 51, false);
  auto grow = [&](int rs) {
    PartitionTree t;
    preset(t, data, 32);
    t.build(data.X, data.codes, data.features, {}, data.y,
            make_cfg(32, 3, 6, 32, rs, SplitStrategy::Random));
    return t;
  };
  const PartitionTree a = grow(5);
  EXPECT_TRUE(same_nodes(a, grow(5)));
  EXPECT_EQ(a.feature_importances, grow(5).feature_importances);
  int differing = 0;
  for (int rs : {6, 7, -1, 1000})
    if (!same_nodes(a, grow(rs))) ++differing;
  EXPECT_EQ(differing, 4);
  // The exhaustive tree does not depend on the seed.
  PartitionTree e1, e2;
  preset(e1, data, 32);
  preset(e2, data, 32);
  e1.build(data.X, data.codes, data.features, {}, data.y, make_cfg(32, 3, 6, 32, 1));
  e2.build(data.X, data.codes, data.features, {}, data.y, make_cfg(32, 3, 6, 32, 99));
  EXPECT_TRUE(same_nodes(e1, e2));
}

TEST(PartitionTreeBuild, ZeroTotalGainLeavesImportancesUndivided) {
  Data data = make_data(100, 3, 9, 61, false);
  data.y.setConstant(3.0);
  PartitionTree tree;
  preset(tree, data, 8);
  tree.build(data.X, data.codes, data.features, {}, data.y, make_cfg(8, 2, 4, 8));
  EXPECT_GT(tree.n_leaves, 1);  // gain-0 candidates still split
  EXPECT_EQ(tree.feature_importances, std::vector<double>(3, 0.0));
  for (const PartitionNode& nd : tree.nodes) {
    if (nd.is_leaf) {
      EXPECT_EQ(nd.value, 3.0);
    }
  }
}

// No split leaves a child empty: a minimum leaf below 1 grows the tree of minimum leaf 1.
TEST(PartitionTreeBuild, MinimumLeafBelowOneActsAsOne) {
  MatrixXd X(2, 1);
  X << 1.0, 2.0;
  Codes codes(2, 1);
  codes << 0, 1;
  VectorXd y(2);
  y << 1.0, 3.0;
  PartitionTree one;
  const VectorXi want = one.build(X, codes, {0}, {}, y, make_cfg(100, 1, 3, 32));
  EXPECT_EQ(one.n_leaves, 2);
  EXPECT_NE(want[0], want[1]);
  for (const int min_leaf : {0, -5}) {
    SCOPED_TRACE(min_leaf);
    PartitionTree tree;
    const VectorXi ids = tree.build(X, codes, {0}, {}, y, make_cfg(100, min_leaf, 3, 32));
    EXPECT_EQ(ids, want);
    EXPECT_EQ(tree.n_leaves, 2);
    ASSERT_EQ(tree.nodes.size(), one.nodes.size());
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      EXPECT_EQ(tree.nodes[i].is_leaf, one.nodes[i].is_leaf);
      EXPECT_EQ(tree.nodes[i].value, one.nodes[i].value);
    }
  }
}

// Missing rows that behave like the small values go left with them, in the build and in apply alike;
// a split whose node saw no missing row sends them right.
TEST(PartitionTreeBuild, MissingRowsLearnTheirSide) {
  const int n = 120;
  MatrixXd X(n, 2);
  VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = i % 40;
    X(i, 1) = (i * 7) % 11;
    y(i) = X(i, 0) < 20 ? 0.0 : 10.0;
    if (i % 6 == 0) {
      X(i, 0) = kNaN;
      y(i) = 0.5;
    }
  }
  kolp::Binner binner;
  binner.fit(X, 16);
  const Codes codes = binner.transform(X);
  for (const SplitStrategy strategy : {SplitStrategy::Exhaustive, SplitStrategy::Random}) {
    SCOPED_TRACE(strategy == SplitStrategy::Random ? "random" : "exhaustive");
    PartitionTree tree;
    tree.threshold_table = kolp::split_thresholds(binner);
    tree.table_features = {0, 1};
    tree.table_valid = true;
    const VectorXi ids = tree.build(X, codes, {0, 1}, {}, y, make_cfg(2, 5, 1, 16, 3, strategy));
    const PartitionNode& root = tree.nodes[0];
    if (strategy == SplitStrategy::Exhaustive) {
      ASSERT_EQ(root.feature, 0);
      EXPECT_TRUE(root.missing_left);
      EXPECT_LT(root.threshold, 20.0);
      EXPECT_GE(root.threshold, 19.0);
    }
    EXPECT_EQ(tree.apply(X), ids);
    const Walk w = walk(tree, X);
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      if (!tree.nodes[i].is_leaf) continue;
      for (int r : w.rows[i]) EXPECT_EQ(ids[r], tree.nodes[i].leaf_id);
    }
    // The leaf of the missing rows holds the small values too.
    for (int i = 0; i < n; i += 6) EXPECT_EQ(ids[i], ids[1]) << i;
  }
  // Without missing rows at fit, a NaN at query time goes right.
  MatrixXd present = X;
  for (int i = 0; i < n; i += 6) present(i, 0) = i % 40;
  PartitionTree plain;
  plain.build(present, binner.transform(present), {0, 1}, {}, y, make_cfg(2, 5, 1, 16));
  ASSERT_FALSE(plain.nodes[0].is_leaf);
  EXPECT_FALSE(plain.nodes[0].missing_left);
  MatrixXd query(1, 2);
  query << kNaN, 0.0;
  EXPECT_EQ(plain.apply(query)(0), plain.nodes[plain.nodes[0].right].leaf_id);
}

// A column whose missing rows are the whole difference splits present from missing.
TEST(PartitionTreeSplits, PresentFromMissingIsACandidate) {
  const int n = 60;
  MatrixXd X(n, 1);
  VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = i % 3 == 0 ? kNaN : static_cast<double>(i % 7);
    y(i) = i % 3 == 0 ? 4.0 : 0.0;
  }
  kolp::Binner binner;
  binner.fit(X, 16);
  PartitionTree tree;
  const VectorXi ids = tree.build(X, binner.transform(X), {0}, {}, y, make_cfg(2, 1, 1, 16));
  const PartitionNode& root = tree.nodes[0];
  ASSERT_FALSE(root.is_leaf);
  EXPECT_EQ(root.threshold, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(root.missing_left);
  EXPECT_DOUBLE_EQ(tree.nodes[root.right].value, 4.0);
  EXPECT_DOUBLE_EQ(tree.nodes[root.left].value, 0.0);
  EXPECT_EQ(tree.apply(X), ids);
  // A new value beyond every training value is present: it goes left.
  MatrixXd query(1, 1);
  query << 1e300;
  EXPECT_EQ(tree.apply(query)(0), tree.nodes[root.left].leaf_id);
}

TEST(PartitionTreeBuild, NaNRowsRouteRight) {
  Data data = make_data(200, 2, 9, 71, false);
  data.X(5, 0) = kNaN;
  data.X(6, 1) = kNaN;
  PartitionTree tree;
  preset(tree, data, 8);
  const VectorXi ids =
      tree.build(data.X, data.codes, data.features, {}, data.y, make_cfg(16, 3, 5, 8));
  EXPECT_EQ(tree.apply(data.X), ids);
  const Walk w = walk(tree, data.X);  // comparisons with NaN are false: right
  for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
    if (!tree.nodes[i].is_leaf) continue;
    for (int r : w.rows[i]) EXPECT_EQ(ids[r], tree.nodes[i].leaf_id);
  }
}

// A build given its parameters outright grows the tree that the same parameters in a configuration do.
TEST(PartitionTreeBuild, ParametersGivenOutrightGrowTheConfiguredTree) {
  const Data data = make_data(500, 4, 17, 37, false);
  for (const SplitStrategy st : {SplitStrategy::Exhaustive, SplitStrategy::Random}) {
    PartitionTree a;
    PartitionTree b;
    const VectorXi ids_a = a.build(data.X, data.codes, data.features, {3}, data.y, make_cfg(24, 4, 6, 16, 9, st));
    const kolp::TreeParams params{24, 4, 6, 16, st, 9};
    const VectorXi ids_b = b.build(data.X, data.codes, data.features, {3}, data.y, params);
    EXPECT_EQ(ids_a, ids_b);
    EXPECT_TRUE(same_nodes(a, b));
    EXPECT_EQ(a.feature_importances, b.feature_importances);
    EXPECT_EQ(a.threshold_table, b.threshold_table);
    EXPECT_EQ(a.n_leaves, b.n_leaves);
    EXPECT_EQ(b.n_bins, 16);
  }
  for (const std::int64_t limit : {std::int64_t{-1}, std::int64_t{1} << 30}) {
    PartitionTree tree;
    const kolp::TreeParams params{limit, 4, 6, 16, SplitStrategy::Exhaustive, 0};
    try {
      tree.build(data.X, data.codes, data.features, {}, data.y, params);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("build: leaf limit ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(tree.fitted);
  }
}

// A build on a table the caller keeps grows the tree a build with that table cached does, stores no
// table, and drops one cached from before; a table shorter than the continuous list is refused first.
TEST(PartitionTreeBuild, CallersTableGrowsTheCachedTablesTree) {
  const Data data = make_data(500, 4, 17, 41, false);
  const kolp::TreeParams params{16, 4, 3, 16, SplitStrategy::Random, 5};
  PartitionTree cached;
  preset(cached, data, 16);
  const VectorXi ids_a = cached.build(data.X, data.codes, data.features, {}, data.y, params);
  PartitionTree given;
  preset(given, data, 16);
  const VectorXi ids_b = given.build(data.X, data.codes, data.features, {}, data.y, params, data.edges);
  EXPECT_EQ(ids_a, ids_b);
  EXPECT_TRUE(same_nodes(cached, given));
  EXPECT_EQ(cached.feature_importances, given.feature_importances);
  EXPECT_TRUE(given.threshold_table.empty());
  EXPECT_TRUE(given.table_features.empty());
  EXPECT_FALSE(given.table_valid);
  EXPECT_EQ(given.n_bins, 16);

  PartitionTree refused;
  const std::vector<VectorXd> shorter(data.edges.begin(), data.edges.end() - 1);
  try {
    refused.build(data.X, data.codes, data.features, {}, data.y, params, shorter);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("build: the threshold table has 3 entries", 0), 0u) << e.what();
  }
  EXPECT_FALSE(refused.fitted);
}

// ---------------------------------------------------------------- threshold table

double below(double v) { return std::nextafter(v, -std::numeric_limits<double>::infinity()); }

// A tree given no table splits where a binner fitted on its continuous columns changes code.
TEST(PartitionTreeTable, RebuiltFromTheBinnerOfTheColumns) {
  MatrixXd X(10, 2);
  X.col(0) << 3, 1, 2, 0, 2, 1, 3, 0, 0, 1;  // four values, n_bins 4: a bin each, cut at the midpoints
  X.col(1) << 9, 8, 7, 6, 5, 4, 3, 2, 1, 0;  // ten values, k = 4: quantile positions 0, 2, 5, 7, 9
  Codes codes = Codes::Zero(10, 2);
  const VectorXd y = VectorXd::Zero(10);
  PartitionTree tree;
  EXPECT_EQ(tree.n_bins, 32);
  tree.build(X, codes, {0, 1}, {}, y, make_cfg(1, 1, 1, 4));
  EXPECT_TRUE(tree.table_valid);
  EXPECT_EQ(tree.table_features, (std::vector<int>{0, 1}));
  ASSERT_EQ(tree.threshold_table.size(), 2u);
  EXPECT_EQ(tree.threshold_table[0], (VectorXd(5) << 0, below(0.5), below(1.5), below(2.5), 3).finished());
  // 2.25 rounds to 2, 4.5 to 5, 6.75 to 7.
  EXPECT_EQ(tree.threshold_table[1], (VectorXd(5) << 0, below(2), below(5), below(7), 9).finished());
  EXPECT_EQ(tree.n_bins, 4);

  // Same list: the table is kept whatever X holds now; n_bins follows the configuration.
  const std::vector<VectorXd> kept = tree.threshold_table;
  MatrixXd X2 = X * 10.0;
  tree.build(X2, codes, {0, 1}, {}, y, make_cfg(1, 1, 1, 2));
  EXPECT_EQ(tree.threshold_table, kept);
  EXPECT_EQ(tree.n_bins, 2);
  // A different list rebuilds it.
  tree.build(X2, codes, {1}, {}, y, make_cfg(1, 1, 1, 2));
  EXPECT_EQ(tree.table_features, std::vector<int>{1});
  ASSERT_EQ(tree.threshold_table.size(), 1u);
  EXPECT_EQ(tree.threshold_table[0], (VectorXd(3) << 0, below(50), 90).finished());  // 4.5 -> 5
  // So does an invalid one.
  tree.table_valid = false;
  tree.build(X, codes, {1}, {}, y, make_cfg(1, 1, 1, 2));
  EXPECT_EQ(tree.threshold_table[0], (VectorXd(3) << 0, below(5), 9).finished());
  // A two-valued column's one candidate lies at the midpoint; a constant column offers none.
  MatrixXd flags(4, 2);
  flags << 0, 7, 1, 7, 1, 7, 0, 7;
  tree.build(flags, Codes::Zero(4, 2), {0, 1}, {}, VectorXd::Zero(4), make_cfg(1, 1, 1, 4));
  EXPECT_EQ(tree.threshold_table[0], (VectorXd(3) << 0, 0.5, 1).finished());
  EXPECT_EQ(tree.threshold_table[1], (VectorXd(2) << 7, 7).finished());
  // The bin count is the binner's: below 2 it is refused before the tree changes.
  const PartitionTree before = tree;
  tree.table_valid = false;
  EXPECT_THROW(tree.build(X, codes, {1}, {}, y, make_cfg(1, 1, 1, 1)), std::invalid_argument);
  EXPECT_TRUE(same_nodes(tree, before));
  EXPECT_EQ(tree.threshold_table, before.threshold_table);
}

TEST(PartitionTreeTable, NaNTakesNoPartInTheTable) {
  MatrixXd X(6, 1);
  X << 2, kNaN, 1, kNaN, 3, 1;
  Codes codes = Codes::Zero(6, 1);
  PartitionTree tree;
  tree.build(X, codes, {0}, {}, VectorXd::Zero(6), make_cfg(1, 1, 1, 8));
  EXPECT_EQ(tree.threshold_table[0], (VectorXd(4) << 1, below(1.5), below(2.5), 3).finished());
}

// ---------------------------------------------------------------- bad input

TEST(PartitionTreeErrors, QueriesBeforeFitAndOnTooFewColumns) {
  PartitionTree tree;
  const MatrixXd X = MatrixXd::Zero(3, 2);
  VectorXd out = VectorXd::Constant(5, 7.0);
  for (int op = 0; op < 3; ++op) {
    SCOPED_TRACE(op);
    try {
      if (op == 0) tree.apply(X);
      if (op == 1) tree.predict(X);
      if (op == 2) tree.predict_into(X, out);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "PartitionTree not fitted");
    }
  }
  EXPECT_EQ(out, VectorXd::Constant(5, 7.0));

  const Data data = make_data(50, 3, 9, 81, false);
  preset(tree, data, 8);
  tree.build(data.X, data.codes, data.features, {}, data.y, make_cfg(4, 2, 3, 8));
  const MatrixXd narrow = data.X.leftCols(2);
  EXPECT_THROW(tree.apply(narrow), std::invalid_argument);
  EXPECT_THROW(tree.predict(narrow), std::invalid_argument);
  EXPECT_THROW(tree.predict_into(narrow, out), std::invalid_argument);
  EXPECT_EQ(out, VectorXd::Constant(5, 7.0));
  // Extra columns are ignored; predict_into resizes.
  MatrixXd wide(50, 4);
  wide << data.X, MatrixXd::Constant(50, 1, kNaN);
  tree.predict_into(wide, out);
  EXPECT_EQ(out, tree.predict(data.X));
}

TEST(PartitionTreeErrors, BadBuildInputChangesNothing) {
  const Data data = make_data(60, 3, 9, 91, false);
  struct Case {
    const char* name;
    MatrixXd X;
    Codes codes;
    std::vector<int> continuous, binary;
    VectorXd y;
    KOLPConfig cfg;
    bool invalidate_table;
    std::vector<VectorXd> table;
  };
  const KOLPConfig ok = make_cfg(8, 2, 4, 8);
  KOLPConfig negative = ok, huge = ok;
  negative.n_partitions = -1;
  huge.n_partitions = 1 << 30;
  const std::vector<int> f = data.features;
  const std::vector<Case> cases = {
      {"negative leaf limit", data.X, data.codes, f, {}, data.y, negative, false, data.edges},
      {"leaf limit 2^30", data.X, data.codes, f, {}, data.y, huge, false, data.edges},
      {"no rows, table to rebuild", MatrixXd(0, 3), Codes(0, 3), f, {}, VectorXd(0), ok, true,
       data.edges},
      {"codes with too few rows", data.X, data.codes.topRows(59), f, {}, data.y, ok, false,
       data.edges},
      {"codes with too few columns", data.X, data.codes.leftCols(2), f, {}, data.y, ok, false,
       data.edges},
      {"target too short", data.X, data.codes, f, {}, data.y.head(59), ok, false, data.edges},
      {"target too long", data.X, data.codes, f, {}, VectorXd::Zero(61), ok, false, data.edges},
      {"continuous feature beyond X", data.X, data.codes, {0, 1, 3}, {}, data.y, ok, false,
       data.edges},
      {"negative continuous feature", data.X, data.codes, {0, -1, 2}, {}, data.y, ok, false,
       data.edges},
      {"binary feature beyond X", data.X, data.codes, f, {3}, data.y, ok, false, data.edges},
      {"preset table too short", data.X, data.codes, f, {}, data.y, ok, false,
       {data.edges[0], data.edges[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionTree tree;
    preset(tree, data, 8);
    tree.build(data.X, data.codes, data.features, {}, data.y, make_cfg(4, 2, 3, 8, 1));
    tree.threshold_table = c.table;
    tree.table_valid = !c.invalidate_table;
    tree.n_bins = 5;
    const PartitionTree before = tree;
    try {
      tree.build(c.X, c.codes, c.continuous, c.binary, c.y, c.cfg);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind("build: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(same_nodes(tree, before));
    EXPECT_EQ(tree.feature_importances, before.feature_importances);
    EXPECT_EQ(tree.threshold_table, before.threshold_table);
    EXPECT_EQ(tree.table_valid, before.table_valid);
    EXPECT_EQ(tree.n_bins, 5);
    EXPECT_EQ(tree.n_leaves, before.n_leaves);
  }
  // A preset table needs no rows.
  PartitionTree tree;
  preset(tree, data, 8);
  EXPECT_EQ(tree.build(MatrixXd(0, 3), Codes(0, 3), f, {}, VectorXd(0), ok).size(), 0);
  EXPECT_EQ(tree.n_leaves, 1);
  EXPECT_EQ(tree.nodes[0].value, 0.0);
}

TEST(PartitionTreeErrors, EvaluatorsRejectRowsAndFeaturesOutsideTheirArrays) {
  const Data data = make_data(20, 2, 5, 101, false);
  EXPECT_THROW(PartitionTree::evaluate_continuous_splits({0, 20}, data.codes, data.features,
                                                         data.y, data.edges, 4, 1,
                                                         SplitStrategy::Exhaustive, 0),
               std::invalid_argument);
  EXPECT_THROW(PartitionTree::evaluate_continuous_splits({0, 1}, data.codes, data.features,
                                                         data.y.head(1), data.edges, 4, 1,
                                                         SplitStrategy::Exhaustive, 0),
               std::invalid_argument);
  EXPECT_THROW(PartitionTree::evaluate_continuous_splits({0, 1}, data.codes, {0, 1, 1}, data.y,
                                                         data.edges, 4, 1,
                                                         SplitStrategy::Exhaustive, 0),
               std::invalid_argument);
  EXPECT_THROW(PartitionTree::evaluate_continuous_splits({0, 1}, data.codes, data.features,
                                                         data.y, {data.edges[0]}, 4, 1,
                                                         SplitStrategy::Exhaustive, 0),
               std::invalid_argument);
  const PartitionTree tree;
  EXPECT_THROW(tree.evaluate_binary_splits({0}, data.X, {2}, data.y), std::invalid_argument);
  EXPECT_THROW(tree.evaluate_binary_splits({-1}, data.X, {0}, data.y), std::invalid_argument);
  EXPECT_THROW(tree.evaluate_binary_splits({5}, data.X, {0}, data.y.head(5)),
               std::invalid_argument);
}

}  // namespace

// ---------------------------------------------------------------- histograms over the compute pool

namespace parallel_fill {

struct PlainBin {
  double sum;
  double sq;
  int count;
};

// The split search as it stood before the features were shared out between threads: one pass
// over the rows fills every feature's histogram, then the cumulative pass scores the bins. Kept
// as the oracle of the shared-out fill.
SplitCandidate plain_best_continuous(const std::vector<int>& rows, const Codes& codes,
                                     const std::vector<int>& continuous, const VectorXd& target,
                                     const std::vector<VectorXd>& table, int n_bins, int min_leaf,
                                     SplitStrategy strategy, std::uint64_t seed) {
  SplitCandidate best;
  const std::size_t n_feat = continuous.size();
  if (n_feat == 0) return best;
  std::int64_t w = static_cast<std::int64_t>(n_bins) + 1;
  for (std::size_t k = 0; k < n_feat; ++k) w = std::max<std::int64_t>(w, table[k].size() - 1);
  const int width = static_cast<int>(std::clamp<std::int64_t>(w, 1, 256));
  std::vector<PlainBin> hist(n_feat * width, PlainBin{0.0, 0.0, 0});
  const unsigned top = static_cast<unsigned>(width - 1);
  double s = 0.0;
  double q = 0.0;
  for (const int r : rows) {
    const double t = target[r];
    const double t2 = t * t;
    s += t;
    q += t2;
    for (std::size_t k = 0; k < n_feat; ++k) {
      PlainBin& b = hist[k * width + std::min<unsigned>(codes(r, static_cast<Eigen::Index>(k)), top)];
      b.sum += t;
      b.sq += t2;
      ++b.count;
    }
  }
  const int n = static_cast<int>(rows.size());
  const double sse_node = n > 0 ? q - s * s / n : 0.0;
  const auto gain_at = [&](int n_left, double s_left, double q_left) {
    if (n_left == 0 || n_left == n) return 0.0;
    const int n_right = n - n_left;
    const double s_right = s - s_left;
    return sse_node - (q_left - s_left * s_left / n_left) - ((q - q_left) - s_right * s_right / n_right);
  };
  std::uint64_t state = seed | 1ULL;
  for (std::size_t k = 0; k < n_feat; ++k) {
    const VectorXd& entry = table[k];
    const Eigen::Index last = entry.size() - 3;
    int n_left = 0;
    double s_left = 0.0;
    double q_left = 0.0;
    struct Valid {
      int j, n_left;
      double s_left, q_left;
    };
    std::vector<Valid> valid;
    for (Eigen::Index j = 0; j <= last; ++j) {
      if (j < width) {
        const PlainBin& b = hist[k * width + j];
        n_left += b.count;
        s_left += b.sum;
        q_left += b.sq;
      }
      if (n - n_left < min_leaf) break;
      if (n_left < min_leaf) continue;
      if (strategy == SplitStrategy::Random) {
        valid.push_back({static_cast<int>(j), n_left, s_left, q_left});
        continue;
      }
      const double gain = gain_at(n_left, s_left, q_left);
      if (gain > best.gain) best = SplitCandidate{true, continuous[k], entry[j + 1], false, gain, static_cast<int>(j)};
    }
    if (strategy == SplitStrategy::Random && !valid.empty()) {
      const Valid& v = valid[lcg_draw(state) % valid.size()];
      const double gain = gain_at(v.n_left, v.s_left, v.q_left);
      if (gain > best.gain) best = SplitCandidate{true, continuous[k], entry[v.j + 1], false, gain, v.j};
    }
  }
  return best;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_identical(const SplitCandidate& got, const SplitCandidate& want) {
  EXPECT_EQ(got.found, want.found);
  EXPECT_EQ(got.feature, want.feature);
  EXPECT_EQ(got.bin, want.bin);
  EXPECT_EQ(got.is_binary, want.is_binary);
  EXPECT_TRUE(same_bits(got.threshold, want.threshold)) << got.threshold << " vs " << want.threshold;
  EXPECT_TRUE(same_bits(got.gain, want.gain)) << got.gain << " vs " << want.gain;
}

// A random search over features made ready, group by group, by the threads that filled them picks
// what it picks over the histograms as they were filled, to the last bit: features with missing
// rows, boundaries the minimum leaf rules out, and features cut into groups anywhere.
TEST(RandomScoring, PreparedFeaturesScoreAsTheFilledOnes) {
  struct Case {
    int n, d, n_edges, min_leaf;
    double missing;
  };
  const std::vector<Case> cases = {{300, 6, 17, 5, 0.0},  {300, 6, 17, 5, 0.2},  {200, 5, 33, 40, 0.0},
                                   {120, 4, 9, 0, 0.1},   {80, 3, 3, -2, 0.0},   {500, 7, 65, 1, 0.05},
                                   {60, 2, 33, 25, 0.3}};
  int scored = 0;
  int found = 0;
  for (const Case& c : cases) {
    const Data data = make_data(c.n, c.d, c.n_edges, 1000 + static_cast<std::uint64_t>(c.n), false, c.missing);
    const std::size_t d = static_cast<std::size_t>(c.d);
    const int width = kolp::detail::histogram_width(c.n_edges - 1, data.edges, d);
    std::vector<int> thirds;
    for (int r = 1; r < c.n; r += 3) thirds.push_back(r);
    const std::vector<std::vector<std::pair<std::size_t, std::size_t>>> cuts = {
        {{0, d}}, {{0, 1}, {1, d / 2}, {d / 2, d}}, {{0, d - 1}, {d - 1, d}}};
    for (const std::vector<int>& rows : {iota_rows(c.n), thirds}) {
      for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, std::uint64_t{977}}) {
        for (std::size_t cut = 0; cut < cuts.size(); ++cut) {
          SCOPED_TRACE("n " + std::to_string(c.n) + " rows " + std::to_string(rows.size()) + " seed " +
                       std::to_string(seed) + " cut " + std::to_string(cut));
          kolp::detail::SplitScratch filled(d, width, false, true);
          kolp::detail::SplitScratch ready(d, width, false, true);
          const auto [s, q] = kolp::detail::fill_node_histograms(rows, data.codes, data.y.data(), filled.hist.data(),
                                                                 width, filled.stride, false, d);
          kolp::detail::fill_node_histograms(rows, data.codes, data.y.data(), ready.hist.data(), width, ready.stride,
                                             false, d);
          for (const auto& [k0, k1] : cuts[cut])
            kolp::detail::prepare_random_scoring(static_cast<int>(rows.size()), data.edges, c.min_leaf, k0, k1,
                                                 ready);
          const int n = static_cast<int>(rows.size());
          const SplitCandidate want = kolp::detail::score_histograms(n, s, q, data.features, data.edges, c.min_leaf,
                                                                     SplitStrategy::Random, seed, filled);
          const SplitCandidate got = kolp::detail::score_histograms(n, s, q, data.features, data.edges, c.min_leaf,
                                                                    SplitStrategy::Random, seed, ready, true);
          expect_identical(got, want);
          EXPECT_EQ(got.missing_left, want.missing_left);
          ++scored;
          found += want.found;
        }
      }
    }
  }
  EXPECT_GT(found, scored / 2) << "most searches find a split";
}

// Puts the compute pool and the fill threshold back when a test ends.
struct PoolSettings {
  ~PoolSettings() {
    kolp::set_compute_threads(0);
    kolp::set_parallel_histogram_work(0);
    kolp::set_parallel_level_work(0);
    kolp::set_parallel_route_rows(0);
    kolp::set_vector_histograms(true);
  }
};

// Thread counts and fill thresholds: the first row is the one-thread fill, the others share the
// features out even for tiny nodes.
struct FillRun {
  int threads;
  std::int64_t work;
};

std::vector<FillRun> fill_runs() {
  const int hw = kolp::compute_threads();
  return {{1, 0}, {2, 1}, {3, 1}, {hw, 1}, {hw, 0}};
}

struct FillCase {
  int n;
  int d;
  int n_edges;
  int n_bins;
  int min_leaf;
  SplitStrategy strategy;
  bool integer_target;  // many equal targets and equal gains
  bool nan_target;
  bool shuffled_rows;   // rows in an order other than ascending, and only some of them
};

std::string fill_case_name(const FillCase& c) {
  std::string s = "n" + std::to_string(c.n) + "_d" + std::to_string(c.d) + "_e" + std::to_string(c.n_edges) +
                  "_b" + std::to_string(c.n_bins) + "_leaf" + std::to_string(c.min_leaf) +
                  (c.strategy == SplitStrategy::Random ? "_random" : "_exhaustive");
  if (c.integer_target) s += "_ties";
  if (c.nan_target) s += "_nanY";
  if (c.shuffled_rows) s += "_shuffled";
  return s;
}

class SharedFill : public ::testing::TestWithParam<FillCase> {};

TEST_P(SharedFill, SplitEqualsThePlainSearchBitForBit) {
  const FillCase c = GetParam();
  const PoolSettings restore;
  Data data = make_data(c.n, c.d, c.n_edges, 900 + c.n + c.d, c.integer_target);
  if (c.nan_target && c.n > 0) data.y[c.n / 2] = kNaN;
  std::vector<int> rows = iota_rows(c.n);
  if (c.shuffled_rows) {
    std::uint64_t state = 77;
    for (int i = c.n - 1; i > 0; --i) std::swap(rows[i], rows[lcg_draw(state) % (i + 1)]);
    rows.resize(rows.size() * 2 / 3);
  }
  for (const std::uint64_t seed : {std::uint64_t{42}, std::uint64_t{0x9e3779b97f4a7c15ULL}}) {
    const SplitCandidate want = plain_best_continuous(rows, data.codes, data.features, data.y, data.edges,
                                                      c.n_bins, c.min_leaf, c.strategy, seed);
    for (const bool vector : {false, true}) {
      kolp::set_vector_histograms(vector);
      for (const FillRun run : fill_runs()) {
        SCOPED_TRACE(std::to_string(run.threads) + " threads, threshold " + std::to_string(run.work) + ", seed " +
                     std::to_string(seed) + (vector ? ", vector fill" : ", scalar fill"));
        kolp::set_compute_threads(run.threads);
        kolp::set_parallel_histogram_work(run.work);
        expect_identical(PartitionTree::evaluate_continuous_splits(rows, data.codes, data.features, data.y,
                                                                   data.edges, c.n_bins, c.min_leaf, c.strategy, seed),
                         want);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SharedFill,
    ::testing::Values(FillCase{0, 3, 9, 8, 0, SplitStrategy::Exhaustive, false, false, false},
                      FillCase{2, 3, 9, 8, 0, SplitStrategy::Exhaustive, false, false, false},
                      FillCase{9, 1, 5, 4, 1, SplitStrategy::Exhaustive, true, false, false},
                      FillCase{257, 3, 9, 8, 5, SplitStrategy::Random, false, false, false},
                      FillCase{257, 20, 33, 32, 5, SplitStrategy::Exhaustive, true, false, true},
                      FillCase{600, 7, 33, 4, 3, SplitStrategy::Exhaustive, false, false, false},
                      FillCase{600, 7, 12, 32, 0, SplitStrategy::Random, true, false, true},
                      FillCase{1500, 20, 33, 32, 10, SplitStrategy::Random, false, false, false},
                      FillCase{1500, 20, 33, 32, 10, SplitStrategy::Exhaustive, false, true, false},
                      FillCase{3001, 17, 20, 16, 40, SplitStrategy::Exhaustive, true, false, true}),
    [](const auto& info) { return fill_case_name(info.param); });

// Whole trees: the same nodes, thresholds, leaf values, ids and importances whatever the thread
// count, however small the nodes that share out their fill, the levels whose nodes are searched at
// once and the nodes whose rows are sent on in chunks, wherever the leaf limit stops the growth, and
// with the vector fill as with the scalar one.
TEST(SharedFill, WholeTreesAreIdentical) {
  const PoolSettings restore;
  struct TreeCase {
    int n, d, depth, leaves, min_leaf;
    SplitStrategy strategy;
    bool integer_target;
    bool wide_codes;  // some codes beyond the histogram's last slot, which they share
    bool nan_target = false;
    bool binary = false;  // columns 0 and 1 are offered as binary features too
    double missing = 0.0;  // share of missing cells
  };
  const TreeCase cases[] = {{400, 3, 4, 16, 5, SplitStrategy::Random, false, false},
                            {2000, 20, 3, 8, 1, SplitStrategy::Random, true, false},
                            {2000, 20, 6, 40, 20, SplitStrategy::Exhaustive, false, false},
                            {2000, 20, 6, 11, 20, SplitStrategy::Exhaustive, false, false},
                            {3000, 5, 10, 150, 8, SplitStrategy::Random, false, false},
                            {1200, 9, 8, 200, 0, SplitStrategy::Exhaustive, true, false},
                            {1500, 7, 4, 16, 5, SplitStrategy::Random, false, true},
                            {1500, 6, 5, 30, 3, SplitStrategy::Exhaustive, false, true},
                            {900, 8, 3, 8, 2, SplitStrategy::Random, false, false, true},
                            {900, 8, 3, 8, 2, SplitStrategy::Exhaustive, true, false, true},
                            {50, 4, 3, 8, 20, SplitStrategy::Random, false, false},
                            {2000, 20, 4, 16, 5, SplitStrategy::Random, false, false, false, true},
                            {1500, 9, 6, 30, 3, SplitStrategy::Exhaustive, true, false, false, true},
                            {2000, 20, 4, 16, 5, SplitStrategy::Random, false, false, false, false, 0.05},
                            {3000, 6, 6, 40, 8, SplitStrategy::Exhaustive, false, false, false, false, 0.2},
                            {1500, 7, 5, 30, 3, SplitStrategy::Random, true, false, false, false, 0.5}};
  struct LevelRun {
    int threads;
    std::int64_t fill_work;
    std::int64_t level_work;
    bool vector;
    bool grouped;              // the root sums code groups
    std::int64_t route_rows = 0;  // nodes this large send their rows on in chunks of a quarter
  };
  const int hw = kolp::compute_threads();
  const LevelRun runs[] = {{1, 0, 0, true, false},      {2, 1, 1, true, false},      {3, 1, 0, true, false},
                           {3, 0, 1, true, false},      {hw, 0, 1, true, false},     {hw, 1, 1, true, false},
                           {hw, 0, 0, true, false},     {hw, 1, 1, false, false},    {1, 0, 0, true, true},
                           {3, 1, 1, true, true},       {hw, 1, 0, false, true},     {1, 0, 1, true, false, 5},
                           {2, 1, 1, true, false, 5},   {3, 0, 1, true, true, 13},   {hw, 1, 1, true, false, 40},
                           {hw, 0, 0, true, true, 200}, {hw, 1, 1, false, true, 7}};
  for (const TreeCase& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", d " + std::to_string(c.d) + ", depth " + std::to_string(c.depth));
    Data data = make_data(c.n, c.d, 33, 500 + c.n, c.integer_target, c.missing);
    if (c.wide_codes)
      for (int i = 0; i < c.n; i += 7) data.codes(i, i % c.d) = static_cast<std::uint8_t>(40 + i % 200);
    if (c.nan_target) data.y[c.n / 2] = kNaN;
    KOLPConfig cfg;
    cfg.max_depth = c.depth;
    cfg.n_partitions = c.leaves;
    cfg.min_samples_leaf = c.min_leaf;
    cfg.auto_tune = false;
    cfg.split_strategy = c.strategy;
    cfg.n_bins = 32;
    cfg.random_state = 11;
    kolp::set_compute_threads(1);
    kolp::set_parallel_histogram_work(0);
    kolp::set_parallel_level_work(0);
    kolp::set_vector_histograms(false);
    PartitionTree plain;
    preset(plain, data, 32);
    const std::vector<int> binary = c.binary ? std::vector<int>{0, 1} : std::vector<int>{};
    const VectorXi plain_ids = plain.build(data.X, data.codes, data.features, binary, data.y, cfg);
    // A missing target leaves every gain undefined, and the root a leaf.
    ASSERT_EQ(plain.n_leaves > 1, !c.nan_target);
    for (const LevelRun run : runs) {
      SCOPED_TRACE(std::to_string(run.threads) + " threads, thresholds " + std::to_string(run.fill_work) + ", " +
                   std::to_string(run.level_work) + " and " + std::to_string(run.route_rows) +
                   (run.vector ? ", vector fill" : ", scalar fill") + (run.grouped ? ", grouped root" : ""));
      kolp::set_compute_threads(run.threads);
      kolp::set_parallel_histogram_work(run.fill_work);
      kolp::set_parallel_level_work(run.level_work);
      kolp::set_parallel_route_rows(run.route_rows);
      kolp::set_vector_histograms(run.vector);
      PartitionTree tree;
      preset(tree, data, 32);
      const kolp::CodeGroups groups(data.codes, c.n, data.features.size());
      const VectorXi ids =
          tree.build(data.X, data.codes, data.features, binary, data.y, cfg, run.grouped ? &groups : nullptr);
      EXPECT_EQ(ids, plain_ids);
      // (A NaN leaf value is never equal to itself: the bits are compared below.)
      if (!c.nan_target) {
        EXPECT_TRUE(same_nodes(tree, plain));
      }
      ASSERT_EQ(tree.nodes.size(), plain.nodes.size());
      for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        EXPECT_TRUE(same_bits(tree.nodes[i].value, plain.nodes[i].value)) << "node " << i;
        EXPECT_TRUE(same_bits(tree.nodes[i].threshold, plain.nodes[i].threshold)) << "node " << i;
      }
      ASSERT_EQ(tree.feature_importances.size(), plain.feature_importances.size());
      for (std::size_t j = 0; j < tree.feature_importances.size(); ++j)
        EXPECT_TRUE(same_bits(tree.feature_importances[j], plain.feature_importances[j])) << "feature " << j;
    }
  }
}

// A level's nodes share the threads out in groups of features: as many as each may take, larger
// nodes no fewer than smaller ones, and never one group past a round of the threads where a round
// holds the level (two nodes of 20 features on 15 threads made 16 groups, and one thread took two).
TEST(LevelGroups, CountsFitTheThreads) {
  struct Case {
    std::vector<std::int64_t> rows;
    std::size_t n_feat, threads, most;
  };
  const Case cases[] = {{{67000, 67000}, 20, 15, 10},         {{67000, 67000}, 20, 4, 10},
                        {{40000, 27000, 35000, 32000}, 20, 15, 10}, {{40000, 27000, 35000, 32000}, 20, 4, 10},
                        {{130000}, 20, 4, 10},                {{130000}, 20, 1, 10},
                        {{5000, 90000, 300}, 100, 15, 50},    {{1000, 1000}, 3, 8, 1},
                        {{1000, 2000}, 0, 4, 1},              {{70000, 10, 60000}, 7, 64, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows.size()) + " nodes, " + std::to_string(c.n_feat) + " features, " +
                 std::to_string(c.threads) + " threads");
    const std::vector<std::size_t> g = kolp::detail::level_group_counts(c.rows, c.n_feat, c.threads, c.most);
    ASSERT_EQ(g.size(), c.rows.size());
    for (std::size_t j = 0; j < g.size(); ++j) {
      EXPECT_GE(g[j], 1u);
      EXPECT_LE(g[j], std::max<std::size_t>(1, std::min(c.most, c.n_feat)));
      for (std::size_t k = 0; k < g.size(); ++k)
        if (c.rows[j] > c.rows[k]) {
          EXPECT_GE(g[j], g[k]) << "nodes " << j << " and " << k;
        }
    }
    if (c.threads == 1) {
      EXPECT_EQ(g, std::vector<std::size_t>(c.rows.size(), 1));
    }
  }
  const std::vector<std::size_t> even = kolp::detail::level_group_counts({67000, 67000}, 20, 15, 10);
  EXPECT_LE(even[0] + even[1], 15u);
  EXPECT_GE(std::min(even[0], even[1]), 7u);  // groups of at most three features
  EXPECT_EQ(kolp::detail::level_group_counts({130000}, 20, 4, 10), std::vector<std::size_t>{4});
}

// Long columns' thresholds are sorted on the compute pool; the table and the tree are those of one thread.
TEST(PartitionTreeBuild, PooledThresholdTableIsThatOfOneThread) {
  const PoolSettings restore;
  for (const int n : {4095, 5000}) {
    SCOPED_TRACE(n);
    Data data = make_data(n, 4, 9, 77, false);
    data.X(5, 2) = kNaN;
    const KOLPConfig cfg = make_cfg(12, 20, 6, 32);
    kolp::set_compute_threads(1);
    PartitionTree one;
    const VectorXi one_ids = one.build(data.X, data.codes, data.features, {}, data.y, cfg);
    kolp::set_compute_threads(4);
    PartitionTree pooled;
    EXPECT_EQ(pooled.build(data.X, data.codes, data.features, {}, data.y, cfg), one_ids);
    ASSERT_EQ(pooled.threshold_table.size(), one.threshold_table.size());
    // Bit for bit, the column with a missing cell too.
    for (std::size_t k = 0; k < one.threshold_table.size(); ++k) {
      const VectorXd& a = pooled.threshold_table[k];
      const VectorXd& b = one.threshold_table[k];
      ASSERT_EQ(a.size(), b.size());
      EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())), 0) << "feature " << k;
    }
  }
}

// A route keeps both sides in input order, for rows packed or spread over the column (a long stretch
// a few rows apart, or a short one thinly, which the route reads ahead), rows out of order, and
// missing values sent either way; so does a node's route, in place, into a new list, or in chunks.
TEST(TreeRouting, RoutesKeepInputOrderOnEitherSide) {
  const PoolSettings restore;
  std::mt19937_64 gen(8);
  Eigen::MatrixXd X(200000, 1);
  std::vector<double> col(200000);
  for (double& x : col) x = static_cast<double>(gen() % 1000) / 1000.0;
  for (std::size_t i = 0; i < col.size(); i += 37) col[i] = std::numeric_limits<double>::quiet_NaN();
  for (Eigen::Index i = 0; i < X.rows(); ++i) X(i, 0) = col[static_cast<std::size_t>(i)];
  const kolp::detail::NodeRouter router(X);
  struct Case {
    const char* name;
    std::vector<int> rows;
  };
  std::vector<int> shuffled = iota_rows(3000);
  std::shuffle(shuffled.begin(), shuffled.end(), gen);
  std::vector<int> every_fifth;
  for (int r = 3; r < 200000; r += 5) every_fifth.push_back(r);
  ASSERT_GE(every_fifth.size(), router.large_rows()) << "a node routed in chunks";
  std::vector<int> thin;
  for (int r = 0; r < 20000; r += 1 + static_cast<int>(gen() % 200)) thin.push_back(r);
  const std::vector<Case> cases = {{"packed", iota_rows(5000)},
                                   {"every fifth", every_fifth},
                                   {"thin", thin},
                                   {"out of order", shuffled},
                                   {"fewer than read ahead",
                                    std::vector<int>(every_fifth.begin(), every_fifth.begin() + 40)}};
  for (const Case& c : cases) {
    for (const bool missing_left : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (missing_left ? ", missing left" : ", missing right"));
      std::vector<int> want_left;
      std::vector<int> want_right;
      for (const int r : c.rows) {
        const double x = col[static_cast<std::size_t>(r)];
        (x <= 0.5 || (missing_left && std::isnan(x)) ? want_left : want_right).push_back(r);
      }
      std::vector<int> rows = c.rows;
      std::vector<int> right(rows.size());
      const std::size_t n_left = kolp::detail::route_range(rows.data(), 0, rows.size(), col.data(), 0.5, missing_left,
                                                           right.data());
      ASSERT_EQ(n_left, want_left.size());
      EXPECT_EQ(std::vector<int>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_left)), want_left);
      EXPECT_EQ(std::vector<int>(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(want_right.size())),
                want_right);

      kolp::SplitCandidate split;
      split.found = true;
      split.feature = 0;
      split.threshold = 0.5;
      split.missing_left = missing_left;
      for (const int threads : {1, 4}) {
        kolp::set_compute_threads(threads);
        kolp::RowList node(c.rows.begin(), c.rows.end());
        kolp::RowList node_right;
        ASSERT_EQ(router.route(node, split, node_right), want_left.size()) << threads << " threads";
        ASSERT_EQ(node.size(), c.rows.size());
        EXPECT_EQ(std::vector<int>(node.begin(), node.begin() + static_cast<std::ptrdiff_t>(n_left)), want_left);
        EXPECT_EQ(std::vector<int>(node_right.begin(), node_right.end()), want_right);
      }
    }
  }
}

TEST(CodeGroups, GroupRowsByCodeInRowOrder) {
  PartitionTree::Codes codes(6, 3);
  codes << 2, 0, 9,  //
      0, 0, 9,       //
      2, 255, 9,     //
      1, 0, 9,       //
      0, 255, 9,     //
      2, 0, 9;
  const kolp::CodeGroups groups(codes, 5, 2);  // the last row and column are left out
  EXPECT_EQ(groups.n_rows(), 5);
  EXPECT_EQ(groups.n_features(), 2u);
  const auto group = [&](std::size_t k, int code) {
    std::vector<int> out;
    for (int i = groups.starts(k)[code]; i < groups.starts(k)[code + 1]; ++i) out.push_back(groups.row(k, static_cast<std::size_t>(i)));
    return out;
  };
  EXPECT_EQ(group(0, 0), (std::vector<int>{1, 4}));
  EXPECT_EQ(group(0, 1), (std::vector<int>{3}));
  EXPECT_EQ(group(0, 2), (std::vector<int>{0, 2}));
  EXPECT_EQ(group(1, 0), (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(group(1, 255), (std::vector<int>{2, 4}));
  EXPECT_EQ(groups.starts(1)[256], 5);
  EXPECT_TRUE(groups.narrow());
  // Whether every code is below a width, as a scan of the codes would say.
  EXPECT_TRUE(groups.codes_below(256));
  EXPECT_FALSE(groups.codes_below(255));
  const kolp::CodeGroups first(codes, 5, 1);
  EXPECT_TRUE(first.codes_below(3));
  EXPECT_FALSE(first.codes_below(2));
  EXPECT_TRUE(kolp::CodeGroups(codes, 0, 2).codes_below(0));
}

// Past 65,536 rows the groups keep their rows in 32 bits; a root summing either form grows the
// tree a fill grows.
TEST(CodeGroups, ManyRowsGroupAndGrowAsTheFill) {
  const PoolSettings restore;
  for (const int n : {65536, 65537, 70001}) {
    SCOPED_TRACE(n);
    const Data data = make_data(n, 3, 33, 17, false);
    const kolp::CodeGroups groups(data.codes, n, 3);
    EXPECT_EQ(groups.narrow(), n <= 65536);
    for (std::size_t k = 0; k < 3; ++k) {
      // Every row once, by code, and in row order within a code.
      std::vector<int> want = iota_rows(n);
      const auto code = [&](int r) { return data.codes(r, static_cast<Eigen::Index>(k)); };
      std::stable_sort(want.begin(), want.end(), [&](int a, int b) { return code(a) < code(b); });
      std::vector<int> got(static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < got.size(); ++i) got[i] = groups.row(k, i);
      EXPECT_EQ(got, want);
    }
    KOLPConfig cfg;
    cfg.max_depth = 3;
    cfg.n_partitions = 16;
    cfg.min_samples_leaf = 5;
    cfg.auto_tune = false;
    cfg.split_strategy = SplitStrategy::Random;
    cfg.n_bins = 32;
    cfg.random_state = 3;
    PartitionTree plain;
    preset(plain, data, 32);
    const VectorXi plain_ids = plain.build(data.X, data.codes, data.features, {}, data.y, cfg);
    PartitionTree tree;
    preset(tree, data, 32);
    EXPECT_EQ(tree.build(data.X, data.codes, data.features, {}, data.y, cfg, &groups), plain_ids);
    EXPECT_TRUE(same_nodes(tree, plain));
    // The gains, and so every bin's sums, are the fill's to the last bit.
    ASSERT_EQ(tree.feature_importances.size(), plain.feature_importances.size());
    for (std::size_t j = 0; j < plain.feature_importances.size(); ++j)
      EXPECT_TRUE(same_bits(tree.feature_importances[j], plain.feature_importances[j])) << "feature " << j;
  }
}

// Groups made without their rows by code keep the columns and counts, and a root on one thread,
// which would have summed the rows, fills instead: the same tree.
TEST(CodeGroups, WithoutRowsGrowAsTheFill) {
  const PoolSettings restore;
  const int n = 3000;
  const Data data = make_data(n, 6, 33, 21, false);
  const kolp::CodeGroups with_rows(data.codes, n, 6);
  const kolp::CodeGroups columns_only(data.codes, n, 6, false);
  EXPECT_TRUE(with_rows.keeps_rows());
  EXPECT_FALSE(columns_only.keeps_rows());
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(std::memcmp(columns_only.column(k), with_rows.column(k), static_cast<std::size_t>(n)), 0);
    EXPECT_EQ(std::memcmp(columns_only.starts(k), with_rows.starts(k), sizeof(int) * (kolp::CodeGroups::kCodes + 1)), 0);
  }
  for (const int width : {8, 256}) EXPECT_EQ(columns_only.codes_below(width), with_rows.codes_below(width));
  std::vector<kolp::detail::Bin> hist(6 * 33);
  EXPECT_THROW(kolp::detail::sum_grouped_histograms(iota_rows(n), columns_only, data.y.data(), hist.data(), 33, 33,
                                                    std::vector<int>(6, 32)),
               std::logic_error);
  const KOLPConfig cfg = make_cfg(12, 5, 4, 32, 0, SplitStrategy::Random);
  PartitionTree plain;
  preset(plain, data, 32);
  const VectorXi plain_ids = plain.build(data.X, data.codes, data.features, {}, data.y, cfg);
  // Every node large enough to share its fill out over more than one thread.
  kolp::set_parallel_histogram_work(1);
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    kolp::set_compute_threads(threads);
    EXPECT_EQ(kolp::CodeGroups::root_reads_rows(n, 6), threads == 1);
    PartitionTree tree;
    preset(tree, data, 32);
    EXPECT_EQ(tree.build(data.X, data.codes, data.features, {}, data.y, cfg, &columns_only), plain_ids);
    EXPECT_TRUE(same_nodes(tree, plain));
  }
}

// Every range of features filled from the codes kept feature by feature holds, bit for bit, what
// the fill from the row-major codes gives: four features a pass and the last one to three in one
// more, codes past the last slot clamped or not, with and without vector adds, for some of the rows
// and for all of them (a root's, which the fill reads without the list).
TEST(CodeGroups, FeatureRangesFillAsTheRowMajorCodes) {
  const PoolSettings restore;
  const int n = 300;
  const std::size_t n_feat = 9;
  std::mt19937_64 gen(41);
  for (const int width : {8, 256}) {
    SCOPED_TRACE("width " + std::to_string(width));
    Codes codes(n, static_cast<Eigen::Index>(n_feat));
    for (int r = 0; r < n; ++r)
      for (std::size_t k = 0; k < n_feat; ++k) codes(r, static_cast<Eigen::Index>(k)) = static_cast<std::uint8_t>(gen() % 12);
    const kolp::CodeGroups groups(codes, n, n_feat);
    const bool fit = groups.codes_below(width);
    ASSERT_EQ(fit, width == 256);
    std::vector<double> y(n);
    for (double& v : y) v = static_cast<double>(gen() % 100000) / 977.0 - 40.0;
    std::vector<int> some;
    for (int r = 0; r < n; ++r)
      if (gen() % 3 != 0) some.push_back(r);
    for (const std::vector<int>& rows : {some, iota_rows(n)}) {
      for (const bool vector : {true, false}) {
        kolp::set_vector_histograms(vector);
        // The node's sums taken on the fill's pass are the plain sums, bit for bit, an empty range too.
        const kolp::detail::TargetSums sums = kolp::detail::target_sums(rows, y.data());
        for (std::size_t k0 = 0; k0 < n_feat; ++k0) {
          for (std::size_t k1 = k0; k1 <= n_feat; ++k1) {
            // Histograms packed, and a gap apart as threads side by side fill them.
            const std::size_t stride = kolp::detail::histogram_stride(width, (k0 + k1) % 2 == 1);
            SCOPED_TRACE("features " + std::to_string(k0) + " .. " + std::to_string(k1) + (vector ? ", vector" : "") +
                         ", stride " + std::to_string(stride) + ", " + std::to_string(rows.size()) + " rows");
            std::vector<kolp::detail::Bin> want(n_feat * stride, kolp::detail::Bin{0.0, 0.0, 0.0, 0.0});
            std::vector<kolp::detail::Bin> got = want;
            kolp::detail::TargetSums row_sums{-1.0, -1.0};
            kolp::detail::TargetSums group_sums{-1.0, -1.0};
            kolp::detail::fill_histograms(rows, codes, y.data(), want.data(), width, stride, fit, k0, k1, &row_sums);
            kolp::detail::fill_histograms(rows, groups, y.data(), got.data(), width, stride, fit, k0, k1, &group_sums);
            ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(kolp::detail::Bin) * got.size()), 0);
            ASSERT_EQ(std::memcmp(&row_sums, &sums, sizeof sums), 0);
            ASSERT_EQ(std::memcmp(&group_sums, &sums, sizeof sums), 0);
          }
        }
      }
    }
  }
}

// Columns, counts and rows by code made on several threads, by blocks of rows or by groups of
// features, are those made in one pass on one thread: codes of every value, rows and columns of
// the codes left out, more features than the blocks' counters allow for at once, more features
// than threads, rows kept in 16 and in 32 bits.
TEST(CodeGroups, SharedOutAsOnOneThread) {
  const PoolSettings restore;
  struct Case {
    int n;
    int rows;  // of the codes, at least n
    std::size_t features;
    int cols;  // of the codes, at least features
    bool keep_rows;
  };
  for (const Case c : {Case{16384, 16384, 1, 1, false}, Case{40001, 40100, 20, 23, false},
                       Case{20000, 20000, 600, 600, false}, Case{5000, 5003, 37, 40, false},
                       Case{5000, 5000, 37, 37, true}, Case{70001, 70001, 9, 11, true}}) {
    SCOPED_TRACE(std::to_string(c.n) + " rows x " + std::to_string(c.features) + " features" +
                 (c.keep_rows ? ", rows kept" : ""));
    std::mt19937_64 gen(static_cast<std::uint64_t>(c.n));
    PartitionTree::Codes codes(c.rows, c.cols);
    for (Eigen::Index r = 0; r < codes.rows(); ++r)
      for (Eigen::Index k = 0; k < codes.cols(); ++k) codes(r, k) = static_cast<std::uint8_t>(gen() % 256);
    kolp::set_compute_threads(1);
    const kolp::CodeGroups one(codes, c.n, c.features, c.keep_rows);
    kolp::set_compute_threads(4);
    const kolp::CodeGroups blocked(codes, c.n, c.features, c.keep_rows);
    for (std::size_t k = 0; k < c.features; ++k) {
      ASSERT_EQ(std::memcmp(blocked.column(k), one.column(k), static_cast<std::size_t>(c.n)), 0) << "feature " << k;
      ASSERT_EQ(std::memcmp(blocked.starts(k), one.starts(k), sizeof(int) * (kolp::CodeGroups::kCodes + 1)), 0)
          << "feature " << k;
      for (Eigen::Index r = 0; r < c.n; ++r)
        ASSERT_EQ(one.column(k)[r], codes(r, static_cast<Eigen::Index>(k))) << "feature " << k << ", row " << r;
      if (!c.keep_rows) continue;
      for (std::size_t i = 0; i < static_cast<std::size_t>(c.n); ++i)
        ASSERT_EQ(blocked.row(k, i), one.row(k, i)) << "feature " << k << ", place " << i;
    }
    EXPECT_EQ(one.starts(c.features - 1)[kolp::CodeGroups::kCodes], c.n);
    for (const int width : {255, 256}) EXPECT_EQ(blocked.codes_below(width), one.codes_below(width));
  }
}

TEST(CodeGroups, ShapesThatDoNotFitAreRejected) {
  const Data data = make_data(40, 3, 9, 5, false);
  EXPECT_THROW(kolp::CodeGroups(data.codes, 41, 3), std::invalid_argument);
  EXPECT_THROW(kolp::CodeGroups(data.codes, 40, 4), std::invalid_argument);
  EXPECT_THROW(kolp::CodeGroups(data.codes, -1, 3), std::invalid_argument);
  const KOLPConfig cfg = make_cfg(4, 2, 4, 32);
  for (const auto& bad : {kolp::CodeGroups(data.codes, 39, 3), kolp::CodeGroups(data.codes, 40, 2)}) {
    PartitionTree tree;
    preset(tree, data, 32);
    try {
      tree.build(data.X, data.codes, data.features, {}, data.y, cfg, &bad);
      ADD_FAILURE() << "groups of another shape were taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("code groups are for " + std::to_string(bad.n_rows()) + " rows x " +
                                           std::to_string(bad.n_features()) + " features"),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(tree.fitted);
  }
}

TEST(SharedFill, ThresholdSettersRestoreTheDefaults) {
  const PoolSettings restore;
  EXPECT_EQ(kolp::parallel_histogram_work(), kolp::kDefaultParallelHistogramWork);
  kolp::set_parallel_histogram_work(17);
  EXPECT_EQ(kolp::parallel_histogram_work(), 17);
  kolp::set_parallel_histogram_work(0);
  EXPECT_EQ(kolp::parallel_histogram_work(), kolp::kDefaultParallelHistogramWork);
  EXPECT_EQ(kolp::parallel_level_work(), kolp::kDefaultParallelLevelWork);
  kolp::set_parallel_level_work(5);
  EXPECT_EQ(kolp::parallel_level_work(), 5);
  kolp::set_parallel_level_work(-1);
  EXPECT_EQ(kolp::parallel_level_work(), kolp::kDefaultParallelLevelWork);
  EXPECT_TRUE(kolp::vector_histograms());
  kolp::set_vector_histograms(false);
  EXPECT_FALSE(kolp::vector_histograms());
}

}  // namespace parallel_fill
