#pragma once

#include <Eigen/Dense>

namespace kolp {

// v  length n; returns (v - mean) / population sd (sd below 1e-8 taken as 1); empty gives empty
Eigen::VectorXd zscore(const Eigen::VectorXd& v);

// X  n x d; returns length n: z-scored sum over column pairs i < j of zscore(X(:, i) * X(:, j))
Eigen::VectorXd compute_pairwise_target(const Eigen::MatrixXd& X);

namespace detail {
// compute_pairwise_target one pair after another, the pair's z-scores summed into the rows as they
// come: the plain form the pooled one must match bit for bit
Eigen::VectorXd pairwise_target_plain(const Eigen::MatrixXd& X);
}  // namespace detail

// X  n x d; returns length n: z-scored row sums
Eigen::VectorXd compute_sum_target(const Eigen::MatrixXd& X);

// X  n x d; returns length n: z-scored sum over pairs j < k of |X(r, j)| |X(r, k)|
Eigen::VectorXd compute_bexo_target(const Eigen::MatrixXd& X);

// X  n x d; returns length n: z-scored |row sum| - row sum of absolute values
Eigen::VectorXd compute_pyramid_target(const Eigen::MatrixXd& X);

// g  length n geometric target; y  length n task target; w  weight of y;
// cross  add the cross term; returns length n blend, z-scored
Eigen::VectorXd blend_target(const Eigen::VectorXd& g, const Eigen::VectorXd& y, double w, bool cross);

namespace detail {
// blend_target on the calling thread, the median by one selection over every value: the plain form
// the one for many rows must match bit for bit
Eigen::VectorXd blend_target_plain(const Eigen::VectorXd& g, const Eigen::VectorXd& y, double w, bool cross);
}  // namespace detail

// X  n x d; y  length n; k  column pairs to keep (below 1: default);
// returns length n: pairwise target over the k pairs whose products correlate most with y
Eigen::VectorXd compute_selective_target(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k);

}  // namespace kolp
