#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace kolp {

// Selections of k rows of one partition. Each returns row numbers of X in the
// order chosen; k >= n gives 0 .. n - 1 and k < 1 gives an empty list.

// X  n x d rows; returns k rows by farthest-point order from the row nearest the column means
std::vector<int> centroid_fps(const Eigen::MatrixXd& X, int k);
// X  n x d rows; returns k rows by farthest-point order from the (candidate) medoid
std::vector<int> medoid_fps(const Eigen::MatrixXd& X, int k);
// X  n x d rows; returns k rows by descending variance of their n_neighbors nearest
// distances, or a reproducible random subset when k >= 0.65 n
std::vector<int> variance_ordered(const Eigen::MatrixXd& X, int k, int n_neighbors);
// rows  row numbers of X; returns variance_ordered(X(rows, all), k, n_neighbors), reading only
// the rows that the selection ranks
std::vector<int> variance_ordered_rows(const Eigen::MatrixXd& X, const std::vector<int>& rows, int k,
                                       int n_neighbors);
// X  n x d rows, k >= 0 (else std::invalid_argument); returns min(k, n) rows in ascending order of
// random keys drawn from seed, one per row: only the row count is read
std::vector<int> stratified_select(const Eigen::MatrixXd& X, int k, std::uint64_t seed);
// Switches the timing line of the exact ranking in variance_ordered, process-wide.
void variance_ordered_enable_timing(bool enable);

}  // namespace kolp
