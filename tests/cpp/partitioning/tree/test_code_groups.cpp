#include "partitioning/tree/code_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/histogram.hpp"
#include "partitioning/tree/partition_tree.hpp"
#include "partitioning/tree/tuning.hpp"
#include "tests/cpp/partitioning/tree/tree_test_support.hpp"

namespace {

using namespace tree_test;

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

}  // namespace
