/*
 * Tests reduce, which picks rows of a matrix partition by partition and returns their row indexes
 * in order of partition id. One fixed data set, built by make_data on first use and shared through
 * data, feeds most of the tests. Expected picks come either from another call of reduce with a
 * different thread count or partition limit, or from the selection functions run on the rows that
 * rows_of gathers, with budgets from compute_budgets. The rest covers rejected input and the life
 * of the worker pool, which is followed by comparing sets of thread ids.
 */
#include "partitioning/selection/reduce.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "partitioning/selection/budgets.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/selection/point_selection.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kolp::ReductionMethod;
using kolp::reduce;
using test_support::eventually;
using test_support::thread_ids;

// Rows of several partitions, interleaved so that a partition's rows are not
// contiguous; id 2 is carried by no row.
struct Data {
  Eigen::MatrixXd X;
  Eigen::VectorXi ids;
};

Data make_data() {
  // 238 rows in total. The sizes 1 and 0 are the edge cases: a partition that can only give its
  // single row, and a gap in the ids.
  const std::vector<int> sizes = {23, 1, 0, 40, 64, 110};
  std::vector<int> ids;
  std::vector<int> left = sizes;
  // Each pass hands one row to every partition that still has some left, so the ids begin 0, 1, 3,
  // 4, 5, 0, 3, 4, 5. From its 65th row on, partition 5 is alone.
  for (bool any = true; any;) {
    any = false;
    for (int p = 0; p < static_cast<int>(left.size()); ++p) {
      if (left[p] > 0) {
        ids.push_back(p);
        --left[p];
        any = true;
      }
    }
  }
  Data d;
  d.ids = Eigen::Map<Eigen::VectorXi>(ids.data(), static_cast<Eigen::Index>(ids.size()));
  d.X.resize(d.ids.size(), 3);
  std::uint64_t state = 12345;
  for (Eigen::Index i = 0; i < d.X.rows(); ++i) {
    for (Eigen::Index j = 0; j < d.X.cols(); ++j) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top 53 bits divided by 2^53 give a value in [0, 1), stretched to [-2, 2) and shifted
      // by the id, so partition 3 lies in [1, 5). The unsigned state wraps modulo 2^64, which
      // makes the matrix the same in each run.
      d.X(i, j) = static_cast<double>(state >> 11) / 9007199254740992.0 * 4.0 - 2.0 + d.ids[i];
    }
  }
  return d;
}

const Data& data() {
  // Built on the first call; the language makes this initialisation happen once even if several
  // threads arrive together. Later callers share the same constant object.
  static const Data d = make_data();
  return d;
}

// Returns partition p's rows in ascending row order and fills group so that row r of the result is
// row (*group)[r] of X. Picks made on the result are mapped back through group. It is cleared
// first, so one vector can serve several calls; for id 2 both come out with no rows.
Eigen::MatrixXd rows_of(const Data& d, int p, std::vector<int>* group) {
  group->clear();
  for (Eigen::Index i = 0; i < d.ids.size(); ++i) {
    if (d.ids[i] == p) group->push_back(static_cast<int>(i));
  }
  Eigen::MatrixXd rows(static_cast<Eigen::Index>(group->size()), d.X.cols());
  for (std::size_t r = 0; r < group->size(); ++r) rows.row(r) = d.X.row((*group)[r]);
  return rows;
}

std::vector<int> partition_of(const Data& d, const std::vector<int>& rows) {
  std::vector<int> out;
  for (int r : rows) out.push_back(d.ids[r]);
  return out;
}

const ReductionMethod kMethods[] = {
    ReductionMethod::CentroidFPS,       ReductionMethod::MedoidFPS,
    ReductionMethod::VarianceOrdered,   ReductionMethod::Stratified,
    ReductionMethod::OrthantStratified, static_cast<ReductionMethod>(7),
};

TEST(Reduce, OneThreadEqualsFourThreads) {
  const Data& d = data();
  for (ReductionMethod method : kMethods) {
    for (bool weighted : {false, true}) {
      for (int n_target : {40, 180}) {
        SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)) + " weighted " +
                     std::to_string(weighted) + " n_target " + std::to_string(n_target));
        // The last four arguments are the weighting flag, the optional limit on partitions (here
        // none), the seed and the thread count. Only the thread count differs between the two
        // calls.
        const std::vector<int> serial = reduce(d.X, d.ids, n_target, method, weighted, {}, 42, 1);
        const std::vector<int> pooled = reduce(d.X, d.ids, n_target, method, weighted, {}, 42, 4);
        EXPECT_EQ(serial, pooled);
        if (method == static_cast<ReductionMethod>(7)) {
          EXPECT_TRUE(serial.empty());
        }
      }
    }
  }
}

// With many rows the partitions' rows are gathered by ranges on the compute pool: the picks are those
// of gathering them in one pass, with partitions left out past max_partitions too.
TEST(Reduce, ManyRowsPickAsFromOnePass) {
  // The destructor runs however the test body is left, so the compute thread count set in the loop
  // does not carry over into later tests.
  struct Restore {
    ~Restore() { kolp::set_compute_threads(0); }
  } restore;
  // 50001 is not a multiple of 4, so four ranges of rows cannot all have the same length.
  const int n = 50001;
  std::mt19937 gen(12);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd X(n, 3);
  for (Eigen::Index j = 0; j < X.cols(); ++j)
    for (Eigen::Index i = 0; i < n; ++i) X(i, j) = normal(gen);
  Eigen::VectorXi ids(n);
  for (Eigen::Index i = 0; i < n; ++i) ids(i) = static_cast<int>(gen() % 40);
  for (const ReductionMethod method : {ReductionMethod::VarianceOrdered, ReductionMethod::Stratified}) {
    // A limit of 30 leaves out the ids 30 to 39 of the 40 drawn above.
    for (const std::optional<int> most : {std::optional<int>{}, std::optional<int>{30}}) {
      SCOPED_TRACE("method " + std::to_string(static_cast<int>(method)) + (most ? ", 30 partitions" : ""));
      kolp::set_compute_threads(1);
      const std::vector<int> one = reduce(X, ids, 20000, method, true, most, 7, 4);
      kolp::set_compute_threads(4);
      // Both calls pass 4 as their own thread count; just the size of the compute pool has
      // changed, so a difference in the picks would come from the gathering.
      EXPECT_EQ(reduce(X, ids, 20000, method, true, most, 7, 4), one);
    }
  }
}

// Each partition's picks are its method's picks on that partition's own rows,
// mapped back to rows of X, with the budget limited to the partition's size.
TEST(Reduce, ResultIsPerPartitionSelectionsInIdOrder) {
  const Data& d = data();
  const int n_target = 200;
  const Eigen::VectorXi budgets = kolp::compute_budgets(d.ids, n_target, 1, true, d.X, true);
  std::vector<int> expected;
  // Walking the ids upward gives the order that reduce must return; within a partition the order
  // of medoid_fps is kept, so the comparison covers the order of the picks as well as their set.
  for (int p = 0; p < budgets.size(); ++p) {
    std::vector<int> group;
    const Eigen::MatrixXd rows = rows_of(d, p, &group);
    if (group.empty()) continue;
    const int k = std::min<int>(budgets[p], static_cast<int>(group.size()));
    for (int j : kolp::medoid_fps(rows, k)) expected.push_back(group[j]);
  }
  EXPECT_EQ(reduce(d.X, d.ids, n_target, ReductionMethod::MedoidFPS, true, {}, 0, 4), expected);
}

TEST(Reduce, StratifiedSeedsPartitionWithSeedPlusIndex) {
  const Data& d = data();
  const std::vector<int> got = reduce(d.X, d.ids, 100, ReductionMethod::Stratified, false, {}, 42, 4);
  std::vector<int> group;
  const Eigen::MatrixXd rows = rows_of(d, 3, &group);
  // The budget must be computed with the same target and the same unweighted flag as the call to
  // reduce, or k would not match the number of picks.
  const int k = kolp::compute_budgets(d.ids, 100, 1, false, d.X, true)[3];
  std::vector<int> expected;
  // Seed 45 is the caller's 42 plus partition index 3.
  for (int j : kolp::stratified_select(rows, k, 45)) expected.push_back(group[j]);
  std::vector<int> in_partition_3;
  for (int r : got) {
    if (d.ids[r] == 3) in_partition_3.push_back(r);
  }
  EXPECT_EQ(in_partition_3, expected);

  // A negative seed is sign-extended: partition 0 of seed -1 uses 2^64 - 1.
  const std::vector<int> negative = reduce(d.X, d.ids, 100, ReductionMethod::Stratified, false, {}, -1, 1);
  const Eigen::MatrixXd rows0 = rows_of(d, 0, &group);
  const int k0 = kolp::compute_budgets(d.ids, 100, 1, false, d.X, true)[0];
  std::vector<int> expected0;
  for (int j : kolp::stratified_select(rows0, k0, ~std::uint64_t{0})) expected0.push_back(group[j]);
  // Partition 0 comes first in the result, so its k0 picks are the leading entries.
  EXPECT_EQ(std::vector<int>(negative.begin(), negative.begin() + k0), expected0);
}

TEST(Reduce, OrthantStratifiedIsThePerPartitionVarianceOrder) {
  const Data& d = data();
  EXPECT_EQ(reduce(d.X, d.ids, 300, ReductionMethod::OrthantStratified, true, {}, 1, 1),
            reduce(d.X, d.ids, 300, ReductionMethod::VarianceOrdered, true, {}, 1, 1));
}

TEST(Reduce, MaxPartitionsKeepsTheFullSpreadsBudgets) {
  const Data& d = data();
  const std::vector<int> full = reduce(d.X, d.ids, 200, ReductionMethod::CentroidFPS, false, {}, 0, 1);
  // The limit of 2 drops partitions 3, 4 and 5 from the output, but their budgets are not handed
  // on: partitions 0 and 1 keep the picks they have in the full result. A limit of 0 gives no rows
  // at all.
  const std::vector<int> first_two = reduce(d.X, d.ids, 200, ReductionMethod::CentroidFPS, false, 2, 0, 4);
  std::vector<int> prefix;
  for (int r : full) {
    if (d.ids[r] < 2) prefix.push_back(r);
  }
  EXPECT_EQ(first_two, prefix);
  for (int p : partition_of(d, first_two)) EXPECT_LT(p, 2);
  EXPECT_TRUE(reduce(d.X, d.ids, 200, ReductionMethod::CentroidFPS, false, 0, 0, 1).empty());
}

TEST(Reduce, EveryNonEmptyPartitionKeepsARow) {
  const Data& d = data();
  // 3 rows asked of 5 non-empty partitions (id 2 has none).
  for (int n_threads : {1, 4}) {
    SCOPED_TRACE(n_threads);
    const std::vector<int> got = reduce(d.X, d.ids, 3, ReductionMethod::VarianceOrdered, false, {}, 0, n_threads);
    EXPECT_EQ(partition_of(d, got), (std::vector<int>{0, 1, 3, 4, 5}));
    // The one-row partition contributes that row.
    std::vector<int> group;
    rows_of(d, 1, &group);
    // With one pick per partition in id order, index 1 belongs to partition 1.
    EXPECT_EQ(got[1], group[0]);
  }
}

// Ids may extend past the rows of X: only X's rows are grouped.
TEST(Reduce, LongerIdsThanRowsUnderCountWeights) {
  Eigen::MatrixXd X(3, 1);
  X << 0, 1, 5;
  Eigen::VectorXi ids(5);
  ids << 0, 0, 1, 1, 1;
  // By its ids partition 1 has three entries, but only row 2 exists in X. Asking for 5 rows
  // therefore gives 0, 1 and 2 once each, and never an index of 3 or 4.
  const std::vector<int> got = reduce(X, ids, 5, ReductionMethod::CentroidFPS, false, {}, 0, 1);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST(Reduce, RejectsBadIdsAndSizes) {
  Eigen::MatrixXd X(3, 2);
  X << 0, 1, 2, 3, 4, 5;
  const auto run = [&](const Eigen::VectorXi& ids) {
    return reduce(X, ids, 2, ReductionMethod::CentroidFPS, false, {}, 0, 1);
  };
  const struct {
    Eigen::VectorXi ids;
    std::string message;
  } cases[] = {
      {Eigen::VectorXi(), "reduce: ids is empty"},
      {Eigen::VectorXi::Zero(2), "reduce: ids has 2 entries, X has 3 rows"},
      {(Eigen::VectorXi(3) << 0, 1, -4).finished(), "reduce: ids[2] is -4, ids must be 0 or greater"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      run(c.ids);
      // Reached only if run returns. It records a failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  const Eigen::VectorXi ids = Eigen::VectorXi::Zero(3);
  for (int n_threads : {1, 4}) {
    SCOPED_TRACE(n_threads);
    // A negative limit and a negative target raise length_error, which is not an invalid_argument,
    // and do so on the serial and the threaded path alike.
    EXPECT_THROW(reduce(X, ids, 2, ReductionMethod::CentroidFPS, false, -1, 0, n_threads), std::length_error);
    EXPECT_THROW(reduce(X, ids, -1, ReductionMethod::CentroidFPS, false, {}, 0, n_threads), std::length_error);
  }
}

// The current threads, read once none of gone is listed any more.
std::set<int> once_gone(const std::set<int>& gone) {
  // Overwritten on each try, so the set returned is the one the condition last looked at.
  std::set<int> now;
  eventually([&] {
    now = thread_ids();
    return std::none_of(gone.begin(), gone.end(), [&](int t) { return now.count(t) > 0; });
  });
  return now;
}

std::set<int> minus(const std::set<int>& a, const std::set<int>& b) {
  std::set<int> out;
  // set_difference needs sorted input, which std::set provides; its sorted output makes the end of
  // out the right place for each insertion.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// The pool belongs to the calling thread, so a fresh thread starts without one.
TEST(Reduce, ThreadLocalPoolIsReplacedOnlyWhenTheCountChanges) {
  const Data& d = data();
  const auto run = [&](int n_threads) {
    reduce(d.X, d.ids, 50, ReductionMethod::CentroidFPS, false, {}, 0, n_threads);
  };
  std::set<int> pool4, pool2, pool2_again, after1, caller_and_pool;
  std::thread caller([&] {
    // Taken inside the new thread, so the caller's own id is part of base and is not counted as a
    // worker later.
    const std::set<int> base = thread_ids();
    run(4);
    pool4 = minus(thread_ids(), base);
    run(2);
    // The four old workers may still be listed for a moment after the switch, so the reading waits
    // until they have gone; otherwise they would count as part of the new pool.
    pool2 = minus(once_gone(pool4), base);
    run(2);
    pool2_again = minus(thread_ids(), base);
    run(1);
    after1 = minus(thread_ids(), base);
    caller_and_pool = after1;
    // Subtracting base removed the caller's id; it is put back because the caller must disappear
    // too.
    caller_and_pool.insert(static_cast<int>(gettid()));
  });
  // The sets are written by the caller thread, so they may be read only after the join.
  caller.join();

  EXPECT_EQ(pool4.size(), 4u);
  EXPECT_EQ(pool2.size(), 2u);
  // Subtracting pool4 leaves pool2 unchanged only if the two share no thread id.
  EXPECT_TRUE(minus(pool2, pool4) == pool2) << "the 2-worker pool must be a new one";
  EXPECT_EQ(pool2_again, pool2) << "the same count reuses the pool";
  EXPECT_EQ(after1, pool2) << "one thread neither makes nor drops a pool";
  const std::set<int> left = once_gone(caller_and_pool);
  EXPECT_TRUE(minus(caller_and_pool, left) == caller_and_pool) << "the pool ends with its thread";
}

TEST(Reduce, ConcurrentCallersGetTheSerialResult) {
  const Data& d = data();
  const std::vector<int> serial = reduce(d.X, d.ids, 150, ReductionMethod::Stratified, true, {}, 7, 1);
  std::vector<int> a, b;
  // Each thread writes its own vector and only reads the shared data. The differing counts, 4 and
  // 3, must both reproduce the result of one thread.
  std::thread ta([&] { a = reduce(d.X, d.ids, 150, ReductionMethod::Stratified, true, {}, 7, 4); });
  std::thread tb([&] { b = reduce(d.X, d.ids, 150, ReductionMethod::Stratified, true, {}, 7, 3); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, serial);
  EXPECT_EQ(b, serial);
}

}  // namespace
