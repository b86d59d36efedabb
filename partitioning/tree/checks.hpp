#pragma once

#include <Eigen/Dense>

#include <string>
#include <vector>

namespace kolp {
namespace detail {

// The tree's messages spell their numbers with this.
inline std::string str(long long v) { return std::to_string(v); }

// Checks of the row and feature lists handed to the tree's entry points; each throws
// std::invalid_argument with where at the head of its message.

// Every entry of rows in 0 .. limit - 1; what names the object the rows index.
void check_rows(const char* where, const std::vector<int>& rows, Eigen::Index limit, const char* what);

// Every entry of features in 0 .. d - 1; list names the list.
void check_features(const char* where, const char* list, const std::vector<int>& features, Eigen::Index d);

}  // namespace detail
}  // namespace kolp
