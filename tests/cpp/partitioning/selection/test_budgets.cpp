/*
 * Checks how a requested number of points is divided among partitions, from one partition id per
 * row. A table fixes the rounding steps on inputs small enough to work out by hand: proportional
 * shares are floored, raised to a minimum, then topped up or trimmed by their fractions and, on
 * request, capped at the row count. Further tests compare runs on several compute threads with a
 * run on one, and match the full text of the errors for ids or matrices that do not fit.
 */
#include "partitioning/selection/budgets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"

namespace {

using kolp::compute_budgets;

// Counts {2, 0, 1} give the ids 0, 0, 2: a zero count leaves an id that no row carries. The Map
// only views the local vector, but the return type makes Eigen copy it before the vector goes
// away.
Eigen::VectorXi ids_from_counts(const std::vector<int>& counts) {
  std::vector<int> ids;
  for (int p = 0; p < static_cast<int>(counts.size()); ++p) ids.insert(ids.end(), counts[p], p);
  return Eigen::Map<const Eigen::VectorXi>(ids.data(), static_cast<Eigen::Index>(ids.size()));
}

Eigen::VectorXi vec(const std::vector<int>& v) {
  return Eigen::Map<const Eigen::VectorXi>(v.data(), static_cast<Eigen::Index>(v.size()));
}

std::vector<int> as_std(const Eigen::VectorXi& v) { return std::vector<int>(v.data(), v.data() + v.size()); }

// One call of compute_budgets and its result. X matters only when variance_weighted is set, and
// cap limits a partition to the number of its rows, except where the weights fall back to an even
// split.
struct BudgetCase {
  std::string name;
  std::vector<int> ids;
  int n_target;
  int min_per_partition;
  bool variance_weighted;
  Eigen::MatrixXd X;
  bool cap;
  std::vector<int> expected;
};

TEST(ComputeBudgets, Table) {
  const std::vector<int> ids_7_2_1 = as_std(ids_from_counts({7, 2, 1}));
  const Eigen::MatrixXd none;  // X is not read under count weights
  Eigen::MatrixXd signed_rows(4, 1);
  signed_rows << -1, 1, -1, 3;
  Eigen::MatrixXd with_nan = Eigen::MatrixXd::Ones(3, 2);
  // Row 1 belongs to partition 1 in the case that uses this matrix, so one bad entry is enough to
  // drop the weights of all partitions: 5 points split evenly as 3 and 2.
  with_nan(1, 1) = std::numeric_limits<double>::quiet_NaN();

  // For counts 7, 2, 1 and 3 points the shares are 2.1, 0.6 and 0.3. The floors 2, 0, 0 leave one
  // point, which goes to the fraction 0.6 and gives 2, 1, 0. With a minimum of 1 the floors become
  // 2, 1, 1, one too many, and the point comes off partition 0, whose fraction 0.1 is the
  // smallest.
  const std::vector<BudgetCase> cases = {
      {"top-up goes to the largest fraction", ids_7_2_1, 3, 0, false, none, false, {2, 1, 0}},
      {"floors raised then trimmed at the smallest fraction", ids_7_2_1, 3, 1, false, none, true,
       {1, 1, 1}},
      {"top-up skips a full partition and loses the unit", as_std(ids_from_counts({2, 1})), 4, 0,
       false, none, false, {2, 1}},
      {"trim skips partitions at the minimum", as_std(ids_from_counts({5, 3, 2})), 2, 1, false, none,
       true, {1, 1, 1}},
      {"all-zero X falls back to an even split", {0, 1, 2}, 7, 0, true, Eigen::MatrixXd::Zero(3, 2),
       false, {3, 2, 2}},
      {"even split ignores the cap", as_std(ids_from_counts({1, 3})), 6, 1, true,
       Eigen::MatrixXd::Zero(4, 3), true, {3, 3}},
      {"id no row carries, before the cap", {0, 2, 2}, 3, 1, false, none, false, {1, 1, 2}},
      {"id no row carries, after the cap", {0, 2, 2}, 3, 1, false, none, true, {1, 0, 2}},
      {"equal fractions: lower index tops up first", as_std(ids_from_counts({2, 2, 2})), 4, 0, false,
       none, false, {2, 1, 1}},
      // mean |x| per partition: 1 and 3, shares 0.75 and 2.25
      {"mean absolute value weights", {0, 0, 0, 1}, 3, 0, true, signed_rows, false, {1, 2}},
      {"mean absolute value weights, capped", {0, 0, 0, 1}, 3, 0, true, signed_rows, true, {1, 1}},
      {"count weights on the same ids", {0, 0, 0, 1}, 3, 0, false, signed_rows, false, {2, 1}},
      {"non-finite weights fall back to an even split", {0, 1, 1}, 5, 0, true, with_nan, false,
       {3, 2}},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Eigen::VectorXi got =
        compute_budgets(vec(c.ids), c.n_target, c.min_per_partition, c.variance_weighted, c.X, c.cap);
    EXPECT_EQ(as_std(got), c.expected);
  }
}

// A floor of min_per_partition on many small partitions makes the sum exceed
// the request; the single trim pass cannot bring it back.
TEST(ComputeBudgets, MorePartitionsThanRequestedKeepsOneEach) {
  const Eigen::VectorXi ids = ids_from_counts({4, 1, 1, 1, 1, 1});
  // The shares are 1.33 for the first partition and 0.33 for the others; floored and raised to the
  // minimum, all six stand at 1, where the trim may not take anything away.
  const Eigen::VectorXi got = compute_budgets(ids, 3, 1, false, Eigen::MatrixXd(), true);
  EXPECT_EQ(as_std(got), (std::vector<int>{1, 1, 1, 1, 1, 1}));
}

// The row weights of a long X are summed over row ranges on the compute pool: the budgets are
// those of one thread, with more rows in X than ids and magnitudes that round differently.
TEST(ComputeBudgets, LongVarianceWeightedInputGivesTheBudgetsOfOneThread) {
  const int n = 40000;
  Eigen::MatrixXd X(n + 5, 7);
  Eigen::VectorXi ids(n);
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // The columns are scaled by 0.1, 1, 10 and 100 in turn, so that adding the same values in
  // another order can change the last bits of a sum.
  for (Eigen::Index j = 0; j < X.cols(); ++j)
    for (Eigen::Index i = 0; i < X.rows(); ++i) X(i, j) = u(gen) * std::pow(10.0, static_cast<double>(j % 4) - 1.0);
  // The unsigned product wraps and the remainder scatters the ids over 0 to 36, so each range of
  // rows mixes many partitions.
  for (int i = 0; i < n; ++i) ids(i) = static_cast<int>((static_cast<unsigned>(i) * 2654435761u) % 37u);
  kolp::set_compute_threads(1);
  const Eigen::VectorXi want = compute_budgets(ids, 9001, 1, true, X, true);
  for (const int threads : {2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    kolp::set_compute_threads(threads);
    EXPECT_EQ(as_std(compute_budgets(ids, 9001, 1, true, X, true)), as_std(want));
  }
  // The thread count is shared by the whole process; without this call later tests would run with
  // the 8 set last.
  kolp::set_compute_threads(0);
}

TEST(ComputeBudgets, RejectsIdsItCannotIndex) {
  const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(3, 2);
  const struct {
    Eigen::VectorXi ids;
    bool variance_weighted;
    Eigen::MatrixXd X;
    std::string message;
  } cases[] = {
      {Eigen::VectorXi(), false, X, "compute_budgets: partition_ids is empty"},
      {vec({0, -1, 2}), false, X, "compute_budgets: partition_ids[1] is -1, ids must be 0 or greater"},
      {vec({0, 1, 1, 0}), true, X, "compute_budgets: X has 3 rows, partition_ids has 4 entries"},
      {vec({0, 1, 1}), true, Eigen::MatrixXd(3, 0), "compute_budgets: X has 0 columns, needs at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      // The id checks apply under count weights too, while the shape of X is tested with
      // variance_weighted set. Fewer rows than ids is an error; more rows is accepted, as the long
      // input above shows.
      compute_budgets(c.ids, 2, 1, c.variance_weighted, c.X, true);
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
