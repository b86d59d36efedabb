/*
 * Checks the routines that pick k representative rows of a matrix: farthest-point selection from a
 * central row, ranking by the variance of neighbour distances, and a seeded random choice. Most
 * results are compared with slow oracles that recompute distances, starting rows, shuffles and
 * keys directly, and a few small inputs have their answers written out. The cases sit on both
 * sides of the sizes and ratios at which the variance order changes its path. The last groups
 * cover an optional timing line on standard output, held in a process-wide switch, and the seeded
 * choice.
 */
#include "partitioning/selection/point_selection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/partitioning/selection/pcg64_reference.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Rows = std::vector<int>;
using test_support::iota_rows;
using test_support::kLcgMul;
using test_support::lcg_draw;
using test_support::Pcg64Ref;
using test_support::uniform_rows;

MatrixXd column(std::initializer_list<double> v) {
  MatrixXd X(static_cast<Eigen::Index>(v.size()), 1);
  Eigen::Index i = 0;
  for (double e : v) X(i++, 0) = e;
  return X;
}

// --- independent oracles -------------------------------------------------

double direct_sq(const MatrixXd& X, int a, int b) {
  // Eigen stores a MatrixXd column by column, so column j of row a lies at a + j * n.
  const double* x = X.data();
  const auto n = X.rows();
  double s = 0.0;
  for (int j = 0; j < X.cols(); ++j) s += (x[a + j * n] - x[b + j * n]) * (x[a + j * n] - x[b + j * n]);
  return s;
}

// The sums run in row order and are divided once at the end; both starting-row oracles measure
// distance from this point.
std::vector<double> means_of(const MatrixXd& X) {
  std::vector<double> c(static_cast<std::size_t>(X.cols()), 0.0);
  for (int j = 0; j < X.cols(); ++j) {
    for (int i = 0; i < X.rows(); ++i) c[j] += X.data()[i + j * X.rows()];
    c[j] /= static_cast<double>(X.rows());
  }
  return c;
}

double sq_to(const MatrixXd& X, int a, const std::vector<double>& c) {
  const double* x = X.data() + a;
  const auto n = X.rows();
  double s = 0.0;
  for (int j = 0; j < X.cols(); ++j) s += (x[j * n] - c[j]) * (x[j * n] - c[j]);
  return s;
}

// Farthest-point order by the minimum distance to every chosen row.
Rows fps_oracle(const MatrixXd& X, int k, int start) {
  const int n = static_cast<int>(X.rows());
  Rows chosen{start};
  std::vector<double> m(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());
  while (static_cast<int>(chosen.size()) < k) {
    int best = 0;
    double best_d = -1.0;
    for (int i = 0; i < n; ++i) {
      // m[i] is the squared distance to the nearest chosen row. Only the row chosen last can lower
      // it, so one distance per row and round is enough.
      m[i] = std::min(m[i], direct_sq(X, i, chosen.back()));
      // The strict comparison gives ties to the lowest row. Since best_d starts below zero, row 0
      // is picked again once every distance is 0.
      if (m[i] > best_d) {
        best_d = m[i];
        best = i;
      }
    }
    chosen.push_back(best);
  }
  return chosen;
}

// On equal distances the lower row stays, because only a strictly nearer row replaces it.
int centroid_start(const MatrixXd& X) {
  const auto c = means_of(X);
  int s = 0;
  for (int i = 1; i < X.rows(); ++i)
    if (sq_to(X, i, c) < sq_to(X, s, c)) s = i;
  return s;
}

// Medoid among the m rows nearest the column means (m = n: the exact medoid).
int medoid_start(const MatrixXd& X, int m) {
  const int n = static_cast<int>(X.rows());
  const auto c = means_of(X);
  Rows cand = iota_rows(n);
  if (m < n) {
    std::vector<double> dc;
    for (int i = 0; i < n; ++i) dc.push_back(std::sqrt(sq_to(X, i, c)));
    // The stable sort keeps the lower row first among equally distant ones, which decides who is
    // left out at the cut after m rows.
    std::stable_sort(cand.begin(), cand.end(), [&](int a, int b) { return dc[a] < dc[b]; });
    cand.resize(static_cast<std::size_t>(m));
  }
  int best = 0;
  double best_s = std::numeric_limits<double>::infinity();
  for (int a = 0; a < m; ++a) {
    double s = 0.0;
    for (int b = 0; b < m; ++b)
      if (b != a) s += std::sqrt(direct_sq(X, cand[a], cand[b]));
    // Candidates are compared by their summed distance to the other candidates, not to all n rows.
    // Ties keep the earlier candidate: for the values 0, 1, 3, 7 the sums are 11, 9, 9, 17 and row
    // 1 wins over row 2.
    if (s < best_s) {
      best_s = s;
      best = a;
    }
  }
  return cand[best];
}

// The first steps of a Fisher-Yates shuffle: step i swaps position i with one drawn from i to n -
// 1, so the rows returned are distinct and a filled position is not touched again. It needs steps
// <= n, or the modulus would reach zero.
Rows lcg_shuffle(int n, int steps, std::uint64_t state) {
  Rows L = iota_rows(n);
  for (int i = 0; i < steps; ++i) {
    const int r = static_cast<int>(lcg_draw(state) % static_cast<std::uint64_t>(n - i));
    std::swap(L[i], L[i + r]);
  }
  L.resize(static_cast<std::size_t>(steps));
  return L;
}

// The product wraps modulo 2^64 and the final OR makes the state odd, hence never zero. It also
// merges neighbouring counts: for n = 10, k = 6 and k = 7 start from the same state.
std::uint64_t subset_state(int n, int k) {
  return (static_cast<std::uint64_t>(n) * kLcgMul + static_cast<std::uint64_t>(k)) | 1ULL;
}

// Variance of the distances to the nn nearest other (non-identical) rows, from direct sums.
std::vector<double> vo_scores(const MatrixXd& X, int nn) {
  const int n = static_cast<int>(X.rows());
  std::vector<double> score(static_cast<std::size_t>(n), 0.0);
  for (int l = 0; l < n; ++l) {
    std::vector<double> d;
    for (int i = 0; i < n; ++i) d.push_back(direct_sq(X, i, l));
    std::sort(d.begin(), d.end());
    double sum = 0.0, sumsq = 0.0;
    int c = 0;
    // The row itself is in d at distance 0, so nn + 1 entries are visited to find nn neighbours.
    // Exact duplicates are skipped as well but still use up visits, so a row with many copies may
    // be scored on fewer than nn distances.
    for (int m = 0; m <= nn && m < n && c < nn; ++m) {
      if (d[m] > 1e-15) {
        ++c;
        sum += std::sqrt(d[m]);
        sumsq += d[m];
      }
    }
    // Mean of the squares minus the square of the mean. Row 0 of the values 0, 1, 3, 7 has
    // distances 1, 3, 7, which gives 59/3 - (11/3)^2 = 56/9. With fewer than two distances the
    // score stays 0.
    if (c > 1) score[l] = sumsq / c - (sum / c) * (sum / c);
  }
  return score;
}

// The chosen rows are k distinct rows whose oracle scores are the k largest, in descending order.
void expect_top_scores(const Rows& got, const std::vector<double>& score, int k) {
  ASSERT_EQ(static_cast<int>(got.size()), k);
  std::vector<bool> taken(score.size(), false);
  // The range is asserted before the row is used as an index; a failed ASSERT leaves only this
  // helper, and the calling test goes on.
  for (int r : got) {
    ASSERT_GE(r, 0);
    ASSERT_LT(r, static_cast<int>(score.size()));
    ASSERT_FALSE(taken[r]) << "row " << r << " chosen twice";
    taken[r] = true;
  }
  // Scores are compared, not row numbers, so rows whose scores differ by rounding alone may swap
  // places or replace one another at the cut.
  const double tol = 1e-9;
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(score[got[i - 1]] + tol, score[got[i]]);
  double worst_taken = std::numeric_limits<double>::infinity();
  for (int r : got) worst_taken = std::min(worst_taken, score[r]);
  for (std::size_t r = 0; r < score.size(); ++r) {
    if (!taken[r]) {
      EXPECT_LE(score[r], worst_taken + tol) << "row " << r << " left out";
    }
  }
}

// --- worked examples ------------------------------------------------------

TEST(PointSelection, WorkedExamplesOnFourRows) {
  const MatrixXd X = column({0, 1, 3, 7});
  // The mean is 2.75, so row 2 starts. The squared distances from it are 9, 4, 0, 16 and row 3
  // follows; the minima are then 9, 4, 0, 0, which makes row 0 third.
  EXPECT_EQ(kolp::centroid_fps(X, 2), (Rows{2, 3}));
  EXPECT_EQ(kolp::centroid_fps(X, 3), (Rows{2, 3, 0}));
  EXPECT_EQ(kolp::medoid_fps(X, 2), (Rows{1, 3}));
  EXPECT_EQ(kolp::medoid_fps(X, 3), (Rows{1, 3, 2}));
  // Scores 56/9, 14/3, 2/3, 14/9 rank the rows 0, 1, 3, 2.
  EXPECT_EQ(kolp::variance_ordered(X, 2, 10), (Rows{0, 1}));
  const auto s = vo_scores(X, 3);
  EXPECT_NEAR(s[0], 56.0 / 9, 1e-12);
  EXPECT_NEAR(s[1], 14.0 / 3, 1e-12);
  EXPECT_NEAR(s[2], 2.0 / 3, 1e-12);
  EXPECT_NEAR(s[3], 14.0 / 9, 1e-12);
}

// Rows 0 to 2 are identical, so after rows 0 and 3 every minimum distance is 0 and row 0 is
// returned a second time. The result has the requested length but may hold duplicates.
TEST(PointSelection, RepeatsRowZeroWhenDistinctRowsRunOut) {
  MatrixXd X(4, 2);
  X << 1, 2, 1, 2, 1, 2, 5, -1;
  EXPECT_EQ(kolp::centroid_fps(X, 3), (Rows{0, 3, 0}));
  EXPECT_EQ(kolp::medoid_fps(X, 3), (Rows{0, 3, 0}));
}

using Method = std::function<Rows(const MatrixXd&, int)>;

struct NamedMethod {
  const char* name;
  Method run;
};

// Gives the three selections one signature, with the neighbour count fixed at 10, so the tests of
// shared edge cases can loop over them.
const std::vector<NamedMethod>& methods() {
  static const std::vector<NamedMethod> m = {
      {"centroid_fps", [](const MatrixXd& X, int k) { return kolp::centroid_fps(X, k); }},
      {"medoid_fps", [](const MatrixXd& X, int k) { return kolp::medoid_fps(X, k); }},
      {"variance_ordered", [](const MatrixXd& X, int k) { return kolp::variance_ordered(X, k, 10); }},
  };
  return m;
}

TEST(PointSelection, SmallAndDegenerateCounts) {
  struct Case {
    int n, k;
    Rows want;
  };
  // A count of n or more returns all rows in ascending order instead of selection order, and a
  // count of zero or less returns none.
  const std::vector<Case> cases = {
      {1, 1, {0}}, {1, 5, {0}}, {5, 5, {0, 1, 2, 3, 4}}, {3, 9, {0, 1, 2}},
      {0, 1, {}},  {0, 0, {}},  {6, 0, {}},              {6, -2, {}},
  };
  for (const auto& m : methods()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(m.name) + " n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
      EXPECT_EQ(m.run(uniform_rows(c.n, 2, 7), c.k), c.want);
    }
  }
}

// --- farthest-point selections against a brute-force oracle ---------------

TEST(PointSelection, CentroidFpsMatchesOracle) {
  const struct { int n, d, k; } cases[] = {{2, 1, 1}, {17, 3, 5}, {60, 4, 59}, {300, 2, 25}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
    const MatrixXd X = uniform_rows(c.n, c.d, 100 + c.n);
    EXPECT_EQ(kolp::centroid_fps(X, c.k), fps_oracle(X, c.k, centroid_start(X)));
  }
}

TEST(PointSelection, ExactMedoidUpTo200Rows) {
  for (int n : {3, 50, 200}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    const MatrixXd X = uniform_rows(n, 3, 200 + n);
    // k stays below n, since k = n would return every row in order without using the medoid: n = 3
    // gives k = 2.
    const int k = std::min(8, n - 1);
    EXPECT_EQ(kolp::medoid_fps(X, k), fps_oracle(X, k, medoid_start(X, n)));
  }
}

// Above 200 rows only the m rows nearest the means compete: 30 up to 960 rows, floor(sqrt(n)) from
// 961 on. Data is drawn until the wrong candidate count would pick another start.
TEST(PointSelection, CandidateMedoidAbove200Rows) {
  // m is the expected candidate count and other a plausible wrong one: floor(sqrt(201)) = 14
  // without the lower bound of 30, and the neighbour across the step at 961 = 31 * 31.
  const struct { int n, m, other; } cases[] = {{201, 30, 14}, {960, 30, 31}, {961, 31, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n));
    bool distinguished = false;
    for (unsigned seed = 1; seed < 40 && !distinguished; ++seed) {
      const MatrixXd X = uniform_rows(c.n, 2, seed * 1000 + c.n);
      const int s = medoid_start(X, c.m);
      // When both counts lead to the same start the data cannot tell them apart, so another seed
      // is tried. The check after the loop fails if no seed did.
      if (s == medoid_start(X, c.other)) continue;
      distinguished = true;
      EXPECT_EQ(kolp::medoid_fps(X, 6), fps_oracle(X, 6, s));
    }
    EXPECT_TRUE(distinguished);
  }
}

// --- variance order ---------------------------------------------------------

TEST(VarianceOrdered, RandomSubsets) {
  EXPECT_EQ(kolp::variance_ordered(uniform_rows(10, 2, 1), 7, 10), (Rows{6, 8, 5, 1, 7, 2, 0}));
  // Ties the shuffle oracle to the written-out list above, whose first row is 6; the cases below
  // rely on that oracle alone.
  EXPECT_EQ(lcg_shuffle(10, 1, subset_state(10, 7))[0], 6);
  EXPECT_EQ(kolp::variance_ordered(uniform_rows(4, 2, 1), 3, 10), (Rows{3, 0, 2}));
  struct Case {
    int n, k;
    Rows want;
  };
  // From k / n = 0.65 up the state comes from both n and k, and this holds for large n too, as
  // 1000 and 650 show. Below that ratio, with more than 400 rows and k of at least 400, it comes
  // from n alone; 1000 and 1001 both give 1001.
  const std::vector<Case> cases = {
      {20, 13, lcg_shuffle(20, 13, subset_state(20, 13))},        // 13/20 is exactly 0.65
      {1000, 650, lcg_shuffle(1000, 650, subset_state(1000, 650))},
      {1000, 500, lcg_shuffle(1000, 500, 1001)},                  // large: from state n | 1
      {1001, 400, lcg_shuffle(1001, 400, 1001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
    // The subset depends on n and k only, not on the rows.
    EXPECT_EQ(kolp::variance_ordered(uniform_rows(c.n, 2, 3), c.k, 10), c.want);
    EXPECT_EQ(kolp::variance_ordered(uniform_rows(c.n, 2, 4), c.k, 10), c.want);
  }
}

TEST(VarianceOrdered, ExactRankingMatchesDirectDistances) {
  // All cases have at most 400 rows and a ratio under 0.65, the last just under it with 259 / 400
  // = 0.6475, so each one is really ranked.
  const struct { int n, d, k, nn; } cases[] = {
      {5, 2, 3, 10}, {30, 3, 9, 10}, {30, 3, 4, 3}, {120, 5, 70, 10}, {400, 3, 259, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
    const MatrixXd X = uniform_rows(c.n, c.d, 500 + c.n);
    // A row has at most n - 1 neighbours, so the oracle gets the smaller number: 4 for the case
    // with 5 rows and nn = 10.
    expect_top_scores(kolp::variance_ordered(X, c.k, c.nn), vo_scores(X, std::min(c.n - 1, c.nn)), c.k);
  }
}

// A partition's rows named by row number give the selection of the gathered rows, on every path:
// nothing picked, every row, the random subset, the exact ranking and the ranked subsample.
TEST(VarianceOrdered, RowsOfALargerMatrixSelectAsTheirGatheredCopy) {
  const MatrixXd X = uniform_rows(3000, 4, 91);
  const struct { int n, k, nn; } cases[] = {{50, 0, 10},    {50, 50, 10},   {50, 80, 10},   {200, 130, 10},
                                            {200, 40, 10},  {400, 100, 3},  {401, 100, 10}, {1500, 399, 10},
                                            {1500, 400, 10}, {1500, 700, 10}, {2, 1, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
    Rows rows;
    // 7 and 3000 share no factor, so the row numbers are distinct for any n up to 3000. The
    // selection returns positions in this list, not rows of X, which is why it can equal that of
    // the gathered copy.
    for (int i = 0; i < c.n; ++i) rows.push_back((i * 7 + 3) % 3000);  // out of order, spread over X
    const MatrixXd gathered = X(rows, Eigen::all);
    EXPECT_EQ(kolp::variance_ordered_rows(X, rows, c.k, c.nn), kolp::variance_ordered(gathered, c.k, c.nn));
  }
}

TEST(VarianceOrdered, DuplicateRowsFallUnderTheZeroFilter) {
  MatrixXd X(6, 1);
  X << 0, 0, 0, 2, 3, 9;
  const Rows got = kolp::variance_ordered(X, 3, 10);
  // The three equal rows see only the distances 2, 3, 9 and score 86/9, more than rows 3 to 5, so
  // all of them are chosen. Their zero distances to each other must not count, or the scores would
  // change.
  expect_top_scores(got, vo_scores(X, 5), 3);
}

// One neighbour distance per row gives every row a score of 0: the lower rows come first.
TEST(VarianceOrdered, SingleNeighbourScoresZero) {
  EXPECT_EQ(kolp::variance_ordered(uniform_rows(2, 3, 9), 1, 10), (Rows{0}));
  EXPECT_EQ(kolp::variance_ordered(uniform_rows(12, 3, 9), 4, 1), (Rows{0, 1, 2, 3}));
  EXPECT_EQ(kolp::variance_ordered(uniform_rows(12, 3, 9), 4, 0), (Rows{0, 1, 2, 3}));
  EXPECT_EQ(kolp::variance_ordered(uniform_rows(12, 3, 9), 4, -5), (Rows{0, 1, 2, 3}));
}

TEST(VarianceOrdered, LargePartitionRanksA400RowSubsample) {
  const MatrixXd X = uniform_rows(1000, 2, 11);
  const Rows L = lcg_shuffle(1000, 400, 1001);
  MatrixXd sub(400, 2);
  for (int r = 0; r < 400; ++r) sub.row(r) = X.row(L[r]);
  for (int k : {100, 300}) {  // 300 of 400 rows is a random subset of the subsample
    SCOPED_TRACE("k=" + std::to_string(k));
    Rows want = kolp::variance_ordered(sub, k, 10);
    // The inner selection numbers the rows of the subsample; L turns those numbers back into rows
    // of X.
    for (int& e : want) e = L[e];
    EXPECT_EQ(kolp::variance_ordered(X, k, 10), want);
  }
}

TEST(VarianceOrdered, NonFiniteRowsStayInBounds) {
  MatrixXd X = uniform_rows(40, 2, 13);
  X(3, 0) = std::numeric_limits<double>::quiet_NaN();
  X(7, 1) = std::numeric_limits<double>::infinity();
  X(8, 0) = -std::numeric_limits<double>::infinity();
  // Which rows win is left open, because comparisons with NaN give no useful order; only the count
  // and the index range are required.
  for (const auto& m : methods()) {
    SCOPED_TRACE(m.name);
    const Rows got = m.run(X, 6);
    ASSERT_EQ(got.size(), 6u);
    for (int r : got) {
      EXPECT_GE(r, 0);
      EXPECT_LT(r, 40);
    }
  }
}

// --- the timing line --------------------------------------------------------

class VarianceTiming : public ::testing::Test {
 protected:
  // The switch outlives the test that sets it, so it is turned off here, which also happens after
  // a failed assertion.
  void TearDown() override { kolp::variance_ordered_enable_timing(false); }

  static std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(VarianceTiming, OffByDefaultAndWhenSwitchedOff) {
  const MatrixXd X = uniform_rows(30, 2, 5);
  // 5 of 30 rows takes the exact ranking, the path that prints when the switch is on, so empty
  // output here shows the switch at work.
  EXPECT_EQ(captured([&] { kolp::variance_ordered(X, 5, 10); }), "");
  kolp::variance_ordered_enable_timing(true);
  kolp::variance_ordered_enable_timing(false);
  EXPECT_EQ(captured([&] { kolp::variance_ordered(X, 5, 10); }), "");
}

TEST_F(VarianceTiming, OneLinePerExactRanking) {
  kolp::variance_ordered_enable_timing(true);
  const std::string num = "[0-9]+\\.[0-9]{2}";
  // Builds a pattern for one whole line, leaving only the times open. regex_match has to cover the
  // entire output, so an extra or missing line fails.
  const auto line = [&](int n, int k) {
    return "  VO n=" + std::to_string(n) + " budget=" + std::to_string(k) + ": gemm=" + num +
           "ms loop=" + num + "ms sort=" + num + "ms\n";
  };
  const std::string one = captured([] { kolp::variance_ordered(uniform_rows(30, 2, 5), 5, 10); });
  EXPECT_TRUE(std::regex_match(one, std::regex(line(30, 5)))) << one;

  const std::string two = captured([] {
    kolp::variance_ordered(uniform_rows(12, 2, 5), 3, 10);
    kolp::variance_ordered(uniform_rows(1000, 2, 5), 100, 10);
  });
  // The line reports the rows actually ranked: the call with 1000 rows appears as n=400, the size
  // of its subsample.
  EXPECT_TRUE(std::regex_match(two, std::regex(line(12, 3) + line(400, 100)))) << two;

  const std::string none = captured([] {
    kolp::variance_ordered(uniform_rows(10, 2, 5), 7, 10);     // random subset
    kolp::variance_ordered(uniform_rows(10, 2, 5), 10, 10);    // all rows
    kolp::variance_ordered(uniform_rows(1000, 2, 5), 500, 10); // large, random subset
    kolp::variance_ordered(uniform_rows(1000, 2, 5), 300, 10); // subsample, then random subset
    kolp::centroid_fps(uniform_rows(30, 2, 5), 5);
  });
  EXPECT_EQ(none, "");
}

// --- stratified_select ------------------------------------------------------

TEST(StratifiedSelect, FirstKRowsByAscendingKey) {
  const struct { int n, k; std::uint64_t seed; } cases[] = {
      {10, 3, 42}, {50, 49, 0}, {200, 17, 45}, {7, 1, ~0ULL}};
  for (const auto& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
    Pcg64Ref ref(c.seed);
    std::vector<double> key;
    // Keys are drawn in row order, so the i-th output belongs to row i, and the factor 2^-64
    // scales it to the unit interval. The conversion to double rounds, so equal keys are possible;
    // the stable sort then keeps the lower row first.
    for (int i = 0; i < c.n; ++i) key.push_back(static_cast<double>(ref.next()) * 0x1p-64);
    Rows want = iota_rows(c.n);
    std::stable_sort(want.begin(), want.end(), [&](int a, int b) { return key[a] < key[b]; });
    want.resize(static_cast<std::size_t>(c.k));
    const MatrixXd X = uniform_rows(c.n, 2, 1);
    EXPECT_EQ(kolp::stratified_select(X, c.k, c.seed), want);
    // Only the row count matters, not the values.
    EXPECT_EQ(kolp::stratified_select(uniform_rows(c.n, 3, 2), c.k, c.seed), want);
  }
  const MatrixXd X = uniform_rows(30, 2, 1);
  // The loop shows that the values of X do not matter; this shows that the seed does.
  EXPECT_NE(kolp::stratified_select(X, 10, 42), kolp::stratified_select(X, 10, 43));
}

// At k >= n the rows come back in ascending order, not by key. A negative count throws here,
// whereas the selections above return an empty list for it.
TEST(StratifiedSelect, CountsAtTheEnds) {
  const MatrixXd X = uniform_rows(6, 2, 1);
  EXPECT_EQ(kolp::stratified_select(X, 6, 1), iota_rows(6));
  EXPECT_EQ(kolp::stratified_select(X, 60, 1), iota_rows(6));
  EXPECT_EQ(kolp::stratified_select(X, 0, 1), Rows{});
  EXPECT_EQ(kolp::stratified_select(MatrixXd(0, 2), 0, 1), Rows{});
  EXPECT_EQ(kolp::stratified_select(MatrixXd(0, 2), 3, 1), Rows{});
  EXPECT_THROW(kolp::stratified_select(X, -1, 1), std::invalid_argument);
}

}  // namespace
