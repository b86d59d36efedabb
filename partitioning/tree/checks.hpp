#pragma once

#include <Eigen/Dense>

#include <string>
#include <vector>

#include "partitioning/binning/bin_codes.hpp"
#include "partitioning/tree/code_groups.hpp"

namespace kolp {
namespace detail {

// The tree's messages spell their numbers with this.
inline std::string str(long long v) { return std::to_string(v); }

// Checks of the arrays handed to the tree's entry points; each throws std::invalid_argument with
// where at the head of its message.

// Every entry of rows in 0 .. limit - 1; what names the object the rows index.
void check_rows(const char* where, const std::vector<int>& rows, Eigen::Index limit, const char* what);

// Every entry of features in 0 .. d - 1; list names the list.
void check_features(const char* where, const char* list, const std::vector<int>& features, Eigen::Index d);

// The arrays of a build, which every form of build checks first, "build: " at the head of each
// message: X at most 2^31 - 1 rows and columns, target one entry per row, both feature lists within
// X, codes at least rows x continuous features, and groups, when given, for exactly that many.
void check_build_inputs(const Eigen::MatrixXd& X, const BinCodes& codes, const std::vector<int>& continuous,
                        const std::vector<int>& binary, const Eigen::VectorXd& target, const CodeGroups* groups);

}  // namespace detail
}  // namespace kolp
