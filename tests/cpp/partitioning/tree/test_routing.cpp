/*
 * Checks that splitting a node's row list at a threshold gives the same two lists, in the same
 * order, as a plain loop over the rows. The loop's result is compared first with route_range on
 * raw arrays and then with NodeRouter, on one thread and on four. Both keep the left rows at the
 * front of the input list, write the right rows elsewhere and return the left count, which the
 * caller needs to tell where the left rows end.
 */
#include "partitioning/tree/routing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/row_lists.hpp"
#include "partitioning/tree/split_candidate.hpp"
#include "tests/cpp/partitioning/tree/tree_test_support.hpp"

namespace {

using namespace tree_test;

// A route keeps both sides in input order, for rows packed or spread over the column (a long stretch
// a few rows apart, or a short one thinly, which the route reads ahead), rows out of order, and
// missing values sent either way; so does a node's route, in place, into a new list, or in chunks.
TEST(TreeRouting, RoutesKeepInputOrderOnEitherSide) {
  const PoolSettings restore;
  std::mt19937_64 gen(8);
  Eigen::MatrixXd X(200000, 1);
  std::vector<double> col(200000);
  // Values are multiples of 0.001, so 0.5 itself turns up among the rows and tests that equality
  // goes left.
  for (double& x : col) x = static_cast<double>(gen() % 1000) / 1000.0;
  for (std::size_t i = 0; i < col.size(); i += 37) col[i] = std::numeric_limits<double>::quiet_NaN();
  for (Eigen::Index i = 0; i < X.rows(); ++i) X(i, 0) = col[static_cast<std::size_t>(i)];
  const kolp::detail::NodeRouter router(X);
  struct Case {
    const char* name;
    std::vector<int> rows;
  };
  std::vector<int> shuffled = iota_rows(3000);
  std::shuffle(shuffled.begin(), shuffled.end(), gen);
  std::vector<int> every_fifth;
  for (int r = 3; r < 200000; r += 5) every_fifth.push_back(r);
  // Guards the purpose of this case: if large_rows grew past these 40000 rows, the chunked route
  // would quietly go untested.
  ASSERT_GE(every_fifth.size(), router.large_rows()) << "a node routed in chunks";
  std::vector<int> thin;
  for (int r = 0; r < 20000; r += 1 + static_cast<int>(gen() % 200)) thin.push_back(r);
  const std::vector<Case> cases = {{"packed", iota_rows(5000)},
                                   {"every fifth", every_fifth},
                                   {"thin", thin},
                                   {"out of order", shuffled},
                                   {"fewer than read ahead",
                                    std::vector<int>(every_fifth.begin(), every_fifth.begin() + 40)}};
  for (const Case& c : cases) {
    for (const bool missing_left : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (missing_left ? ", missing left" : ", missing right"));
      // The expected sides. NaN <= 0.5 is false, so a missing value lands on the right unless
      // missing_left sends it left.
      std::vector<int> want_left;
      std::vector<int> want_right;
      for (const int r : c.rows) {
        const double x = col[static_cast<std::size_t>(r)];
        (x <= 0.5 || (missing_left && std::isnan(x)) ? want_left : want_right).push_back(r);
      }
      std::vector<int> rows = c.rows;
      // Sized for the worst case, in which all rows go right.
      std::vector<int> right(rows.size());
      const std::size_t n_left = kolp::detail::route_range(rows.data(), 0, rows.size(), col.data(), 0.5, missing_left,
                                                           right.data());
      ASSERT_EQ(n_left, want_left.size());
      EXPECT_EQ(std::vector<int>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_left)), want_left);
      EXPECT_EQ(std::vector<int>(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(want_right.size())),
                want_right);

      kolp::SplitCandidate split;
      split.found = true;
      split.feature = 0;
      split.threshold = 0.5;
      split.missing_left = missing_left;
      for (const int threads : {1, 4}) {
        kolp::set_compute_threads(threads);
        kolp::RowList node(c.rows.begin(), c.rows.end());
        kolp::RowList node_right;
        ASSERT_EQ(router.route(node, split, node_right), want_left.size()) << threads << " threads";
        // The list keeps its full length after the route; only its first n_left entries are
        // meaningful, whereas node_right must have exactly the length of the right side.
        ASSERT_EQ(node.size(), c.rows.size());
        EXPECT_EQ(std::vector<int>(node.begin(), node.begin() + static_cast<std::ptrdiff_t>(n_left)), want_left);
        EXPECT_EQ(std::vector<int>(node_right.begin(), node_right.end()), want_right);
      }
    }
  }
}

}  // namespace
