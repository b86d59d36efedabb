#pragma once

#include <Eigen/Dense>

namespace tarnel {

// Row-per-query distance table, so that one query's distances are contiguous.
using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Q  m x d query rows, R  n x d reference rows; out becomes the m x n table of squared distances
// (-2 q.r + |q|^2 + |r|^2 from one matrix product, negatives set to 0)
void squared_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, Eigen::MatrixXd& out);
// The same table stored row by row.
void squared_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, RowMajorMatrixXd& out);

}  // namespace tarnel
