// The split search: every candidate the oracle scores straight from the rows, the draws of a random
// search, binary columns, and random scoring over features made ready by the threads that filled them.
#include "partitioning/tree/split_search.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "partitioning/binning/binner.hpp"
#include "partitioning/tree/histogram.hpp"
#include "partitioning/tree/partition_tree.hpp"
#include "tests/cpp/partitioning/tree/tree_test_support.hpp"

namespace {

using namespace tree_test;

struct OracleCase {
  // n_edges counts the numbers in a threshold entry, one more than the bins. min_leaf may be zero
  // or negative, and the search must then still agree with the oracle.
  int n, d, n_edges, min_leaf;
  SplitStrategy strategy;
  std::uint64_t seed;
  // Whole-number targets have exact sums in doubles, which lets the comparison ask for equality.
  bool integer_target;
  double missing = 0.0;  // share of missing cells
};

class ContinuousOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(ContinuousOracle, HistogramSearchMatchesBruteForce) {
  const OracleCase& c = GetParam();
  const Data data = make_data(c.n, c.d, c.n_edges, c.seed, c.integer_target, c.missing);
  // The whole set and a few scattered subsets, as nodes see them.
  std::vector<std::vector<int>> subsets = {iota_rows(c.n)};
  // Stride 3 takes rows 2, 5, 8 and so on, so row numbers differ from positions in the list and
  // mixing up the two shows.
  for (int stride : {2, 3, 7}) {
    std::vector<int> r;
    for (int i = stride - 1; i < c.n; i += stride) r.push_back(i);
    subsets.push_back(r);
  }
  // An empty node must give the oracle's answer too, without a division by its row count.
  subsets.push_back({});
  for (std::size_t s = 0; s < subsets.size(); ++s) {
    // The third seed is built from a random state of -1, which sets the high bits of the 64-bit
    // value.
    for (std::uint64_t node_seed : {std::uint64_t{0}, std::uint64_t{42}, expected_seed(5, 2, -1)}) {
      SCOPED_TRACE("subset " + std::to_string(s) + " seed " + std::to_string(node_seed));
      const SplitCandidate got = PartitionTree::evaluate_continuous_splits(
          subsets[s], data.codes, data.features, data.y, data.edges, c.n_edges - 1, c.min_leaf,
          c.strategy, node_seed);
      const SplitCandidate want = brute_continuous(subsets[s], data.codes, data.features, data.y,
                                                   data.edges, c.min_leaf, c.strategy, node_seed);
      // With real-valued targets the histogram and the oracle add in different orders, so their
      // gains may differ by rounding; whole-number targets allow no difference.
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
      // Test names may hold only letters, digits and underscores and must be unique. A minus sign
      // is therefore written as m, as in Random_n60_leafm2_seed6, and the differing seeds keep the
      // names apart. The missing share appears only as a suffix, since its decimal point would not
      // be allowed.
      const OracleCase& c = info.param;
      const std::string strategy = c.strategy == SplitStrategy::Random ? "Random" : "Exhaustive";
      return strategy + "_n" + std::to_string(c.n) + "_leaf" + (c.min_leaf < 0 ? "m" : "") +
             std::to_string(c.min_leaf < 0 ? -c.min_leaf : c.min_leaf) + "_seed" + std::to_string(c.seed) +
             (c.missing > 0 ? "_missing" : "");
    });

TEST(PartitionTreeSplits, OutOfEnumStrategySearchesExhaustively) {
  const Data data = make_data(150, 3, 9, 11, false);
  const std::vector<int> rows = iota_rows(150);
  // The value 7 names no strategy. Anything other than Random must fall back to the full search,
  // and the seed 9 must then have no effect.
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
  // The squared error before a split is 1. Boundary 0 leaves 2/3 and boundary 2 does the same in
  // mirror image, a gain of 1/3 each, while boundary 1 gains nothing.
  y << 1, 0, 0, 1;
  VectorXd e(5);
  e << 0, 1, 2, 3, 4;
  const std::vector<VectorXd> table = {e, e};
  // The list {7, 3} only labels the features: codes and table are read by position in the list,
  // which is why 7 works with two columns.
  const SplitCandidate c = PartitionTree::evaluate_continuous_splits(
      iota_rows(4), codes, {7, 3}, y, table, 4, 1, SplitStrategy::Exhaustive, 0);
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.feature, 7);  // the first of the list, not the lower column index
  EXPECT_EQ(c.bin, 0);
  // The threshold of bin b is entry b + 1 of the table, here e[1].
  EXPECT_EQ(c.threshold, 1.0);
  EXPECT_FALSE(c.is_binary);
}

TEST(PartitionTreeSplits, ShortTableEntriesOfferNoCandidate) {
  Codes codes(6, 1);
  codes << 0, 0, 0, 1, 1, 1;
  VectorXd y(6);
  // The two codes separate the targets perfectly, so nothing but the short table entry can prevent
  // a split.
  y << 0, 0, 0, 5, 5, 5;
  for (int size : {0, 1, 2}) {
    SCOPED_TRACE(size);
    const std::vector<VectorXd> table = {VectorXd::LinSpaced(size, 0.0, 1.0)};
    const SplitCandidate c = PartitionTree::evaluate_continuous_splits(
        iota_rows(6), codes, {0}, y, table, 8, 1, SplitStrategy::Exhaustive, 0);
    EXPECT_FALSE(c.found);
    // A gain of -1 marks that nothing was found; it lies below the gain of 0 that a useless split
    // can have.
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
    // A bin count of 2 is far too small for codes up to 10. The histograms must be wide enough for
    // the table's entries as well, or rows with high codes would fall outside them.
    const SplitCandidate narrow = PartitionTree::evaluate_continuous_splits(
        rows, data.codes, data.features, data.y, data.edges, 2, 2, st, 77);
    const SplitCandidate wide = PartitionTree::evaluate_continuous_splits(
        rows, data.codes, data.features, data.y, data.edges, 11, 2, st, 77);
    expect_same(narrow, wide, 0.0);
    // Two searches that both found nothing would also compare equal, so this keeps the comparison
    // meaningful.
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
  // Seven numbers leave five inner thresholds, 1 to 5. Candidate 1, counted from 0, is e[2] = 2.
  e << 0, 1, 2, 3, 4, 5, 6;
  const SplitCandidate c = PartitionTree::evaluate_continuous_splits(
      iota_rows(n), codes, {0}, y, {e}, 8, 1, SplitStrategy::Random, 42);
  EXPECT_EQ(c.bin, 1);
  EXPECT_EQ(c.threshold, 2.0);

  PartitionTree tree;
  // Table, feature list and flag are set together, because the build reuses a table only if it is
  // valid and its list matches.
  tree.threshold_table = {e};
  tree.table_features = {0};
  tree.table_valid = true;
  const VectorXi ids =
      tree.build(X, codes, {0}, {}, y, make_cfg(2, 1, 5, 8, 42, SplitStrategy::Random));
  // Two leaves allow one split, hence a root and two children. The root's seed is the random state
  // itself, so the build must repeat the draw of the direct search above.
  ASSERT_EQ(tree.nodes.size(), 3u);
  EXPECT_EQ(tree.nodes[0].threshold, 2.0);
  // Rows 0 to 5 hold the values 0, 1 and 2 and go left; the left leaf gets id 0.
  for (int i = 0; i < n; ++i) EXPECT_EQ(ids[i], X(i, 0) <= 2.0 ? 0 : 1);
}

TEST(PartitionTreeSplits, NodeSeedFollowsIndexDepthAndRandomState) {
  // Index 0 and depth 0 contribute nothing, so the root's seed is the random state unchanged.
  EXPECT_EQ(expected_seed(0, 0, 42), 42u);
  EXPECT_EQ(expected_seed(1, 1, 0), 2654435761ULL ^ 40503ULL);
  // The state -1 is widened with its sign, giving 64 one bits and not just 32.
  EXPECT_EQ(expected_seed(0, 0, -1), ~0ULL);
  // Every split of a random tree is the search over its node's rows with that node's seed.
  for (int rs : {0, 42, -1, 2147483647}) {
    SCOPED_TRACE(rs);
    const Data data = make_data(300, 3, 17, 21, false);
    PartitionTree tree;
    preset(tree, data, 16);
    const KOLPConfig cfg = make_cfg(64, 4, 6, 16, rs, SplitStrategy::Random);
    tree.build(data.X, data.codes, data.features, {}, data.y, cfg);
    // Enough splits are needed to reach nodes whose index and depth are not zero.
    ASSERT_GT(tree.n_leaves, 4);
    // Recovers the rows and the depth of the nodes by sending the data down the finished tree,
    // independently of the lists the build used.
    const Walk w = walk(tree, data.X);
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
      const PartitionNode& nd = tree.nodes[i];
      if (nd.is_leaf) continue;
      // The bin count 16 and minimum leaf 4 must match the configuration above. The seed uses the
      // node's position in nodes, so storing nodes in a different order would change random trees.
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
  // Binary features are cut at 0, which puts -1 and 0 on the left and 1 on the right.
  EXPECT_EQ(c.threshold, 0.0);
  // No histogram bin belongs to a binary split, so the bin is -1.
  EXPECT_EQ(c.bin, -1);
  // Column 1 with NaN counted right separates the targets exactly.
  c = tree.evaluate_binary_splits(iota_rows(6), X, {0, 2, 1}, y);
  EXPECT_EQ(c.feature, 1);
  // The targets sum to 16 and their squares to 64, so the error before the split is 64 - 256 / 6 =
  // 64 / 3. Both sides are constant afterwards, so all of it is gained.
  EXPECT_NEAR(c.gain, 64.0 / 3.0, 1e-12);
  // No rows: the first binary feature with gain 0.
  c = tree.evaluate_binary_splits({}, X, {2, 1}, y);
  EXPECT_TRUE(c.found);
  // Feature 2 stands first in the list; feature 1 has the same gain of 0 and does not replace it.
  EXPECT_EQ(c.feature, 2);
  EXPECT_EQ(c.gain, 0.0);
  // No binary features: nothing.
  c = tree.evaluate_binary_splits(iota_rows(6), X, {}, y);
  EXPECT_FALSE(c.found);
  EXPECT_EQ(c.feature, -1);
}

// A column whose missing rows are the whole difference splits present from missing.
TEST(PartitionTreeSplits, PresentFromMissingIsACandidate) {
  const int n = 60;
  MatrixXd X(n, 1);
  VectorXd y(n);
  for (int i = 0; i < n; ++i) {
    // The 20 missing rows have target 4 and the 40 present ones 0 whatever their value, so no cut
    // between present values can separate the targets.
    X(i, 0) = i % 3 == 0 ? kNaN : static_cast<double>(i % 7);
    y(i) = i % 3 == 0 ? 4.0 : 0.0;
  }
  kolp::Binner binner;
  binner.fit(X, 16);
  PartitionTree tree;
  const VectorXi ids = tree.build(X, binner.transform(X), {0}, {}, y, make_cfg(2, 1, 1, 16));
  const PartitionNode& root = tree.nodes[0];
  ASSERT_FALSE(root.is_leaf);
  // Every present value is <= infinity and goes left, while NaN fails the comparison and follows
  // missing_left to the right.
  EXPECT_EQ(root.threshold, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(root.missing_left);
  EXPECT_DOUBLE_EQ(tree.nodes[root.right].value, 4.0);
  EXPECT_DOUBLE_EQ(tree.nodes[root.left].value, 0.0);
  // The build worked from codes and apply reads raw values; both must send missing cells the same
  // way.
  EXPECT_EQ(tree.apply(X), ids);
  // A new value beyond every training value is present: it goes left.
  MatrixXd query(1, 1);
  query << 1e300;
  EXPECT_EQ(tree.apply(query)(0), tree.nodes[root.left].leaf_id);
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
    // The features whole, in three groups, and with the last one apart. For d = 2 or 3 the middle
    // group of the second cut is {1, 1}, so preparing an empty range must do nothing.
    const std::vector<std::vector<std::pair<std::size_t, std::size_t>>> cuts = {
        {{0, d}}, {{0, 1}, {1, d / 2}, {d / 2, d}}, {{0, d - 1}, {d - 1, d}}};
    for (const std::vector<int>& rows : {iota_rows(c.n), thirds}) {
      for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, std::uint64_t{977}}) {
        for (std::size_t cut = 0; cut < cuts.size(); ++cut) {
          SCOPED_TRACE("n " + std::to_string(c.n) + " rows " + std::to_string(rows.size()) + " seed " +
                       std::to_string(seed) + " cut " + std::to_string(cut));
          // Two scratches of the same shape are filled from the same rows. This one stays as
          // filled and serves as the reference; only the other is prepared.
          kolp::detail::SplitScratch filled(d, width, false, true);
          kolp::detail::SplitScratch ready(d, width, false, true);
          const auto [s, q] = kolp::detail::fill_node_histograms(rows, data.codes, data.y.data(), filled.hist.data(),
                                                                 width, filled.stride, false, d);
          // The returned values are dropped because the same rows and targets were already summed
          // for the first scratch, and both searches use those results.
          kolp::detail::fill_node_histograms(rows, data.codes, data.y.data(), ready.hist.data(), width, ready.stride,
                                             false, d);
          // Preparation must follow the fill, since it works on the filled histograms, and must
          // cover all d features before the scoring.
          for (const auto& [k0, k1] : cuts[cut])
            kolp::detail::prepare_random_scoring(static_cast<int>(rows.size()), data.edges, c.min_leaf, k0, k1,
                                                 ready);
          const int n = static_cast<int>(rows.size());
          const SplitCandidate want = kolp::detail::score_histograms(n, s, q, data.features, data.edges, c.min_leaf,
                                                                     SplitStrategy::Random, seed, filled);
          // The final true tells the scoring that the features are already prepared; the reference
          // call leaves it out and starts from the plain histograms.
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
  // Seven cases, two row sets, three seeds and three cuts make 126 searches, so more than 63 must
  // find a split; otherwise the comparison would mostly match empty results.
  EXPECT_GT(found, scored / 2) << "most searches find a split";
}

}  // namespace
