#pragma once

#include <Eigen/Dense>

namespace tarnel {

// Z_query  nQ x d, Z_ref  nR x d, y_ref  nR targets; returns nQ inverse-distance weighted means of the
// targets of the three nearest references (at most 5000 references are searched); distances becomes the
// nQ x searched squared distance table
Eigen::VectorXd knn_assign(const Eigen::MatrixXd& Z_query, const Eigen::MatrixXd& Z_ref, const Eigen::VectorXd& y_ref,
                           Eigen::MatrixXd& distances);

}  // namespace tarnel
