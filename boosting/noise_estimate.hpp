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

// X  N x d rows, y  N targets, k  neighbours asked for, seed  query shuffle seed;
// returns the share of y's variance that survives k-neighbour smoothing, mapped to [0, 1]
double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed);

}  // namespace tarnel
