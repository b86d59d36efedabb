/*
 * Runs a table of doubles through the conversion: a value whose truncation fits in int is cut
 * toward zero, and everything else, NaN and the infinities included, gives INT_MIN.
 */
#include "partitioning/common/trunc_to_int.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace {

using kolp::trunc_to_int;

TEST(TruncToInt, TowardZeroInsideTheRangeAndTheSmallestIntOutside) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The upper edge turns on the truncated value: 2147483647.9 drops its fraction and gives
  // INT_MAX, while 2147483648.0 no longer fits and gives INT_MIN.
  const struct {
    double x;
    int want;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.999, 0},
      {-0.999, 0},
      {1.9, 1},
      {-1.9, -1},
      {2147483647.0, INT_MAX},
      {2147483647.9, INT_MAX},
      {2147483648.0, INT_MIN},
      {-2147483647.5, -2147483647},
      // Truncation still gives the smallest int itself, inside the range or not.
      {-2147483648.0, INT_MIN},
      {-2147483648.5, INT_MIN},
      {-2147483649.0, INT_MIN},
      {1e300, INT_MIN},
      {-1e300, INT_MIN},
      {kInf, INT_MIN},
      {-kInf, INT_MIN},
      {std::numeric_limits<double>::quiet_NaN(), INT_MIN},
      {std::numeric_limits<double>::denorm_min(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(trunc_to_int(c.x), c.want);
  }
}

}  // namespace
