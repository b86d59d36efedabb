#pragma once

#include <climits>

namespace kolp {

// x toward zero as an int. A NaN, an infinity or a value whose truncation lies outside the int range
// gives INT_MIN, as the hardware conversion would, without the undefined cast.
inline int trunc_to_int(double x) {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return INT_MIN;
  return static_cast<int>(x);
}

}  // namespace kolp
