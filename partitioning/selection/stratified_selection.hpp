#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace kolp {

// X  n x d rows; y  n values; returns about k rows (at least one, at most n),
// stratified by sign pattern around the column medians, ascending
std::vector<int> orthant_stratified(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k,
                                    int seed);

}  // namespace kolp
