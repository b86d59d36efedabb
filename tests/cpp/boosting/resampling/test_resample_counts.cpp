/*
 * Checks how many rows a resampling step keeps and how many synthetic rows it adds. Some tests run
 * a whole step; others call the count functions directly, which lets them set the noise modulation
 * m by hand and reach values a step would hardly produce. The kept share grows as m falls, while
 * the expansion shrinks with m down to a floor of 0.1. The automatic expansion starts from the
 * kept count, so keeping must be settled first. The last test joins both views by comparing a
 * step's counts with the functions at the m it reports.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "boosting/neighbours/noise_estimate.hpp"
#include "boosting/resampling/resample.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/kolp.hpp"
#include "tests/cpp/boosting/boosting_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using boosting_test_support::random_rows;
using boosting_test_support::exact_config;
using boosting_test_support::first_step;
using tarnel::ResampleResult;
using tarnel::TarnelConfig;
using tarnel::TarnelRegressor;
using Handle = std::shared_ptr<kolp::KOLP>;
using test_support::kNaN;
using test_support::smooth_target;

// The kept share is f = r + (1 - r)(1 - m) for reduce_ratio r, capped at 1. The count is v =
// trunc(f * n), raised to at least 10 and then limited to the rows there are.
TEST(ResampleKeepCount, FollowsNoiseAndRatio) {
  struct Case {
    int n;
    double reduce_ratio;
    bool constant_target;  // with auto_noise: m = 0
    int kept;
  };
  // For 14 rows 0.7 * 14 = 9.8 truncates to 9 and the floor lifts it to 10; for 16 rows 11.2 gives
  // 11. For 5 rows the floor asks for 10 and the step can deliver 5.
  const std::vector<Case> cases = {
      {5, 0.7, false, 5},       // count 10, but only 5 rows
      {14, 0.7, false, 10},     // v = 9
      {15, 0.7, false, 10},     // v = 10
      {16, 0.7, false, 11},     // v = 11 is kept as is
      {1000, 0.7, false, 700},  // m = 1 keeps the base share
      {100, 0.85, false, 85},   // f = 0.85
      {100, kNaN, false, 10},   // a NaN fraction keeps 10
      {100, 0.7, true, 100},    // m = 0 keeps every row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n) + ", reduce_ratio " + std::to_string(c.reduce_ratio));
    TarnelConfig cfg = exact_config();
    cfg.reduce_ratio = c.reduce_ratio;
    // The estimate runs just for the constant target, where it yields m = 0. The other cases skip
    // it and work with m = 1.
    cfg.auto_noise = c.constant_target;
    const Eigen::MatrixXd X = random_rows(c.n, 2, 7);
    const Eigen::VectorXd t = c.constant_target ? Eigen::VectorXd::Constant(c.n, 2.5) : smooth_target(X);
    Handle h;
    const ResampleResult R = first_step(cfg, X, t, h);
    EXPECT_EQ(R.indices.size(), c.kept);
    EXPECT_EQ(R.noise_modulation, c.constant_target ? 0.0 : 1.0);
    EXPECT_EQ(R.n_expanded, 0);
  }
}

TEST(ResampleKeepCount, UsesTheNoiseEstimateOfTheStandardisedRows) {
  TarnelConfig cfg = exact_config();
  cfg.auto_noise = true;
  cfg.random_state = 5;
  const Eigen::MatrixXd X = random_rows(200, 3, 11);
  Eigen::VectorXd t = smooth_target(X);
  std::mt19937_64 gen(3);
  std::normal_distribution<double> g(0.0, 1.0);
  // Noise on top of the smooth target brings the estimate strictly between 0 and 1, as asserted
  // below. At either end the kept count would not show that m was used.
  for (Eigen::Index i = 0; i < t.size(); ++i) t(i) += 0.8 * g(gen);

  TarnelRegressor model(cfg);
  Handle h;
  const ResampleResult R = model.do_resample(X, t, 3, h);
  // The estimate is repeated on the partitioner's standardised rows with the seed random_state
  // plus step number. Raw rows or the bare seed 5 could give another value.
  const double m = tarnel::estimate_noise_modulation(h->X_z, t, 10, 5 + 3);
  EXPECT_EQ(R.noise_modulation, m);
  ASSERT_GT(m, 0.0);
  ASSERT_LT(m, 1.0);
  // The terms are in an order that must truncate like the step's own count. At m = 0.5, f would be
  // 0.85 and 170 of the 200 rows would stay.
  const double f = std::min(1.0, (1.0 - 0.7) * (1.0 - m) + 0.7);
  EXPECT_EQ(R.indices.size(), static_cast<int>(f * 200));
}

TEST(ResampleKeepCount, AdaptiveRatioFollowsTheTail) {
  // |t| has the element 1.0 at rank 50 and `tail` at rank 90 of 100.
  auto target = [](double low, double tail) {
    Eigen::VectorXd t(100);
    for (int i = 0; i < 100; ++i) {
      const double a = i < 50 ? low : (i < 90 ? 1.0 : tail);
      t(i) = (i % 2 == 0 ? 1.0 : -1.0) * a;
    }
    std::mt19937 gen(1);
    // Shuffling and the alternating signs make sure that the ranks come from sorted absolute
    // values and not from row order.
    std::shuffle(t.data(), t.data() + t.size(), gen);
    return t;
  };
  struct Case {
    double tail;
    double reduce_ratio;
    bool adaptive;
    int kept;
  };
  // The bonus is (q / median - 1.5) / 20, held between 0 and 0.15, where q is the value at rank
  // 90. A tail of 3 gives 0.075, so f = 0.775 and 77 rows stay; a tail of 100 would give 4.925 and
  // is cut to 0.15.
  const std::vector<Case> cases = {
      {3.0, 0.7, false, 70},
      {3.0, 0.7, true, 77},    // + (3 / (1 + 1e-12) - 1.5) / 20, just under 3/40
      {1.2, 0.7, true, 70},    // below 1.5 times the median adds nothing
      {100.0, 0.7, true, 85},  // never more than 0.15
      {100.0, 0.9, true, 100}, // never above 1
  };
  const Eigen::MatrixXd X = random_rows(100, 2, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE("tail " + std::to_string(c.tail) + (c.adaptive ? " adaptive" : ""));
    TarnelConfig cfg = exact_config();
    cfg.adaptive_reduce_ratio = c.adaptive;
    cfg.reduce_ratio = c.reduce_ratio;
    Handle h;
    EXPECT_EQ(first_step(cfg, X, target(0.5, c.tail), h).indices.size(), c.kept);
  }
}

TEST(ResampleExpansion, CountsOfBothRules) {
  struct Case {
    const char* name;
    int n;
    double reduce_ratio;
    int min_train_samples;
    double expand_ratio;
    bool auto_expand;
    bool constant_target;  // m = 0 with auto_noise, otherwise m = 1
    int expanded;
  };
  // The automatic rule asks for (T - k) * max(m, 0.1) rows, with k the rows kept. The first case
  // keeps 120 of 150 and adds 1000 - 120 = 880. With m = 0 all 150 stay, and the floor gives 850 *
  // 0.1 = 85.
  const std::vector<Case> cases = {
      {"auto: T = 1000 below 200 rows", 150, 0.8, 5000, 0.0, true, false, 880},
      {"auto: T capped at min_train_samples", 150, 0.8, 500, 0.0, true, false, 380},
      {"auto: T = 5 n from 200 rows", 200, 0.7, 5000, 0.0, true, false, 860},
      {"auto: floor 0.1 on m = 0", 150, 0.7, 5000, 0.0, true, true, 85},
      {"auto: not below min_train_samples", 300, 0.7, 300, 0.0, true, false, 0},
      {"auto: off", 150, 0.7, 5000, 0.0, false, false, 0},
      {"ratio 0.5", 200, 0.7, 5000, 0.5, false, false, 100},
      {"ratio 0.5 with auto_expand", 200, 0.7, 5000, 0.5, true, false, 100},
      {"ratio 0.5 with m = 0", 200, 0.7, 5000, 0.5, true, true, 10},
      {"negative ratio", 150, 0.7, 5000, -1.0, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarnelConfig cfg = exact_config();
    cfg.reduce_ratio = c.reduce_ratio;
    cfg.min_train_samples = c.min_train_samples;
    cfg.expand_ratio = c.expand_ratio;
    cfg.auto_expand = c.auto_expand;
    cfg.auto_noise = c.constant_target;
    const Eigen::MatrixXd X = random_rows(c.n, 2, 13);
    const Eigen::VectorXd t = c.constant_target ? Eigen::VectorXd::Constant(c.n, -1.0) : smooth_target(X);
    Handle h;
    const ResampleResult R = first_step(cfg, X, t, h);
    EXPECT_EQ(R.n_expanded, c.expanded);
    // The result holds kept and synthetic rows together, so its size confirms that the requested
    // rows were really made.
    EXPECT_EQ(R.X.rows(), R.indices.size() + c.expanded);
  }
}

// |t| of n rows with 0.5 below rank n / 2, 1.0 (the median) up to rank trunc(0.9 n) and `tail` from there,
// in descending rank order with alternating signs, so that neither order nor sign helps.
Eigen::VectorXd tail_target(int n, double tail) {
  // For n = 11 this is trunc(9.9) = 9: ranks 0 to 4 hold 0.5, ranks 5 to 8 hold 1.0, and ranks 9
  // and 10 hold the tail.
  const int q_rank = static_cast<int>(0.9 * n);
  Eigen::VectorXd t(n);
  for (int i = 0; i < n; ++i) {
    const double a = i < n / 2 ? 0.5 : (i < q_rank ? 1.0 : tail);
    t(n - 1 - i) = (i % 2 == 0 ? 1.0 : -1.0) * a;
  }
  return t;
}

// Calls the count function directly, so m is exact and no partitioner is fitted. The function does
// not limit its answer to n: for 5 rows it returns the floor 10, and the step has to cut that
// down.
TEST(ResampleCounts, KeepCountAtAnyNoiseModulation) {
  struct Case {
    const char* name;
    int n;
    double reduce_ratio;
    double m;
    bool adaptive;
    double tail;
    int keep;
  };
  // At m = 0.25 the share is 0.7 + 0.3 * 0.75 = 0.925. With 11 rows and m = 0.1 it is 0.97, which
  // truncates to 10 rows, and the tail bonus lifts it to the cap 1 and so to 11. The ratio 0.625
  // plus a bonus just under 0.075 stays below 0.7, hence 699 and not 700.
  const std::vector<Case> cases = {
      {"n = 5 asks for the floor 10", 5, 0.7, 1.0, false, 3.0, 10},
      {"n = 14: v = 9", 14, 0.7, 1.0, false, 3.0, 10},
      {"n = 15: v = 10", 15, 0.7, 1.0, false, 3.0, 10},
      {"n = 16: v = 11", 16, 0.7, 1.0, false, 3.0, 11},
      {"m = 1 keeps the base share", 1000, 0.7, 1.0, false, 3.0, 700},
      {"m = 0.5: f = 0.85", 100, 0.7, 0.5, false, 3.0, 85},
      {"m = 0.25: f = 0.925", 1000, 0.7, 0.25, false, 3.0, 925},
      {"m = 0 keeps every row", 100, 0.7, 0.0, false, 3.0, 100},
      {"f capped at 1", 100, 1.5, 0.5, false, 3.0, 100},
      {"negative f keeps 10", 100, -1.0, 1.0, false, 3.0, 10},
      {"NaN reduce_ratio keeps 10", 100, kNaN, 0.5, false, 3.0, 10},
      {"NaN m keeps 10", 100, 0.7, kNaN, false, 3.0, 10},
      {"adaptive: tail 3 adds just under 3/40", 1000, 0.625, 1.0, true, 3.0, 699},
      {"not adaptive: tail 3 adds nothing", 1000, 0.625, 1.0, false, 3.0, 625},
      {"adaptive: tail below 1.5 medians adds nothing", 1000, 0.7, 1.0, true, 1.2, 700},
      {"adaptive: at most 0.15", 1000, 0.7, 1.0, true, 100.0, 850},
      {"adaptive: f + b capped at 1", 1000, 0.7, 0.5, true, 100.0, 1000},
      {"adaptive from 11 rows", 11, 0.7, 0.1, true, 100.0, 11},
      {"11 rows without it", 11, 0.7, 0.1, false, 100.0, 10},
      {"adaptive: not applied to 10 rows", 10, 0.7, 0.1, true, 100.0, 10},
      {"adaptive: NaN reduce_ratio still keeps 10", 100, kNaN, 0.5, true, 100.0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarnelConfig cfg;
    cfg.reduce_ratio = c.reduce_ratio;
    cfg.adaptive_reduce_ratio = c.adaptive;
    EXPECT_EQ(tarnel::resample_keep_count(cfg, tail_target(c.n, c.tail), c.m), c.keep);
  }
}

// The target size T is 5 n, but at least 1000 and at most min_train_samples. The request is
// trunc((T - k) * max(m, 0.1)), and it is 0 when n or k already reaches min_train_samples.
TEST(ResampleCounts, AutomaticExpansionRequest) {
  struct Case {
    const char* name;
    bool auto_expand;
    int min_train_samples;
    double expand_ratio;
    int n;
    int k;
    double m;
    int rows;
  };
  const double kInf = std::numeric_limits<double>::infinity();
  // Traced for 800 rows: 5 n = 4000 is capped at 3000, and (3000 - 560) * 0.25 = 610. A billion
  // rows make 5 n exceed an int, so the product needs a wider type before the cap. A count that is
  // infinite or too large for an int gives 0 here, whereas the ratio rule throws.
  const std::vector<Case> cases = {
      {"n 1000, k 850, m 0.5: trunc(4150 x 0.5)", true, 5000, 0.0, 1000, 850, 0.5, 2075},
      {"n 150, k 120, m 0.05: T 1000, floor 0.1", true, 5000, 0.0, 150, 120, 0.05, 88},
      {"n 5000: not below min_train_samples", true, 5000, 0.0, 5000, 850, 0.5, 0},
      {"k not below min_train_samples", true, 10, 0.0, 9, 10, 1.0, 0},
      {"T capped at min_train_samples", true, 500, 0.0, 150, 120, 0.5, 190},
      {"T = 5 n from 200 rows", true, 5000, 0.0, 200, 140, 0.5, 430},
      {"5 n capped at min_train_samples", true, 3000, 0.0, 800, 560, 0.25, 610},
      {"5 n beyond the int range, capped", true, INT_MAX, 0.0, 1000000000, 0, 1.0, INT_MAX},
      {"count beyond the int range", true, INT_MAX, 0.0, 1000000000, 0, 2.0, 0},
      {"infinite count", true, 5000, 0.0, 1000, 850, kInf, 0},
      {"truncated to 0", true, 5000, 0.0, 150, 999, 0.5, 0},
      {"auto_expand off", false, 5000, 0.0, 1000, 850, 0.5, 0},
      {"a positive expand_ratio turns it off", true, 5000, 0.5, 1000, 850, 0.5, 0},
      {"a negative expand_ratio turns it off", true, 5000, -1.0, 1000, 850, 0.5, 0},
      {"a NaN expand_ratio turns it off", true, 5000, kNaN, 1000, 850, 0.5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarnelConfig cfg;
    cfg.auto_expand = c.auto_expand;
    cfg.min_train_samples = c.min_train_samples;
    cfg.expand_ratio = c.expand_ratio;
    EXPECT_EQ(tarnel::auto_expand_count(cfg, c.n, c.k, c.m), c.rows);
  }
}

// The ratio rule asks for trunc(expand_ratio * n * max(m, 0.1)) rows, whatever number was kept. A
// NaN ratio is not above 0 and asks for none; since it is not 0 either, it also turns the
// automatic rule off.
TEST(ResampleCounts, RatioExpansionRequest) {
  struct Case {
    const char* name;
    double expand_ratio;
    int n;
    double m;
    int rows;
  };
  // 0.5 * 1000 * 0.8 = 400, while m = 0.05 is raised to 0.1 and gives 50. The ratio 0.001 asks for
  // half a row, which truncates to 0.
  const std::vector<Case> cases = {
      {"0.5 of 1000 rows at m 0.8", 0.5, 1000, 0.8, 400},
      {"floor 0.1 on m 0.05", 0.5, 1000, 0.05, 50},
      {"truncated to 0", 0.001, 1000, 0.5, 0},
      {"0 asks for none", 0.0, 1000, 0.8, 0},
      {"-1 asks for none", -1.0, 1000, 0.8, 0},
      {"NaN asks for none", kNaN, 1000, 0.8, 0},
  };
  for (const Case& c : cases) {
    // Neither auto_expand nor min_train_samples enters the ratio's count.
    for (const bool auto_expand : {true, false}) {
      for (const int mts : {5000, 10}) {
        SCOPED_TRACE(std::string(c.name) + (auto_expand ? ", auto_expand" : "") + ", min_train_samples " +
                     std::to_string(mts));
        TarnelConfig cfg;
        cfg.expand_ratio = c.expand_ratio;
        cfg.auto_expand = auto_expand;
        cfg.min_train_samples = mts;
        EXPECT_EQ(tarnel::ratio_expand_count(cfg, c.n, c.m), c.rows);
      }
    }
  }
}

// The bound the fit checks its targets against holds every training set a step can build, kept rows
// and synthetic rows together, at any kept count and noise modulation.
TEST(ResampleCounts, MostTrainingRowsBoundEveryRequest) {
  const struct {
    const char* name;
    bool auto_expand;
    int mts;
    double expand_ratio;
    int n;
    // Wider than int, because n rows plus a request near the int limit would not fit into one.
    std::int64_t rows;
  } cases[] = {
      {"20 rows fill up to 1000", true, 5000, 0.0, 20, 1000},
      {"200 rows fill up to 5 n", true, 5000, 0.0, 200, 1000},
      {"1000 rows fill up to min_train_samples", true, 5000, 0.0, 1000, 5000},
      {"min_train_samples rows are not filled", true, 5000, 0.0, 5000, 5000},
      {"more rows are not filled", true, 5000, 0.0, 10000, 10000},
      {"a small min_train_samples caps the fill", true, 400, 0.0, 60, 400},
      {"no automatic expansion", false, 5000, 0.0, 60, 60},
      {"a ratio adds its share", false, 5000, 0.5, 1000, 1500},
      {"a ratio stands in for the automatic rule", true, 5000, 2.0, 100, 300},
      {"a negative ratio adds none", false, 5000, -1.0, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarnelConfig cfg;
    cfg.auto_expand = c.auto_expand;
    cfg.min_train_samples = c.mts;
    cfg.expand_ratio = c.expand_ratio;
    // Takes neither k nor m, so it has to cover the worst case of both. For the automatic rule
    // that is the larger of n and T, and for a positive ratio n plus its full share, as in 1000 +
    // 500 = 1500.
    const std::int64_t bound = tarnel::max_training_rows(cfg, c.n);
    EXPECT_EQ(bound, c.rows);
    // Tries about 38 kept counts for large n and every count for small n: 10000 rows advance by
    // 270, 20 rows by 1.
    for (int k = 1; k <= c.n; k += std::max(1, c.n / 37)) {
      for (const double m : {0.0, 0.05, 0.5, 1.0}) {
        // The rules exclude each other: the automatic one needs a ratio of 0, the other a positive
        // ratio. Asking the second after a 0 from the first therefore never adds two requests
        // together.
        int s = tarnel::auto_expand_count(cfg, c.n, k, m);
        if (s == 0) s = tarnel::ratio_expand_count(cfg, c.n, m);
        EXPECT_LE(k + s, bound) << "k " << k << ", m " << m;
      }
    }
  }
}

// A count that no int can hold is a request for more rows than can be stored, not for none.
TEST(ResampleCounts, RatioExpansionBeyondTheIntRangeIsRefused) {
  const double kInf = std::numeric_limits<double>::infinity();
  // The last case is the nearest miss: 2147483.648 * 1000 is one above the largest int.
  const struct {
    double expand_ratio;
    int n;
    double m;
  } cases[] = {{1e12, 1000, 1.0}, {kInf, 1000, 1.0}, {1e9, 200, 1.0}, {2147483.648, 1000, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expand_ratio);
    TarnelConfig cfg;
    cfg.expand_ratio = c.expand_ratio;
    EXPECT_THROW(tarnel::ratio_expand_count(cfg, c.n, c.m), std::bad_alloc);
  }
  TarnelConfig cfg;
  // One row less lands exactly on the largest int and is still accepted, which fixes the limit
  // from the other side.
  cfg.expand_ratio = 2147483.647;
  EXPECT_EQ(tarnel::ratio_expand_count(cfg, 1000, 1.0), 2147483647);
}

// The step asks for exactly these counts at the modulation it estimates (one partition: no budget
// rounding in the selection or the expansion).
TEST(ResampleCounts, StepUsesTheCountsAtAFractionalModulation) {
  const Eigen::MatrixXd X = random_rows(150, 2, 61);
  Eigen::VectorXd t = smooth_target(X);
  std::mt19937_64 gen(8);
  std::normal_distribution<double> g(0.0, 1.0);
  // The noise keeps the estimated m away from both ends, so that a step ignoring it would produce
  // other counts.
  for (Eigen::Index i = 0; i < t.size(); ++i) t(i) += 0.8 * g(gen);
  for (const double expand_ratio : {0.0, 0.5}) {
    SCOPED_TRACE("expand_ratio " + std::to_string(expand_ratio));
    TarnelConfig cfg = exact_config();
    cfg.auto_noise = true;
    cfg.auto_expand = true;
    cfg.adaptive_reduce_ratio = true;
    cfg.expand_ratio = expand_ratio;
    Handle h;
    const ResampleResult R = first_step(cfg, X, t, h);
    const double m = R.noise_modulation;
    // Above the floor of 0.1 the expansion scales with m itself. At or below it, the floor would
    // hide the value of m.
    ASSERT_GT(m, 0.1);
    ASSERT_LT(m, 1.0);
    const int k = static_cast<int>(R.indices.size());
    // The count is derived from the raw target and the modulation the step reports. With 150 rows,
    // the limit to the available rows cannot interfere.
    EXPECT_EQ(k, tarnel::resample_keep_count(cfg, t, m));
    // Repeats the step's choice of rule. The automatic one is given the k just observed, because
    // it fills the gap above the rows really kept.
    const int asked = expand_ratio == 0.0 ? tarnel::auto_expand_count(cfg, 150, k, m)
                                          : tarnel::ratio_expand_count(cfg, 150, m);
    // Without this, two zeros would agree below and the test would say nothing about the
    // expansion.
    EXPECT_GT(asked, 0);
    EXPECT_EQ(R.n_expanded, asked);
  }
}

}  // namespace
