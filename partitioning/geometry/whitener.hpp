#pragma once

#include <Eigen/Dense>
#include <vector>

namespace kolp {

// Per-column centring and scaling to unit population standard deviation. No
// rotation: columns stay independent. NaN marks a missing cell: the moments are
// those of the present cells, and transform puts a missing cell at 0.
struct Whitener {
  Eigen::VectorXd mean;        // p column means of the fitted matrix
  Eigen::VectorXd scale;       // p population standard deviations, below 1e-8 replaced by 1
  std::vector<bool> cat_mask;  // p flags as given to fit; kept, never read
  bool fitted = false;

  // X  n x p rows (n >= 1); cat_mask  p flags
  void fit(const Eigen::MatrixXd& X, const std::vector<bool>& cat_mask);
  // X  n x q rows with q >= p (columns beyond p ignored); returns n x p standardised
  Eigen::MatrixXd transform(const Eigen::MatrixXd& X) const;
  // Z  n x q standardised rows with q >= p; returns n x p in input scale
  Eigen::MatrixXd inverse_transform(const Eigen::MatrixXd& Z) const;
};

}  // namespace kolp
