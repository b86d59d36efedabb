#pragma once

#include <Eigen/Dense>

namespace kolp {

// X  n x d rows (a matrix or a view of some of its rows), n >= 1; returns the d column means, each
// column summed in row order so that the means do not depend on vectorisation.
template <typename Derived>
Eigen::VectorXd column_means(const Eigen::MatrixBase<Derived>& X) {
  const Eigen::Index n = X.rows();
  Eigen::VectorXd means(X.cols());
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) s += X(i, j);
    means(j) = s / static_cast<double>(n);
  }
  return means;
}

}  // namespace kolp
