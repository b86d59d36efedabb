#pragma once

// Data, oracles and settings shared by the partition tree's tests. The oracles score and route
// straight from the rows, without the tree's histograms, so that a fault there cannot hide itself.

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "partitioning/binning/binner.hpp"
#include "partitioning/kolp_config.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/partition_tree.hpp"
#include "partitioning/tree/tuning.hpp"
#include "tests/cpp/test_support.hpp"

namespace tree_test {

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

inline KOLPConfig make_cfg(int limit, int min_leaf, int max_depth, int n_bins = 16, int random_state = 0,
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

inline std::uint64_t expected_seed(int index, int depth, int random_state) {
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
inline Data make_data(int n, int d, int n_edges, std::uint64_t seed, bool integer_target, double missing = 0.0) {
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

inline void preset(PartitionTree& tree, const Data& data, int n_bins) {
  tree.threshold_table = data.edges;
  tree.table_features = data.features;
  tree.n_bins = n_bins;
  tree.table_valid = true;
}

inline double gain_of(double n, double s, double q, double nl, double sl, double ql) {
  if (nl == 0 || nl == n) return 0.0;
  const double sse = q - s * s / n;
  return sse - (ql - sl * sl / nl) - ((q - ql) - (s - sl) * (s - sl) / (n - nl));
}

// Scores every candidate straight from the rows, without histograms. A row whose code is its column's
// missing code is missing: where a node has such rows, every boundary valid with them on one side or
// the other is a candidate, scored both ways (a tie keeps them right), and after the boundaries the
// split of the present rows from the missing ones.
inline SplitCandidate brute_continuous(const std::vector<int>& rows, const Codes& codes,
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

inline void expect_same(const SplitCandidate& a, const SplitCandidate& b, double tol) {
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

inline Walk walk(const PartitionTree& tree, const MatrixXd& X) {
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

inline bool same_nodes(const PartitionTree& a, const PartitionTree& b) {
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

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void expect_identical(const SplitCandidate& got, const SplitCandidate& want) {
  EXPECT_EQ(got.found, want.found);
  EXPECT_EQ(got.feature, want.feature);
  EXPECT_EQ(got.bin, want.bin);
  EXPECT_EQ(got.is_binary, want.is_binary);
  EXPECT_TRUE(same_bits(got.threshold, want.threshold)) << got.threshold << " vs " << want.threshold;
  EXPECT_TRUE(same_bits(got.gain, want.gain)) << got.gain << " vs " << want.gain;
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

}  // namespace tree_test
