#pragma once

#include <cmath>

namespace kolp {

// Orders on doubles that put NaN after every number. Plain < is no strict weak
// order once NaN is present, and std::sort or std::nth_element may then run
// past the range. Ties between numbers and between NaNs stay unordered.

// a before b: a < b, or a is a number and b is NaN.
struct NanLastLess {
  bool operator()(double a, double b) const { return a < b || (!std::isnan(a) && std::isnan(b)); }
};

// a before b: a > b, or a is a number and b is NaN (descending, NaN still last).
struct NanLastGreater {
  bool operator()(double a, double b) const { return a > b || (!std::isnan(a) && std::isnan(b)); }
};

// Function objects rather than functions, so that sorts inline the comparison.
inline constexpr NanLastLess nan_last_less{};
inline constexpr NanLastGreater nan_last_greater{};

}  // namespace kolp
