/*
 * Checks that the thresholds read back a set value and return to their defaults on 0 or -1, and
 * that vector histograms start on and can be turned off.
 */
#include "partitioning/tree/tuning.hpp"

#include <gtest/gtest.h>

#include "tests/cpp/partitioning/tree/tree_test_support.hpp"

namespace {

using namespace tree_test;

TEST(SharedFill, ThresholdSettersRestoreTheDefaults) {
  // The destructor resets these shared settings at scope exit, so later tests start from the
  // defaults even if an expectation here fails.
  const PoolSettings restore;
  EXPECT_EQ(kolp::parallel_histogram_work(), kolp::kDefaultParallelHistogramWork);
  kolp::set_parallel_histogram_work(17);
  EXPECT_EQ(kolp::parallel_histogram_work(), 17);
  kolp::set_parallel_histogram_work(0);
  EXPECT_EQ(kolp::parallel_histogram_work(), kolp::kDefaultParallelHistogramWork);
  EXPECT_EQ(kolp::parallel_level_work(), kolp::kDefaultParallelLevelWork);
  kolp::set_parallel_level_work(5);
  EXPECT_EQ(kolp::parallel_level_work(), 5);
  // A negative value must reset just as 0 does: the 5 gives way to the default.
  kolp::set_parallel_level_work(-1);
  EXPECT_EQ(kolp::parallel_level_work(), kolp::kDefaultParallelLevelWork);
  EXPECT_EQ(kolp::parallel_route_rows(), kolp::kDefaultParallelRouteRows);
  kolp::set_parallel_route_rows(9);
  EXPECT_EQ(kolp::parallel_route_rows(), 9);
  kolp::set_parallel_route_rows(0);
  EXPECT_EQ(kolp::parallel_route_rows(), kolp::kDefaultParallelRouteRows);
  EXPECT_TRUE(kolp::vector_histograms());
  // Stays off until the destructor of restore turns it on again.
  kolp::set_vector_histograms(false);
  EXPECT_FALSE(kolp::vector_histograms());
}

}  // namespace
