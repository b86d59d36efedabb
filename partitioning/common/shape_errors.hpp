#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kolp {

// The message of two arguments whose sizes do not fit together, each with its count and unit:
// "fit: y has 5 values, X has 6 rows".
inline std::string size_mismatch(const std::string& where, const char* a, std::int64_t a_count, const char* a_unit,
                                 const char* b, std::int64_t b_count, const char* b_unit) {
  return where + ": " + a + " has " + std::to_string(a_count) + " " + a_unit + ", " + b + " has " +
         std::to_string(b_count) + " " + b_unit;
}

// The message of rows whose width is not that of the rows something was fitted on:
// "transform: X has 3 columns, fitted on 4".
inline std::string columns_mismatch(const std::string& where, const char* arg, std::int64_t cols, std::int64_t fitted) {
  return where + ": " + arg + " has " + std::to_string(cols) + " columns, fitted on " + std::to_string(fitted);
}

// Throws std::invalid_argument with columns_mismatch unless cols equals fitted.
inline void require_fitted_columns(const std::string& where, const char* arg, std::int64_t cols, std::int64_t fitted) {
  if (cols != fitted) throw std::invalid_argument(columns_mismatch(where, arg, cols, fitted));
}

}  // namespace kolp
