#pragma once

#include <Eigen/Dense>

#include <vector>

#include "boosting/neighbours/neighbour_cache.hpp"

namespace tarnel {

// X  N x d rows, y  N targets, k  neighbours asked for, seed  query shuffle seed;
// returns the share of y's variance that survives k-neighbour smoothing, mapped to [0, 1]
double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed);

// As above; neighbours come from cache where it knows them, and those it does not are added to it.
double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed,
                                 NeighbourCache& cache);

namespace detail {

// Queries at most: a larger set of rows is sampled.
constexpr int kMaxNoiseQueries = 500;

// Neighbours per query for k asked and N rows; below 1 there is nothing to smooth.
int noise_neighbour_count(int k, int N);

// The rows an estimate on N rows with this seed queries: all of them up to kMaxNoiseQueries, else
// the first kMaxNoiseQueries of a shuffle.
std::vector<int> noise_query_rows(int N, int seed);

// X  N x d rows, y  N targets, queries  rows of X, k_eff  1 .. N - 1; returns per query the mean
// target of its k_eff nearest other rows, the query blocks spread over the compute pool
Eigen::VectorXd smoothed_neighbour_means(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                         const std::vector<int>& queries, int k_eff, int block_queries,
                                         int chunk_rows);

}  // namespace detail

}  // namespace tarnel
