// Histograms: a node's features filled side by side on the compute pool, from the row-major codes or
// from the code groups, with and without vector adds, hold the bits of the one-pass fill.
#include "partitioning/tree/histogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/code_groups.hpp"
#include "partitioning/tree/partition_tree.hpp"
#include "partitioning/tree/tuning.hpp"
#include "tests/cpp/partitioning/tree/tree_test_support.hpp"

namespace {

using namespace tree_test;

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

}  // namespace
