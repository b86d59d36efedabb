// Growth: the nodes a build makes, the leaves it stops at, the sides rows take, and whole trees the
// same on every thread count and every share-out of the work.
#include "partitioning/tree/grower.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "partitioning/binning/binner.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/code_groups.hpp"
#include "partitioning/tree/partition_tree.hpp"
#include "partitioning/tree/tuning.hpp"
#include "tests/cpp/partitioning/tree/tree_test_support.hpp"

namespace {

using namespace tree_test;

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

}  // namespace
