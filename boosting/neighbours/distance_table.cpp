/*
 * Computes squared distances between the rows of two matrices through one template, so that both
 * storage orders share the same check and arithmetic.
 */
#include "boosting/neighbours/distance_table.hpp"

#include <stdexcept>

#include "partitioning/common/shape_errors.hpp"

namespace tarnel {

namespace {

template <typename Table>
void fill_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, Table& out) {
  // Tested before out is resized, so a mismatch throws with out unchanged.
  if (Q.cols() != R.cols()) {
    throw std::invalid_argument(
        kolp::size_mismatch("squared_distance_table", "Q", Q.cols(), "columns", "R", R.cols(), "columns"));
  }
  const Eigen::VectorXd q_norm = Q.rowwise().squaredNorm();
  const Eigen::VectorXd r_norm = R.rowwise().squaredNorm();
  // out must be neither Q nor R, as it is overwritten while both are still needed.
  out.resize(Q.rows(), R.rows());
  // For rows (1, 2) and (3, 4) this gives -22; adding 5 and 25 below makes 8.
  out.noalias() = -2.0 * (Q * R.transpose());
  // One pass: (-2ab + |a|^2) + |b|^2, then cancellation's tiny negatives for (nearly) coinciding
  // rows set to 0; NaN stays NaN.
  out = ((out.colwise() + q_norm).rowwise() + r_norm.transpose()).unaryExpr([](double v) {
    return v < 0.0 ? 0.0 : v;
  });
}

}  // namespace

void squared_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, Eigen::MatrixXd& out) {
  fill_distance_table(Q, R, out);
}

void squared_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, RowMajorMatrixXd& out) {
  fill_distance_table(Q, R, out);
}

}  // namespace tarnel
