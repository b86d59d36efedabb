// Predictions over row blocks on the compute pool and the grouped tree walk, against plain
// row-by-row oracles, bit for bit at every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boosting/training/ensemble_scores.hpp"
#include "boosting/tarnel_multiclass_classifier.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/partition_tree.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using kolp::PartitionNode;
using kolp::PartitionTree;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct ThreadCountGuard {
  ~ThreadCountGuard() { kolp::set_compute_threads(0); }
};

std::vector<int> thread_counts() { return {1, 2, 3, kolp::compute_threads()}; }

// The walk as written before the grouped one: one row at a time, a jump per level.
const PartitionNode& plain_reach(const PartitionTree& tree, const MatrixXd& X, Eigen::Index row) {
  const PartitionNode* node = &tree.nodes[0];
  while (!node->is_leaf) node = &tree.nodes[node->threshold >= X(row, node->feature) ? node->left : node->right];
  return *node;
}

// Rows with NaN entries and values on the thresholds, so that every routing rule is met.
MatrixXd query_rows(int n, int d, unsigned seed) {
  MatrixXd X = test_support::normal_rows<std::mt19937_64>(n, d, seed);
  for (int i = 0; i < n; i += 7) X(i, i % d) = test_support::kNaN;
  for (int i = 3; i < n; i += 11) X(i, (i + 1) % d) = std::round(X(i, (i + 1) % d) * 4.0) / 4.0;
  return X;
}

// A regressor fitted by plain boosting, so that its trees are real ones of mixed shapes.
tarnel::TarnelRegressor fitted_regressor(int n, int d, int depth, int min_leaf, int rounds) {
  tarnel::TarnelConfig cfg;
  cfg.n_rounds = rounds;
  cfg.max_depth = depth;
  cfg.min_samples_leaf = min_leaf;
  cfg.d_geom_threshold = 1000;
  tarnel::TarnelRegressor model(cfg);
  const MatrixXd X = test_support::normal_rows<std::mt19937_64>(n, d, 5);
  VectorXd y(n);
  for (int i = 0; i < n; ++i) y(i) = std::sin(2.0 * X(i, 0)) + X(i, d - 1) * X(i, d - 1);
  model.fit_boosting(X, y);
  return model;
}

TEST(GroupedWalk, ReachesThePlainWalksLeaf) {
  struct Case {
    int depth, min_leaf, rows;
  };
  // Row counts around the group of 8; unbalanced trees from large minimum leaves.
  for (const Case c : {Case{1, 1, 1}, Case{3, 1, 8}, Case{3, 40, 13}, Case{6, 5, 250}, Case{6, 60, 1001}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", min leaf " + std::to_string(c.min_leaf) + ", " +
                 std::to_string(c.rows) + " rows");
    const tarnel::TarnelRegressor model = fitted_regressor(400, 4, c.depth, c.min_leaf, 12);
    const MatrixXd Xq = query_rows(c.rows, 4, 9 + c.rows);
    for (const tarnel::BoostedTree& bt : model.trees) {
      const Eigen::VectorXi ids = bt.tree.apply(Xq);
      const VectorXd values = bt.tree.predict(Xq);
      for (Eigen::Index i = 0; i < Xq.rows(); ++i) {
        const PartitionNode& leaf = plain_reach(bt.tree, Xq, i);
        ASSERT_EQ(ids(i), leaf.leaf_id) << "row " << i;
        ASSERT_TRUE(same_bits(values(i), leaf.value)) << "row " << i;
      }
    }
  }
}

TEST(GroupedWalk, NodesWhoseChildrenComeFirstTakeThePlainWalk) {
  // Root at 0 whose children sit before a later split: not a layout build makes.
  PartitionTree tree;
  tree.nodes.resize(5);
  tree.nodes[0] = PartitionNode{0, 0.0, false, false, 3, 4, false, -1, 0.0};
  tree.nodes[1] = PartitionNode{-1, 0.0, false, false, -1, -1, true, 0, 1.5};
  tree.nodes[2] = PartitionNode{-1, 0.0, false, false, -1, -1, true, 1, -2.5};
  tree.nodes[3] = PartitionNode{1, 0.5, false, false, 1, 2, false, -1, 0.0};
  tree.nodes[4] = PartitionNode{-1, 0.0, false, false, -1, -1, true, 2, 7.0};
  tree.n_features = 2;
  tree.n_leaves = 3;
  tree.fitted = true;
  const MatrixXd Xq = query_rows(30, 2, 3);
  const VectorXd values = tree.predict(Xq);
  for (Eigen::Index i = 0; i < Xq.rows(); ++i) EXPECT_TRUE(same_bits(values(i), plain_reach(tree, Xq, i).value));
}

// Blocks of rows shrink to keep every thread busy and grow to their cap on many rows: at every size
// and thread count each row adds its trees in training order.
TEST(BlockedScores, RegressorPredictionsEqualThePlainSums) {
  const ThreadCountGuard guard;
  const tarnel::TarnelRegressor model = fitted_regressor(600, 5, 3, 5, 40);
  for (const int rows : {0, 1, 17, 100, 511, 512, 513, 1400, 2600}) {
    const MatrixXd Xq = query_rows(rows, 5, 20 + rows);
    VectorXd want = VectorXd::Constant(rows, model.base_score);
    for (const tarnel::BoostedTree& bt : model.trees)
      for (Eigen::Index j = 0; j < rows; ++j) want(j) = want(j) + bt.weight * plain_reach(bt.tree, Xq, j).value;
    for (const int threads : thread_counts()) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(threads) + " threads");
      kolp::set_compute_threads(threads);
      const VectorXd got = model.predict_raw(Xq);
      ASSERT_EQ(got.size(), rows);
      for (Eigen::Index j = 0; j < rows; ++j) ASSERT_TRUE(same_bits(got(j), want(j))) << "row " << j;
      const VectorXd some = model.predict_from_trees(Xq, 7);
      for (Eigen::Index j = 0; j < rows; ++j) {
        double s = model.base_score;
        for (int t = 0; t < 7; ++t) s = s + model.trees[t].weight * plain_reach(model.trees[t].tree, Xq, j).value;
        ASSERT_TRUE(same_bits(some(j), s)) << "row " << j;
      }
    }
  }
}

TEST(BlockedScores, MulticlassRawScoresEqualThePlainSums) {
  const ThreadCountGuard guard;
  tarnel::TarnelConfig cfg;
  cfg.n_rounds = 15;
  cfg.max_depth = 3;
  cfg.d_geom_threshold = 1000;
  tarnel::TarnelMulticlassClassifier model(cfg);
  const int n = 500;
  const MatrixXd X = test_support::normal_rows<std::mt19937_64>(n, 4, 8);
  MatrixXd Y = MatrixXd::Zero(n, 3);
  for (int i = 0; i < n; ++i) Y(i, X(i, 0) > 0.5 ? 0 : (X(i, 1) > 0.0 ? 1 : 2)) = 1.0;
  model.fit(X, Y, Eigen::VectorXd::Ones(3));
  for (const int rows : {1, 513, 1100}) {
    const MatrixXd Xq = query_rows(rows, 4, 40 + rows);
    MatrixXd want(rows, 3);
    for (int k = 0; k < 3; ++k) {
      for (Eigen::Index j = 0; j < rows; ++j) {
        double s = model.class_base_scores(k);
        for (const tarnel::BoostedTree& bt : model.class_trees[static_cast<std::size_t>(k)])
          s = s + bt.weight * plain_reach(bt.tree, Xq, j).value;
        want(j, k) = s;
      }
    }
    for (const int threads : thread_counts()) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(threads) + " threads");
      kolp::set_compute_threads(threads);
      const MatrixXd got = model.predict_raw_multi(Xq);
      ASSERT_EQ(got.rows(), rows);
      ASSERT_EQ(got.cols(), 3);
      for (int k = 0; k < 3; ++k)
        for (Eigen::Index j = 0; j < rows; ++j) ASSERT_TRUE(same_bits(got(j, k), want(j, k))) << j << ", " << k;
    }
  }
}

// Rows that catch up on several trees at once end with the scores of adding every tree as it came.
TEST(BlockedScores, CatchingUpEqualsAddingEachTree) {
  const ThreadCountGuard guard;
  const tarnel::TarnelRegressor model = fitted_regressor(600, 5, 3, 5, 30);
  const int n = 1300;
  const MatrixXd Xb = query_rows(n, 5, 77);
  // Kept rows with a repeat; the other rows are the ones that catch up.
  Eigen::VectorXi idx(6);
  idx << 3, 0, 700, 3, 1299, 512;
  const std::vector<int> outside = tarnel::rows_outside(idx, n);
  ASSERT_EQ(outside.size(), static_cast<std::size_t>(n - 5));
  for (std::size_t q = 1; q < outside.size(); ++q) ASSERT_LT(outside[q - 1], outside[q]);
  for (const int kept : {0, 3, 700, 1299, 512}) ASSERT_FALSE(std::binary_search(outside.begin(), outside.end(), kept));

  const VectorXd start = VectorXd::LinSpaced(n, -1.0, 2.0);
  for (const std::size_t first : {std::size_t{0}, std::size_t{11}, model.trees.size()}) {
    VectorXd want = start;
    VectorXd p;
    for (std::size_t t = first; t < model.trees.size(); ++t) {
      model.trees[t].tree.predict_into(Xb, p);
      tarnel::add_scaled(want, model.trees[t].weight, p);
    }
    for (const int threads : thread_counts()) {
      SCOPED_TRACE("from tree " + std::to_string(first) + ", " + std::to_string(threads) + " threads");
      kolp::set_compute_threads(threads);
      VectorXd got = start;
      tarnel::add_trees_for_rows(got, Xb, outside, model.trees, first);
      for (Eigen::Index i = 0; i < n; ++i) {
        const bool caught_up = std::binary_search(outside.begin(), outside.end(), static_cast<int>(i));
        ASSERT_TRUE(same_bits(got(i), caught_up ? want(i) : start(i))) << "row " << i;
      }
    }
  }
}

// The rows outside the kept ones, listed by ranges on the pool, are the ascending rows no kept one
// names, repeats among the kept ones included.
TEST(BlockedScores, RowsOutsideOfManyRows) {
  const ThreadCountGuard guard;
  const int n = 50001;
  std::mt19937 gen(5);
  Eigen::VectorXi idx(30000);
  for (Eigen::Index j = 0; j < idx.size(); ++j) idx(j) = static_cast<int>(gen() % n);
  std::vector<char> kept(n, 0);
  for (Eigen::Index j = 0; j < idx.size(); ++j) kept[static_cast<std::size_t>(idx(j))] = 1;
  std::vector<int> want;
  for (int i = 0; i < n; ++i)
    if (!kept[static_cast<std::size_t>(i)]) want.push_back(i);
  for (const int threads : thread_counts()) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    kolp::set_compute_threads(threads);
    EXPECT_EQ(tarnel::rows_outside(idx, n), want);
  }
}

// A tree's leaf values added to the scores of the rows it was built on are its predictions added,
// bit for bit, overflow included; ids of another length are rejected before any score changes.
TEST(BlockedScores, LeafValuesAddAsTheTreesPredictions) {
  const ThreadCountGuard guard;
  const tarnel::TarnelRegressor model = fitted_regressor(600, 5, 3, 5, 4);
  const int n = 20000;
  const MatrixXd X = query_rows(n, 5, 31);
  const kolp::PartitionTree& tree = model.trees[2].tree;
  const Eigen::VectorXi ids = tree.apply(X);
  VectorXd p;
  tree.predict_into(X, p);
  for (const double w : {0.2, 1e308}) {
    const VectorXd start = VectorXd::LinSpaced(n, -1.0, 1e308);
    VectorXd want = start;
    const bool want_finite = tarnel::add_scaled(want, w, p);
    for (const int threads : thread_counts()) {
      SCOPED_TRACE("weight " + std::to_string(w) + ", " + std::to_string(threads) + " threads");
      kolp::set_compute_threads(threads);
      VectorXd got = start;
      EXPECT_EQ(tarnel::add_leaf_values(got, w, tree, ids), want_finite);
      for (Eigen::Index i = 0; i < n; ++i) ASSERT_TRUE(same_bits(got(i), want(i))) << "row " << i;
    }
  }
  VectorXd scores = VectorXd::Zero(n - 1);
  EXPECT_THROW(tarnel::add_leaf_values(scores, 0.2, tree, ids), std::invalid_argument);
  EXPECT_TRUE((scores.array() == 0.0).all());
}

}  // namespace
