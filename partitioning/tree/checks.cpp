#include "partitioning/tree/checks.hpp"

#include <stdexcept>

namespace kolp {
namespace detail {

void check_rows(const char* where, const std::vector<int>& rows, Eigen::Index limit, const char* what) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] < 0 || rows[i] >= limit)
      throw std::invalid_argument(std::string(where) + ": rows[" + str(i) + "] = " + str(rows[i]) +
                                  " is outside " + what + " (" + str(limit) + " rows)");
  }
}

void check_features(const char* where, const char* list, const std::vector<int>& features,
                    Eigen::Index d) {
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (features[i] < 0 || features[i] >= d)
      throw std::invalid_argument(std::string(where) + ": " + list + " feature " +
                                  str(features[i]) + " (entry " + str(i) +
                                  ") is outside X's " + str(d) + " columns");
  }
}

}  // namespace detail
}  // namespace kolp
