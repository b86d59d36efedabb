#pragma once

#include <Eigen/Dense>

#include <vector>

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

namespace detail {

// N  reference rows; returns how many queries share one block of the distance computation (a
// multiple of 4), or 0 for a single block of all queries
int noise_block_queries(int N);
// N x d reference rows; returns the rows of X per chunk of the distance computation (a multiple
// of 24), or 0 for all rows at once
int noise_chunk_rows(int N, int d);

// X  N x d rows, queries  m rows of X, block_queries and chunk_rows  as returned above (or any
// other valid value); returns the m x N table of squared distances, computed piece by piece as
// the smoothing below computes it
RowMajorMatrixXd blocked_distance_table(const Eigen::MatrixXd& X, const std::vector<int>& queries,
                                        int block_queries, int chunk_rows);

// X  N x d rows, y  N targets, queries  rows of X, k_eff  1 .. N - 1; returns per query the mean
// target of its k_eff nearest other rows, the query blocks spread over the compute pool
Eigen::VectorXd smoothed_neighbour_means(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                         const std::vector<int>& queries, int k_eff, int block_queries,
                                         int chunk_rows);

}  // namespace detail

}  // namespace tarnel
