// The stored tree: its build entries, the threshold table it keeps, its checks, its queries.
#include "partitioning/tree/partition_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "partitioning/kolp_config.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "tests/cpp/partitioning/tree/tree_test_support.hpp"

namespace {

using namespace tree_test;

// Every expected limit below is 3n divided by twice the minimum leaf, rounded down and held
// between 30 and 1500. The flag decides where the minimum leaf comes from. With it set, the
// expected values follow d alone, as 80 * d / 3 rounded down (266 for d = 10, 53 for d = 2), with
// 5 as the floor. Without it they are the larger of d + 2 and the square root of n: n = 10000 and
// d = 3 give 100, and then 30000 / 200 = 150.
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
  // Negative counts are refused, whereas zero rows and zero columns are accepted in the cases
  // above.
  EXPECT_THROW(PartitionTree::auto_tune_params(-1, 2, false), std::invalid_argument);
  EXPECT_THROW(PartitionTree::auto_tune_params(10, -3, true), std::invalid_argument);
}

TEST(PartitionTreeAutoTune, BuildUsesTunedLimitsAndIgnoresTheFields) {
  Data data = make_data(400, 1, 17, 7, false);
  PartitionTree tree;
  preset(tree, data, 16);
  KOLPConfig cfg = make_cfg(-5, -5, 20);  // ignored under auto_tune
  // A negative leaf limit is refused when it is used, as BadBuildInputChangesNothing checks, so
  // this build can pass only if the tuned values take the place of the fields.
  cfg.auto_tune = true;
  const VectorXi ids = tree.build(data.X, data.codes, data.features, {}, data.y, cfg);
  // d = 1: minimum leaf 26, limit 1200 / 52 = 23 raised to 30.
  EXPECT_GT(tree.n_leaves, 1);
  EXPECT_LE(tree.n_leaves, 30);
  // The returned ids index this array directly, which relies on leaf ids running from 0 to
  // n_leaves - 1 without gaps; a gap would leave a zero count and fail the minimum below.
  std::vector<int> count(tree.n_leaves, 0);
  for (int i = 0; i < ids.size(); ++i) ++count[ids[i]];
  for (int c : count) EXPECT_GE(c, 26);
  // A built tree holds only its nodes.
  EXPECT_EQ(tree.nodes.capacity(), tree.nodes.size());
}

// A build given its parameters outright grows the tree that the same parameters in a configuration do.
TEST(PartitionTreeBuild, ParametersGivenOutrightGrowTheConfiguredTree) {
  const Data data = make_data(500, 4, 17, 37, false);
  for (const SplitStrategy st : {SplitStrategy::Exhaustive, SplitStrategy::Random}) {
    PartitionTree a;
    PartitionTree b;
    const VectorXi ids_a = a.build(data.X, data.codes, data.features, {3}, data.y, make_cfg(24, 4, 6, 16, 9, st));
    // The last two values are in the opposite order from make_cfg: here the strategy comes before
    // the random state 9, there after it.
    const kolp::TreeParams params{24, 4, 6, 16, st, 9};
    const VectorXi ids_b = b.build(data.X, data.codes, data.features, {3}, data.y, params);
    EXPECT_EQ(ids_a, ids_b);
    EXPECT_TRUE(same_nodes(a, b));
    EXPECT_EQ(a.feature_importances, b.feature_importances);
    EXPECT_EQ(a.threshold_table, b.threshold_table);
    EXPECT_EQ(a.n_leaves, b.n_leaves);
    // The bin count has to come from the parameters, since a new tree starts at 32.
    EXPECT_EQ(b.n_bins, 16);
  }
  // One limit lies below the accepted range and one at 2^30, which still fits an int, so it is
  // refused for its size and not because it overflowed.
  for (const std::int64_t limit : {std::int64_t{-1}, std::int64_t{1} << 30}) {
    PartitionTree tree;
    const kolp::TreeParams params{limit, 4, 6, 16, SplitStrategy::Exhaustive, 0};
    try {
      tree.build(data.X, data.codes, data.features, {}, data.y, params);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
      // message may change freely.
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
  // This tree gets a cached table first, so the checks below show that the build drops it and does
  // not merely leave an empty one empty.
  preset(given, data, 16);
  const VectorXi ids_b = given.build(data.X, data.codes, data.features, {}, data.y, params, data.edges);
  EXPECT_EQ(ids_a, ids_b);
  EXPECT_TRUE(same_nodes(cached, given));
  EXPECT_EQ(cached.feature_importances, given.feature_importances);
  EXPECT_TRUE(given.threshold_table.empty());
  EXPECT_TRUE(given.table_features.empty());
  // With the flag down, a later build without a table has to make its own and cannot take the
  // emptied one for a cached table.
  EXPECT_FALSE(given.table_valid);
  EXPECT_EQ(given.n_bins, 16);

  PartitionTree refused;
  // One of the four entries is taken off, which is where the 3 in the expected message comes from.
  const std::vector<VectorXd> shorter(data.edges.begin(), data.edges.end() - 1);
  try {
    refused.build(data.X, data.codes, data.features, {}, data.y, params, shorter);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).rfind("build: the threshold table has 3 entries", 0), 0u) << e.what();
  }
  // The refusal has to come before anything marks the tree as fitted.
  EXPECT_FALSE(refused.fitted);
}

// Long columns' thresholds are sorted on the compute pool; the table and the tree are those of one thread.
TEST(PartitionTreeBuild, PooledThresholdTableIsThatOfOneThread) {
  const PoolSettings restore;
  for (const int n : {4095, 5000}) {
    SCOPED_TRACE(n);
    Data data = make_data(n, 4, 9, 77, false);
    // One missing cell in column 2 makes the pooled work meet a NaN, which must be left out before
    // sorting because it has no place in the order of the other values.
    data.X(5, 2) = kNaN;
    const KOLPConfig cfg = make_cfg(12, 20, 6, 32);
    kolp::set_compute_threads(1);
    PartitionTree one;
    const VectorXi one_ids = one.build(data.X, data.codes, data.features, {}, data.y, cfg);
    kolp::set_compute_threads(4);
    PartitionTree pooled;
    // Row order and seed are the same in both builds, so the leaf ids must agree exactly, not just
    // up to a renumbering.
    EXPECT_EQ(pooled.build(data.X, data.codes, data.features, {}, data.y, cfg), one_ids);
    ASSERT_EQ(pooled.threshold_table.size(), one.threshold_table.size());
    // Bit for bit, the column with a missing cell too.
    for (std::size_t k = 0; k < one.threshold_table.size(); ++k) {
      const VectorXd& a = pooled.threshold_table[k];
      const VectorXd& b = one.threshold_table[k];
      ASSERT_EQ(a.size(), b.size());
      // memcmp tells apart values that == treats as equal, such as 0.0 and -0.0. The sizes are
      // asserted first because it reads a.size() doubles from both sides.
      EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())), 0) << "feature " << k;
    }
  }
}

// The largest double smaller than v. Rows with x <= threshold go left, so a cut at below(v) sends
// v itself right and everything smaller left: at below(5), 4 goes left and 5 goes right.
double below(double v) { return std::nextafter(v, -std::numeric_limits<double>::infinity()); }

// A tree given no table splits where a binner fitted on its continuous columns changes code.
TEST(PartitionTreeTable, RebuiltFromTheBinnerOfTheColumns) {
  MatrixXd X(10, 2);
  X.col(0) << 3, 1, 2, 0, 2, 1, 3, 0, 0, 1;  // four values, n_bins 4: a bin each, cut at the midpoints
  X.col(1) << 9, 8, 7, 6, 5, 4, 3, 2, 1, 0;  // ten values, k = 4: quantile positions 0, 2, 5, 7, 9
  // Codes and target are all zero, so the thresholds checked below can come only from the values
  // in X.
  Codes codes = Codes::Zero(10, 2);
  const VectorXd y = VectorXd::Zero(10);
  PartitionTree tree;
  EXPECT_EQ(tree.n_bins, 32);
  tree.build(X, codes, {0, 1}, {}, y, make_cfg(1, 1, 1, 4));
  EXPECT_TRUE(tree.table_valid);
  EXPECT_EQ(tree.table_features, (std::vector<int>{0, 1}));
  ASSERT_EQ(tree.threshold_table.size(), 2u);
  // An entry holds the column's minimum, its inner cuts in rising order and its maximum, so four
  // bins take five numbers. Only the inner ones can be split thresholds.
  EXPECT_EQ(tree.threshold_table[0], (VectorXd(5) << 0, below(0.5), below(1.5), below(2.5), 3).finished());
  // 2.25 rounds to 2, 4.5 to 5, 6.75 to 7.
  EXPECT_EQ(tree.threshold_table[1], (VectorXd(5) << 0, below(2), below(5), below(7), 9).finished());
  EXPECT_EQ(tree.n_bins, 4);

  // Same list: the table is kept whatever X holds now; n_bins follows the configuration.
  const std::vector<VectorXd> kept = tree.threshold_table;
  // Scaling by ten would move the cuts and the maximum if the table were rebuilt, so equality with
  // the kept table proves that it was not.
  MatrixXd X2 = X * 10.0;
  tree.build(X2, codes, {0, 1}, {}, y, make_cfg(1, 1, 1, 2));
  EXPECT_EQ(tree.threshold_table, kept);
  // The bin count is now 2 while the kept entries still hold five numbers, so code that reads the
  // table must go by the length of an entry and not by n_bins.
  EXPECT_EQ(tree.n_bins, 2);
  // A different list rebuilds it.
  tree.build(X2, codes, {1}, {}, y, make_cfg(1, 1, 1, 2));
  EXPECT_EQ(tree.table_features, std::vector<int>{1});
  ASSERT_EQ(tree.threshold_table.size(), 1u);
  // Two bins over ten values put the only cut at position 4.5, rounded to 5, where X2 holds 50.
  EXPECT_EQ(tree.threshold_table[0], (VectorXd(3) << 0, below(50), 90).finished());  // 4.5 -> 5
  // So does an invalid one.
  tree.table_valid = false;
  // The feature list is unchanged here, so only the lowered flag can cause the rebuild; going back
  // from X2 to X makes it visible as 5 and 9 in place of 50 and 90.
  tree.build(X, codes, {1}, {}, y, make_cfg(1, 1, 1, 2));
  EXPECT_EQ(tree.threshold_table[0], (VectorXd(3) << 0, below(5), 9).finished());
  // A two-valued column's one candidate lies at the midpoint; a constant column offers none.
  MatrixXd flags(4, 2);
  flags << 0, 7, 1, 7, 1, 7, 0, 7;
  tree.build(flags, Codes::Zero(4, 2), {0, 1}, {}, VectorXd::Zero(4), make_cfg(1, 1, 1, 4));
  // This cut is the exact midpoint 0.5 and not below(0.5), unlike the cuts of the four-valued
  // column above.
  EXPECT_EQ(tree.threshold_table[0], (VectorXd(3) << 0, 0.5, 1).finished());
  // Minimum and maximum coincide and there is no inner cut, so this entry has two numbers and
  // yields no candidate.
  EXPECT_EQ(tree.threshold_table[1], (VectorXd(2) << 7, 7).finished());
  // The bin count is the binner's: below 2 it is refused before the tree changes.
  const PartitionTree before = tree;
  // Lowered after the copy was taken, to force the rebuild in which the binner gets to see the bin
  // count of 1.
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
  // The four present values are 2, 1, 3 and 1. Their three distinct values fit into 8 bins, so
  // each has its own bin, cut at 1.5 and 2.5, and the ends are the smallest and largest present
  // value.
  EXPECT_EQ(tree.threshold_table[0], (VectorXd(4) << 1, below(1.5), below(2.5), 3).finished());
}

TEST(PartitionTreeErrors, QueriesBeforeFitAndOnTooFewColumns) {
  PartitionTree tree;
  const MatrixXd X = MatrixXd::Zero(3, 2);
  // Five sevens for a three-row query: a resize or a write made before the check would show up in
  // the comparisons below.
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
  // The tree that refused the queries is built on three columns, so from here on a refusal
  // concerns the width of the query and not the missing fit.
  tree.build(data.X, data.codes, data.features, {}, data.y, make_cfg(4, 2, 3, 8));
  const MatrixXd narrow = data.X.leftCols(2);
  EXPECT_THROW(tree.apply(narrow), std::invalid_argument);
  EXPECT_THROW(tree.predict(narrow), std::invalid_argument);
  EXPECT_THROW(tree.predict_into(narrow, out), std::invalid_argument);
  EXPECT_EQ(out, VectorXd::Constant(5, 7.0));
  // Extra columns are ignored; predict_into resizes.
  MatrixXd wide(50, 4);
  // The surplus column is all NaN, so reading it would be likely to disturb the predictions. The
  // output also has to grow from 5 to 50 values.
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
    // Lowers table_valid before the bad build. The case without rows needs this, because only a
    // table rebuild requires rows; the end of the test builds on none.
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
    // A good build comes first, so that there are nodes, importances and a leaf count which a
    // failed build could damage.
    tree.build(data.X, data.codes, data.features, {}, data.y, make_cfg(4, 2, 3, 8, 1));
    tree.threshold_table = c.table;
    tree.table_valid = !c.invalidate_table;
    // The value 5 matches neither this tree's bin count of 8 nor that of the case's configuration,
    // so a build that stores n_bins before its checks are done is caught.
    tree.n_bins = 5;
    // Copied after the table, flag and bin count were altered, so the comparison is with the state
    // just before the failing call.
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
  // The mean of no rows would be 0 / 0; the single leaf must hold 0.0 instead of NaN.
  EXPECT_EQ(tree.nodes[0].value, 0.0);
}

TEST(PartitionTreeErrors, EvaluatorsRejectRowsAndFeaturesOutsideTheirArrays) {
  const Data data = make_data(20, 2, 5, 101, false);
  // The data has rows 0 to 19, so row 20 is the first one past the end.
  EXPECT_THROW(PartitionTree::evaluate_continuous_splits({0, 20}, data.codes, data.features,
                                                         data.y, data.edges, 4, 1,
                                                         SplitStrategy::Exhaustive, 0),
               std::invalid_argument);
  // Row 1 exists in the codes but not in a target of length one, so the rows must be checked
  // against both.
  EXPECT_THROW(PartitionTree::evaluate_continuous_splits({0, 1}, data.codes, data.features,
                                                         data.y.head(1), data.edges, 4, 1,
                                                         SplitStrategy::Exhaustive, 0),
               std::invalid_argument);
  // Three features are listed while the codes have two columns and the table two entries.
  EXPECT_THROW(PartitionTree::evaluate_continuous_splits({0, 1}, data.codes, {0, 1, 1}, data.y,
                                                         data.edges, 4, 1,
                                                         SplitStrategy::Exhaustive, 0),
               std::invalid_argument);
  // Two features are listed against a table with one entry.
  EXPECT_THROW(PartitionTree::evaluate_continuous_splits({0, 1}, data.codes, data.features,
                                                         data.y, {data.edges[0]}, 4, 1,
                                                         SplitStrategy::Exhaustive, 0),
               std::invalid_argument);
  // Never built, yet the calls must fail on their arguments: evaluating binary splits does not
  // require a fitted tree, as BinaryEvaluation also shows.
  const PartitionTree tree;
  EXPECT_THROW(tree.evaluate_binary_splits({0}, data.X, {2}, data.y), std::invalid_argument);
  EXPECT_THROW(tree.evaluate_binary_splits({-1}, data.X, {0}, data.y), std::invalid_argument);
  // Row 5 exists in X but is one past a target of five values.
  EXPECT_THROW(tree.evaluate_binary_splits({5}, data.X, {0}, data.y.head(5)),
               std::invalid_argument);
}

}  // namespace
