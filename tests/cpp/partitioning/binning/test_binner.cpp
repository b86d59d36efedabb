/*
 * Checks how the binner turns columns of doubles into small integer codes. Fitting sorts the
 * present values of a column and derives its edges and a two-valued flag; transform then finds a
 * value's code from those edges, and get_threshold reads a midpoint back from them. Tables of
 * hand-worked cases cover the rules, while random columns are compared with simple oracles such as
 * a linear count, std::sort and std::upper_bound. Further tests cover missing cells, extreme
 * magnitudes, thread counts and the state left behind by rejected calls.
 */
#include "partitioning/binning/binner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using kolp::BinCodes;
using kolp::Binner;
using test_support::expect_throw_msg;
using test_support::kNaN;

// The gap between 1 and the next double, used to build neighbouring values with no double between
// them.
const double kEps = std::numeric_limits<double>::epsilon();


MatrixXd column(const std::vector<double>& v) {
  MatrixXd X(static_cast<Eigen::Index>(v.size()), 1);
  for (std::size_t i = 0; i < v.size(); ++i) X(static_cast<Eigen::Index>(i), 0) = v[i];
  return X;
}

std::vector<double> to_vector(const VectorXd& e) { return std::vector<double>(e.data(), e.data() + e.size()); }

// The binary flag is listed apart from the edges because two edges do not imply it: a skewed
// column whose quantiles merge can also end with two.
struct EdgeCase {
  const char* name;
  std::vector<double> column;
  int n_bins;
  std::vector<double> edges;
  bool binary;
};

TEST(BinnerFit, EdgesOfOneColumn) {
  // A column with at most n_bins distinct values gets its minimum, the midpoints between
  // neighbours, and its maximum. Otherwise edge i is the sorted value at index i * (n - 1) /
  // n_bins, halves rounded up, with repeats merged. For 11 rows and 4 bins the positions 0, 2.5,
  // 5, 7.5, 10 become 0, 3, 5, 8, 10. For 13 rows and 2 bins, indices 0, 6 and 12 read 1, 1, 4,
  // which merge to {1, 4}.
  const EdgeCase cases[] = {
      {"three values repeated: a bin each, cut at the midpoints", {3, 1, 1, 2, 1}, 64, {1, 1.5, 2.5, 3}, false},
      {"n = 11, k = 4: t = 2.5 and 7.5 round away from zero",
       {7, 2, 10, 0, 5, 3, 9, 1, 8, 4, 6}, 4, {0, 3, 5, 8, 10}, false},
      {"n = 11 with four distinct values", {3, 0, 2, 1, 0, 1, 2, 0, 3, 1, 2}, 64, {0, 0.5, 1.5, 2.5, 3}, false},
      {"four distinct values and n_bins 4: still a bin each", {3, 0, 2, 1, 0, 1, 2}, 4, {0, 0.5, 1.5, 2.5, 3},
       false},
      {"five distinct values and n_bins 4: quantiles", {4, 0, 3, 1, 2}, 4, {0, 1, 2, 3, 4}, false},
      {"n_bins 2: minimum, middle, maximum", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 2, {0, 5, 10}, false},
      {"n distinct values <= n_bins: every value an edge", {4, 1, 3, 2}, 64, {1, 1.5, 2.5, 3.5, 4}, false},
      {"a heavily repeated value leaves the rare ones their bins", {1, 1, 1, 1, 2, 1, 1, 3, 1, 1}, 64,
       {1, 1.5, 2.5, 3}, false},
      {"heavy repeats among more values than bins merge", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 4}, 2, {1, 4}, false},
      {"constant column", {5, 5, 5}, 32, {5, 5}, true},
      {"two distinct values", {2, -1, 2, -1, -1}, 32, {-1, 2}, true},
      {"single row", {4}, 32, {4, 4}, true},
      {"values one ulp apart keep a bin each", {1 + 2 * kEps, 1, 1 + kEps}, 32, {1, 1 + kEps, 1 + 2 * kEps, 1 + 2 * kEps},
       false},
      {"a bin each at the scale 1e-20 (2^-66)", {3 * 0x1p-66, 0x1p-66, 2 * 0x1p-66, 0x1p-66}, 32,
       {0x1p-66, 1.5 * 0x1p-66, 2.5 * 0x1p-66, 3 * 0x1p-66}, false},
      {"quantiles at the scale 1e-20", {7e-20, 2e-20, 1e-19, 0, 5e-20, 3e-20, 9e-20, 1e-20, 8e-20, 4e-20, 6e-20}, 4,
       {0, 3e-20, 5e-20, 8e-20, 1e-19}, false},
      {"NaN is never an edge", {1, kNaN, 2, 3, kNaN, 4}, 64, {1, 1.5, 2.5, 3.5, 4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binner b;
    const std::vector<bool> flags = b.fit(column(c.column), c.n_bins);
    EXPECT_TRUE(b.fitted);
    EXPECT_EQ(b.n_bins, c.n_bins);
    ASSERT_EQ(b.edges.size(), 1u);
    // Compared exactly. In the one-ulp case the midpoint of 1 and 1 + eps would round down to 1,
    // yet the edge expected is 1 + eps: an inner edge has to lie above the lower value or both
    // would share a code. The last two edges may then coincide.
    EXPECT_EQ(to_vector(b.edges[0]), c.edges);
    EXPECT_EQ(b.is_binary, std::vector<bool>{c.binary});
    EXPECT_EQ(flags, b.is_binary);
  }
}

// With no present value the edges fall back to {0, 0} and the column counts as binary. Its
// midpoint is 0, so 0 and -3 get code 0, 1e9 gets code 1, and a missing cell gets 2.
TEST(BinnerFit, AllNaNColumnCodesLikeAConstantOne) {
  Binner b;
  b.fit(column({kNaN, kNaN, kNaN, kNaN, kNaN}), 16);
  EXPECT_EQ(to_vector(b.edges[0]), (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(b.is_binary[0]);
  const BinCodes codes = b.transform(column({kNaN, 0.0, -3.0, 1e9}));
  EXPECT_EQ(codes(0, 0), 2);
  EXPECT_EQ(codes(1, 0), 0);
  EXPECT_EQ(codes(2, 0), 0);
  EXPECT_EQ(codes(3, 0), 1);
}

// Missing cells take no part in the edges: the column codes as its present values would.
TEST(BinnerFit, MissingCellsDoNotChangeTheEdges) {
  // One list for each way of making edges: two values, a few values, quantiles, and a constant.
  // The seven-value list with 4 bins shows why quantile positions must count present rows only:
  // sorted indices 0, 2, 3, 5, 6 give 1, 3, 4, 7, 9, and counting the NaN rows would shift them.
  const std::vector<std::vector<double>> present = {{0, 1, 1, 0, 1}, {3, 1, 1, 2, 1}, {5, 1, 4, 2, 3, 9, 7}, {2, 2}};
  for (const auto& values : present) {
    SCOPED_TRACE(values.size());
    std::vector<double> with_nan;
    for (double v : values) {
      with_nan.push_back(kNaN);
      with_nan.push_back(v);
    }
    Binner plain, missing;
    plain.fit(column(values), 4);
    missing.fit(column(with_nan), 4);
    EXPECT_EQ(to_vector(missing.edges[0]), to_vector(plain.edges[0]));
    EXPECT_EQ(missing.is_binary, plain.is_binary);
    const BinCodes codes = missing.transform(column({kNaN}));
    EXPECT_EQ(codes(0, 0), kolp::missing_code(plain.edges[0].size()));
  }
}

// The second fit must replace the per-column lists, not just overwrite their first entry, or three
// columns of the first fit would linger.
TEST(BinnerFit, RefitOnFewerColumnsShrinksEdges) {
  Binner b;
  b.fit(MatrixXd::Random(20, 4), 8);
  b.fit(column({1, 2, 3}), 8);
  EXPECT_EQ(b.edges.size(), 1u);
  EXPECT_EQ(b.is_binary.size(), 1u);
  EXPECT_EQ(to_vector(b.edges[0]), (std::vector<double>{1, 1.5, 2.5, 3}));
}

struct CodeCase {
  double x;
  int code;
};

// The code is the number of edges at or below x, minus one, held between 0 and the last bin. With
// edges (0, 5, 10), x = 5 has two such edges and gets 1; x = 10 has three, and the 2 is held to 1;
// x = -0.5 has none and is held to 0. NaN takes the next code, 2.
TEST(BinnerTransform, CodesByUpperBound) {
  Binner b;
  b.fit(column({10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}), 2);  // quantile edges (0, 5, 10): two bins
  const CodeCase cases[] = {{-1e300, 0}, {-0.5, 0}, {0, 0}, {2.5, 0}, {5 - 1e-12, 0}, {5, 1},
                            {7.5, 1},    {10, 1},  {11, 1}, {1e300, 1}, {kNaN, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(b.transform(column({c.x}))(0, 0), c.code);
  }
  b.fit(column({3, 1, 1, 2, 1}), 64);  // a bin for each value: edges (1, 1.5, 2.5, 3)
  const CodeCase per_value[] = {{-1e300, 0}, {1, 0}, {1.5 - 1e-12, 0}, {1.5, 1}, {2, 1}, {2.5 - 1e-12, 1},
                                {2.5, 2}, {3, 2}, {1e300, 2}, {kNaN, 3}};
  for (const auto& c : per_value) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(b.transform(column({c.x}))(0, 0), c.code);
  }
}

// Values apart by any amount get codes apart, however close or small they are: two-valued columns
// and columns of a few values alike.
TEST(BinnerTransform, ValuesApartAtAnyScaleKeepApart) {
  // Each list strains the arithmetic between neighbours: 1e308 + 1.7e308 overflows, the span from
  // -1.7e308 to 1.7e308 does too, and half of 5e-324 rounds to 0.
  const std::vector<std::vector<double>> columns = {
      {0, 1e-300},          {-1e-20, 1e-20},          {1, 1 + kEps},          {-1e300, 1e300},
      {1e308, 1.7e308},     {1, 1 + kEps, 1 + 2 * kEps}, {1e-20, 2e-20, 3e-20, 5e-20},
      {-1.7e308, 0, 1.7e308}, {0, 5e-324, 1e-323},
  };
  for (const auto& values : columns) {
    SCOPED_TRACE(testing::Message() << values.size() << " values from " << values.front());
    // The fit sees the values in descending order with one repeat, so it has to sort and merge.
    // The transform gets them ascending, which makes the expected code equal to the index.
    std::vector<double> rows(values.rbegin(), values.rend());
    rows.push_back(values.front());
    Binner b;
    b.fit(column(rows), 32);
    EXPECT_EQ(b.is_binary[0], values.size() == 2);
    const BinCodes codes = b.transform(column(values));
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(codes(static_cast<Eigen::Index>(i), 0), i) << values[i];
  }
}

// Two-valued columns follow another rule than the edge count: the code is 1 only strictly above
// the midpoint. So 0.5 between 0 and 1 gets 0, whereas a value equal to an inner edge of an
// ordinary column opens the upper bin. For the constant 7 the midpoint is 7 itself, and 7.5 gets
// 1.
TEST(BinnerTransform, BinaryColumnsAtTheMidpoint) {
  Binner b;
  MatrixXd X(4, 2);
  X << 0, 7,
       1, 7,
       1, 7,
       0, 7;
  b.fit(X, 32);  // edges {0, 1} and {7, 7}
  const struct {
    double x0, x1;
    int c0, c1;
  } cases[] = {{0, 7, 0, 0}, {0.5, 7.5, 0, 1}, {0.5 + 1e-12, 6, 1, 0},
               {-3, 1e9, 0, 1}, {kNaN, kNaN, 2, 2}, {1, 7 + 1e-12, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << ", " << c.x1);
    MatrixXd Q(1, 2);
    Q << c.x0, c.x1;
    const BinCodes codes = b.transform(Q);
    EXPECT_EQ(codes(0, 0), c.c0);
    EXPECT_EQ(codes(0, 1), c.c1);
  }
}

TEST(BinnerTransform, EveryValueHasItsOwnCode) {
  Binner b;
  const MatrixXd X = column({5, 1, 4, 2, 3});
  // The edges are 1, 1.5, 2.5, 3.5, 4.5, 5. The value 5 has six edges at or below it, and the
  // resulting 5 is held to the last bin, 4.
  b.fit(X, 64);  // five bins, the largest value's included
  const BinCodes codes = b.transform(X);
  EXPECT_EQ(codes(0, 0), 4);
  EXPECT_EQ(codes(2, 0), 3);
  EXPECT_EQ(codes(1, 0), 0);
  EXPECT_EQ(codes(4, 0), 2);
  // With more values than bins the quantile edges make the two largest share the last bin.
  b.fit(X, 4);
  // The edges are now the values 1 to 5 themselves: 4 counts four edges and gets 3, while 5 counts
  // five and is held to 3 as well.
  const BinCodes shared = b.transform(X);
  EXPECT_EQ(shared(0, 0), 3);
  EXPECT_EQ(shared(2, 0), 3);
}

// Long columns are sorted on the compute pool, one per task; the edges are those of one thread.
TEST(BinnerFit, PooledColumnsGiveTheEdgesOfOneThread) {
  // A destructor does the reset because a failing ASSERT returns from the test early, and the
  // thread count is shared with the tests that run afterwards.
  struct Restore {
    ~Restore() { kolp::set_compute_threads(0); }
  } restore;
  std::mt19937 gen(11);
  std::normal_distribution<double> normal(0.0, 2.0);
  std::uniform_int_distribution<int> small(0, 12);
  for (const int n : {4095, 4096, 9000}) {
    SCOPED_TRACE(n);
    MatrixXd X(n, 5);
    for (int i = 0; i < n; ++i) {
      X(i, 0) = normal(gen);
      X(i, 1) = small(gen);                                // ties
      X(i, 2) = small(gen) < 10 ? 0.0 : normal(gen);       // a spike
      X(i, 3) = small(gen) % 2;                            // binary
      X(i, 4) = small(gen) == 0 ? kNaN : normal(gen);      // missing cells
    }
    // The reference must be fitted before the thread count is raised; the pooled fits below are
    // compared with it exactly, not within a tolerance.
    kolp::set_compute_threads(1);
    Binner one;
    one.fit(X, 64);
    for (const int threads : {2, 7}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      kolp::set_compute_threads(threads);
      Binner pooled;
      pooled.fit(X, 64);
      EXPECT_EQ(pooled.is_binary, one.is_binary);
      ASSERT_EQ(pooled.edges.size(), one.edges.size());
      for (std::size_t j = 0; j < one.edges.size(); ++j) EXPECT_EQ(pooled.edges[j], one.edges[j]) << "column " << j;
    }
  }
}

// Random columns of several kinds against a linear count of the edges.
TEST(BinnerTransform, MatchesLinearCountOnRandomColumns) {
  std::mt19937 gen(7);
  std::normal_distribution<double> normal(0.0, 3.0);
  std::uniform_int_distribution<int> small(0, 30);
  const int n = 400;
  MatrixXd X(n, 4);
  for (int i = 0; i < n; ++i) {
    X(i, 0) = normal(gen);
    X(i, 1) = small(gen);
    X(i, 2) = small(gen) < 25 ? 0.0 : normal(gen);  // a spike at zero
    X(i, 3) = small(gen) % 2;
  }
  for (int n_bins : {2, 3, 16, 64, 256}) {
    SCOPED_TRACE(n_bins);
    Binner b;
    b.fit(X, n_bins);
    EXPECT_EQ(b.is_binary, (std::vector<bool>{false, false, false, true}));
    // Probe the rows themselves, every edge, the points between and beyond them, and NaN.
    std::vector<double> probes(X.data(), X.data() + X.size());
    for (const VectorXd& e : b.edges) {
      for (Eigen::Index m = 0; m < e.size(); ++m) {
        probes.push_back(e(m));
        // An edge belongs to the bin above it, so the edge and the double just below it probe both
        // sides of that boundary.
        probes.push_back(std::nextafter(e(m), -INFINITY));
      }
    }
    probes.push_back(-1e9);
    probes.push_back(1e9);
    probes.push_back(-INFINITY);
    probes.push_back(INFINITY);
    probes.push_back(kNaN);
    // Every probe goes into every column, so a column is also asked about values that came from
    // the others.
    MatrixXd Q(static_cast<Eigen::Index>(probes.size()), 4);
    for (Eigen::Index j = 0; j < 4; ++j) {
      for (std::size_t i = 0; i < probes.size(); ++i) Q(static_cast<Eigen::Index>(i), j) = probes[i];
    }
    const BinCodes codes = b.transform(Q);
    ASSERT_EQ(codes.rows(), Q.rows());
    ASSERT_EQ(codes.cols(), 4);
    // Column 3 is left out: it is two-valued and coded by its midpoint, which the edge count below
    // does not describe.
    for (Eigen::Index j = 0; j < 3; ++j) {
      const VectorXd& e = b.edges[static_cast<std::size_t>(j)];
      const Eigen::Index m = e.size();
      ASSERT_GE(m, 2);
      ASSERT_LE(m, n_bins + 1);
      EXPECT_EQ(e(0), X.col(j).minCoeff());
      // A column of at most n_bins values has a bin for each.
      std::vector<double> distinct(X.col(j).data(), X.col(j).data() + n);
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      // Column 1 draws from 31 integers, so it takes this branch at 64 and 256 bins, with one edge
      // more than it has distinct values.
      const bool per_value = distinct.size() <= static_cast<std::size_t>(n_bins);
      EXPECT_EQ(e(m - 1), X.col(j).maxCoeff());
      if (per_value) {
        EXPECT_EQ(m, static_cast<Eigen::Index>(distinct.size()) + 1);
      }
      for (Eigen::Index t = 1; t < m; ++t) EXPECT_LT(e(t - 1), e(t));
      for (Eigen::Index i = 0; i < Q.rows(); ++i) {
        const double x = Q(i, j);
        Eigen::Index le = 0;
        for (Eigen::Index t = 0; t < m; ++t) le += e(t) <= x ? 1 : 0;
        // A missing cell takes m - 1, the first code past the bins, but at least 2 and at most
        // 255. With 257 edges that would be 256, which does not fit in 8 bits, so it falls back to
        // 255. Other values follow the count, held to the bins 0 to m - 2.
        const Eigen::Index expected =
            std::isnan(x) ? std::min<Eigen::Index>(std::max<Eigen::Index>(m - 1, 2), 255)
                          : std::min(std::max<Eigen::Index>(le - 1, 0), m - 2);
        ASSERT_EQ(codes(i, j), expected) << "column " << j << " x " << x;
      }
    }
  }
}

// The passes over the values' bits against std::sort, bit for bit: ties, both signs, infinities,
// values too small to be normal, and -0 beside +0, whose order only std::sort's own course sets.
TEST(BinnerSort, OrderOfStdSort) {
  std::mt19937 gen(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_int_distribution<int> pick(0, 99);
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Kind {
    const char* name;
    std::function<double()> draw;
  };
  const std::vector<Kind> kinds = {
      {"normal", [&] { return normal(gen); }},
      {"uniform on [0, 1)", [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(gen); }},
      {"ties", [&] { return static_cast<double>(pick(gen) % 7) - 3.0; }},
      {"magnitudes", [&] { return std::ldexp(normal(gen), pick(gen) * 20 - 1000); }},
      {"infinities and tiny", [&] {
         const int k = pick(gen);
         // For k from 10 to 19 this yields multiples of the smallest subnormal from -5 to 4, so
         // tiny values of both signs mix with infinities and ordinary draws.
         return k < 5 ? -INFINITY : k < 10 ? INFINITY : k < 20 ? tiny * (k - 15) : normal(gen);
       }},
      {"negative zeros", [&] { return pick(gen) < 30 ? -0.0 : normal(gen); }},
      {"both zeros", [&] { return pick(gen) < 30 ? (pick(gen) < 50 ? -0.0 : 0.0) : normal(gen); }},
  };
  for (const Kind& kind : kinds) {
    // The sizes include the empty input, a single value, both sides of 512 and lengths far beyond
    // it.
    for (const std::size_t m : {0, 1, 2, 511, 512, 513, 5000, 70000}) {
      SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(m) + " values");
      // The buffer is twice as long as the input. Only the first m entries are drawn, passed as
      // the count and compared afterwards.
      std::vector<double> values(2 * m, 0.0);
      for (std::size_t i = 0; i < m; ++i) values[i] = kind.draw();
      std::vector<double> expected(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(m));
      std::sort(expected.begin(), expected.end());
      kolp::detail::sort_present(values.data(), m);
      // An empty vector may return a null data pointer, which memcmp must not be given even for
      // zero bytes.
      if (m > 0) {
        ASSERT_EQ(std::memcmp(values.data(), expected.data(), m * sizeof(double)), 0);
      }
    }
  }
}

// The halvings against std::upper_bound, for edge lists of every length a column can have.
TEST(BinnerTransform, EdgeCountOfUpperBound) {
  std::mt19937 gen(9);
  std::normal_distribution<double> normal(0.0, 1.0);
  // 257 is the edge count of a column with the full 256 bins. Going through every length exercises
  // each way the halving can split an odd or even remainder.
  for (Eigen::Index m = 1; m <= 257; ++m) {
    SCOPED_TRACE(m);
    std::vector<double> e(static_cast<std::size_t>(m));
    for (double& v : e) v = normal(gen);
    std::sort(e.begin(), e.end());
    std::vector<double> probes = {-INFINITY, INFINITY, -1e300, 1e300};
    // An edge equal to x counts as at or below it, so the edge and its two neighbouring doubles
    // tell whether the comparison is strict.
    for (const double v : e) {
      probes.push_back(v);
      probes.push_back(std::nextafter(v, -INFINITY));
      probes.push_back(std::nextafter(v, INFINITY));
    }
    for (const double x : probes) {
      ASSERT_EQ(kolp::detail::edges_at_or_below(e.data(), m, x), std::upper_bound(e.begin(), e.end(), x) - e.begin())
          << "x " << x;
    }
  }
}

// A missing cell has a code of its own, past every bin of its column, so a tree can tell it apart
// from the largest values; it must fit in 8 bits too.
TEST(BinnerTransform, MissingCellsCodePastEveryBin) {
  std::vector<double> v;
  for (int i = 0; i < 300; ++i) v.push_back(i);
  for (const int n_bins : {2, 3, 16, 255, 256}) {
    SCOPED_TRACE(n_bins);
    std::vector<double> with_nan = v;
    with_nan.push_back(kNaN);
    Binner b;
    b.fit(column(with_nan), n_bins);
    const Eigen::Index m = b.edges[0].size();
    // A column with missing cells gets at most 255 bins, even when 256 are asked for. That leaves
    // code 255 free for the missing cells.
    EXPECT_EQ(m - 1, std::min(n_bins, 255));
    const BinCodes codes = b.transform(column(with_nan));
    EXPECT_EQ(codes(300, 0), kolp::missing_code(m));
    EXPECT_EQ(kolp::missing_code(m), m - 1);
    for (int i = 0; i < 300; ++i) EXPECT_LT(codes(i, 0), codes(300, 0));
  }
  // Binary and constant columns: codes 0 and 1, missing 2.
  Binner b;
  // Two edges would make m - 1 equal 1, which is already the upper value's code; the lower bound
  // of 2 keeps missing cells apart.
  b.fit(column({0, 1, kNaN, 1}), 32);
  EXPECT_EQ(kolp::missing_code(b.edges[0].size()), 2);
  EXPECT_EQ(b.transform(column({kNaN}))(0, 0), 2);
}

// Without missing cells the full 256 bins are used, so the codes reach 255. The 300 values have to
// share them, hence codes that may repeat but must not fall.
TEST(BinnerTransform, AllCodesOf256BinsFitInEightBits) {
  std::vector<double> v;
  for (int i = 0; i < 300; ++i) v.push_back(i);
  Binner b;
  b.fit(column(v), 256);
  EXPECT_EQ(b.edges[0].size(), 257);
  const BinCodes codes = b.transform(column(v));
  EXPECT_EQ(codes(0, 0), 0);
  EXPECT_EQ(codes(299, 0), 255);
  for (int i = 1; i < 300; ++i) EXPECT_GE(codes(i, 0), codes(i - 1, 0));
}

// NaN scattered through a long column: the sort must stay inside the column.
TEST(BinnerFit, ManyNaNsKeepEdgesFinite) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> unif(-5, 5);
  std::vector<double> v(3000);
  // A third of the rows are NaN. NaN breaks the ordering that sorting relies on, so these cells
  // have to be set aside before the sort.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 3 == 1 ? kNaN : unif(gen);
  Binner b;
  b.fit(column(v), 64);
  const VectorXd& e = b.edges[0];
  ASSERT_GE(e.size(), 2);
  ASSERT_LE(e.size(), 65);
  for (Eigen::Index t = 0; t < e.size(); ++t) {
    EXPECT_TRUE(std::isfinite(e(t)));
    // The 2000 present draws far outnumber 64 bins, so the edges are quantiles, picked from the
    // column and not averaged. The search by == would also fail on a NaN edge.
    EXPECT_NE(std::find(v.begin(), v.end(), e(t)), v.end()) << "edge " << t << " is no value of the column";
  }
  for (Eigen::Index t = 1; t < e.size(); ++t) EXPECT_LT(e(t - 1), e(t));
  double lowest = INFINITY;
  for (double x : v) lowest = std::isnan(x) ? lowest : std::min(lowest, x);
  EXPECT_EQ(e(0), lowest);
}

// The threshold of bin b is halfway between edges b and b + 1, so it lies inside the bin and not
// at its border. With edges (0, 5, 10), bin 0 gives 2.5, although 4 also has code 0.
TEST(BinnerGetThreshold, MidpointOfAdjacentEdges) {
  Binner b;
  b.fit(column({3, 1, 1, 2, 1}), 64);
  EXPECT_DOUBLE_EQ(b.get_threshold(0, 0), 1.25);
  EXPECT_DOUBLE_EQ(b.get_threshold(0, 1), 2.0);
  EXPECT_DOUBLE_EQ(b.get_threshold(0, 2), 2.75);
  b.fit(column({10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}), 2);  // quantile edges (0, 5, 10)
  EXPECT_DOUBLE_EQ(b.get_threshold(0, 0), 2.5);
  EXPECT_DOUBLE_EQ(b.get_threshold(0, 1), 7.5);
}

TEST(BinnerErrors, MessagesAndUnchangedState) {
  Binner fresh;
  EXPECT_EQ(fresh.n_bins, 32);
  EXPECT_FALSE(fresh.fitted);
  expect_throw_msg<std::runtime_error>([&] { fresh.transform(MatrixXd::Zero(1, 1)); }, "Binner not fitted");
  expect_throw_msg<std::runtime_error>([&] { fresh.get_threshold(0, 0); }, "Binner not fitted");

  Binner b;
  MatrixXd X(5, 2);
  X << 3, 0,
       1, 1,
       1, 0,
       2, 1,
       1, 0;
  b.fit(X, 64);
  // Kept as a copy so that every rejected call can be checked against the fitted state: arguments
  // must be examined before any member is changed.
  const Binner before = b;
  const auto unchanged = [&] {
    EXPECT_TRUE(b.fitted);
    EXPECT_EQ(b.n_bins, 64);
    ASSERT_EQ(b.edges.size(), 2u);
    EXPECT_EQ(b.edges[0], before.edges[0]);
    EXPECT_EQ(b.edges[1], before.edges[1]);
    EXPECT_EQ(b.is_binary, before.is_binary);
  };
  // The fits fail on the bin count or on an empty matrix, the transforms on a column count that
  // differs from the fitted one, in either direction.
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } invalid[] = {
      {"n_bins 1", [&] { b.fit(MatrixXd::Random(4, 1), 1); }, "n_bins must be >= 2"},
      {"n_bins -5", [&] { b.fit(MatrixXd::Random(4, 1), -5); }, "n_bins must be >= 2"},
      {"n_bins 257", [&] { b.fit(MatrixXd::Random(4, 1), 257); },
       "Binner::fit: n_bins is 257, codes are 8 bits so at most 256 bins"},
      {"no rows", [&] { b.fit(MatrixXd(0, 3), 16); }, "Binner::fit: X has no rows (0 x 3)"},
      {"fewer columns", [&] { b.transform(MatrixXd::Zero(4, 1)); },
       "Binner::transform: X has 1 columns, fitted on 2"},
      {"more columns", [&] { b.transform(MatrixXd::Zero(4, 3)); },
       "Binner::transform: X has 3 columns, fitted on 2"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    expect_throw_msg<std::invalid_argument>(c.call, c.message);
    unchanged();
  }
  // Column 0 has four edges and so bins 0 to 2; column 1 is two-valued and has the single bin 0. A
  // feature outside the fitted columns gets a message of its own.
  const struct {
    int feature, bin;
    const char* message;
  } out_of_range[] = {
      {0, 3, "bin out of range"},
      {0, -1, "bin out of range"},
      {1, 1, "bin out of range"},
      {2, 0, "Binner::get_threshold: feature 2 outside the 2 fitted columns"},
      {-1, 0, "Binner::get_threshold: feature -1 outside the 2 fitted columns"},
  };
  for (const auto& c : out_of_range) {
    SCOPED_TRACE(testing::Message() << c.feature << ", " << c.bin);
    expect_throw_msg<std::out_of_range>([&] { b.get_threshold(c.feature, c.bin); }, c.message);
  }
  // The fit is still usable after the failures: the midpoint of the edges {0, 1} is 0.5.
  EXPECT_DOUBLE_EQ(b.get_threshold(1, 0), 0.5);
}

}  // namespace
