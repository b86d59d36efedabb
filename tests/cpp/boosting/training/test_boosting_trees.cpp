#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "boosting/input_checks.hpp"
#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/binning/binner.hpp"
#include "partitioning/tree/partition_tree.hpp"
#include "tests/cpp/boosting/boosting_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using boosting_test_support::random_rows;
using boosting_test_support::small_config;
using tarnel::BoostedTree;
using tarnel::TarnelConfig;
using tarnel::TarnelRegressor;
using test_support::smooth_target;

// Column kinds of real tabular data, as generators of one column value from a uniform draw.
struct ColumnKind {
  const char* name;
  double (*value)(double u);
};

const ColumnKind kColumnKinds[] = {
    {"binary", [](double u) { return u < 0.4 ? 0.0 : 1.0; }},
    {"three-valued", [](double u) { return std::floor(u * 3.0); }},
    {"integer with heavy repeats", [](double u) { return std::floor(u * u * 12.0); }},
    {"continuous", [](double u) { return std::tan(u * 3.0 - 1.5); }},
};


// The rows a boosting split routes left (value <= threshold) are exactly the rows whose code is at most
// some bin: every left row's code lies below every right row's. Codes come from the binner alone, so
// this holds whatever thresholds the trees were given.
TEST(BoostingTrees, RoutedSidesAreTheScoredCodeSides) {
  const int n = 400;
  for (const ColumnKind& kind : kColumnKinds) {
    for (const bool with_nan : {false, true}) {
      for (const bool plain : {true, false}) {
        SCOPED_TRACE(testing::Message() << kind.name << (with_nan ? ", with NaN" : "") << (plain ? ", plain" : ""));
        std::mt19937_64 gen(7);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        Eigen::MatrixXd X(n, 2);
        Eigen::VectorXd y(n);
        for (int i = 0; i < n; ++i) {
          X(i, 0) = kind.value(u(gen));
          X(i, 1) = u(gen);
          y(i) = 3.0 * std::sin(2.0 * X(i, 0)) + (X(i, 0) == 0.0 ? 2.0 : 0.0) + 0.1 * X(i, 1);
          if (with_nan && i % 9 == 4) X(i, 0) = std::numeric_limits<double>::quiet_NaN();
        }
        TarnelConfig cfg = small_config();
        cfg.n_rounds = 12;
        cfg.max_depth = 4;
        if (plain) cfg.d_geom_threshold = 2;
        TarnelRegressor model(cfg);
        model.fit_boosting(X, y);
        const kolp::BinCodes codes = model.binner.transform(X);

        int splits_on_kind = 0;
        int missing_left_splits = 0;
        for (const BoostedTree& bt : model.trees) {
          const std::vector<kolp::PartitionNode>& nodes = bt.tree.nodes;
          // Rows of X reaching every node, by the tree's own rule.
          std::vector<std::vector<int>> reach(nodes.size());
          reach[0].resize(n);
          for (int i = 0; i < n; ++i) reach[0][i] = i;
          for (std::size_t v = 0; v < nodes.size(); ++v) {
            const kolp::PartitionNode& node = nodes[v];
            if (node.is_leaf) continue;
            int max_left = -1, min_right = 256;
            for (const int r : reach[v]) {
              const double x = X(r, node.feature);
              const bool left = x <= node.threshold || (node.missing_left && std::isnan(x));
              reach[static_cast<std::size_t>(left ? node.left : node.right)].push_back(r);
              // A missing cell has a code of its own; it goes the way the split learned for it.
              if (std::isnan(x)) {
                EXPECT_EQ(codes(r, node.feature), kolp::missing_code(model.binner.edges[node.feature].size()));
                missing_left_splits += left;
                continue;
              }
              const int code = codes(r, node.feature);
              if (left) max_left = std::max(max_left, code);
              else min_right = std::min(min_right, code);
            }
            EXPECT_LT(max_left, min_right) << "node " << v << " on feature " << node.feature;
            splits_on_kind += node.feature == 0;
          }
        }
        EXPECT_GT(splits_on_kind, 0);
        if (!with_nan) {
          EXPECT_EQ(missing_left_splits, 0);
        }
      }
    }
  }
}

// A column of two values is split, and the split separates exactly its two codes.
TEST(BoostingTrees, TwoValuedColumnsAreSplit) {
  const int n = 300;
  Eigen::MatrixXd X = random_rows(n, 2, 3);
  Eigen::VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = X(i, 0) > 0.3 ? 7.0 : -2.0;
    y(i) = X(i, 0) == 7.0 ? 3.0 : 0.0;
  }
  TarnelConfig cfg = small_config();
  cfg.d_geom_threshold = 2;
  TarnelRegressor model(cfg);
  model.fit_boosting(X, y);
  ASSERT_FALSE(model.trees.empty());
  const kolp::PartitionNode& root = model.trees[0].tree.nodes[0];
  EXPECT_EQ(root.feature, 0);
  EXPECT_EQ(root.threshold, 2.5);
  EXPECT_GT(model.feature_importances()[0], 0.9);

  // A constant column offers no candidate.
  X.col(0).setConstant(4.0);
  TarnelRegressor flat(cfg);
  flat.fit_boosting(X, y);
  for (const BoostedTree& bt : flat.trees)
    for (const kolp::PartitionNode& node : bt.tree.nodes) EXPECT_NE(node.feature, 0);
}

// The threshold table's entries against the codes they must separate, for every column kind.
TEST(BoostingTrees, SplitThresholdsSeparateAdjacentCodes) {
  for (const ColumnKind& kind : kColumnKinds) {
    SCOPED_TRACE(kind.name);
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Eigen::MatrixXd X(500, 1);
    for (int i = 0; i < 500; ++i) X(i, 0) = kind.value(u(gen));
    kolp::Binner binner;
    binner.fit(X, 16);
    const std::vector<Eigen::VectorXd> table = kolp::split_thresholds(binner);
    ASSERT_EQ(table.size(), 1u);
    const Eigen::VectorXd& t = table[0];
    const kolp::BinCodes codes = binner.transform(X);
    // Candidate j sends code <= j left: every value at or below t(j + 1) has such a code, every
    // value above it a larger one.
    ASSERT_GE(t.size(), 3);
    for (Eigen::Index j = 0; j + 3 <= t.size(); ++j) {
      for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(X(i, 0) <= t(j + 1), codes(i, 0) <= j) << "candidate " << j << ", value " << X(i, 0);
      }
    }
  }
}

// Trees are stored with their nodes only: at the deepest accepted depth a small fit needs no more room
// than its rows can fill, and no tree keeps the threshold table it was grown on.
TEST(BoostingTrees, StorageGrowsWithTheRowsNotTheDepth) {
  const Eigen::MatrixXd X = random_rows(200, 3, 9);
  const Eigen::VectorXd y = smooth_target(X);
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "re-sampled");
    TarnelConfig cfg = small_config();
    cfg.max_depth = tarnel::kMaxDepthLimit;
    cfg.min_train_samples = 400;
    if (plain) cfg.d_geom_threshold = 3;
    TarnelRegressor model(cfg);
    model.fit_boosting(X, y);
    ASSERT_EQ(model.trees.size(), 6u);
    // The largest training set holds the kept rows and at most 400 - kept synthetic ones.
    const std::size_t bound = 2 * (400 / static_cast<std::size_t>(cfg.min_samples_leaf));
    for (const BoostedTree& bt : model.trees) {
      EXPECT_LE(bt.tree.nodes.size(), bound);
      EXPECT_EQ(bt.tree.nodes.capacity(), bt.tree.nodes.size());
      EXPECT_TRUE(bt.tree.threshold_table.empty());
      EXPECT_TRUE(bt.tree.table_features.empty());
    }
    EXPECT_EQ(model.predict_raw(X), model.predict_from_trees(X, -1));
  }
}

}  // namespace
