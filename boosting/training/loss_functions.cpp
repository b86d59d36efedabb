#include "boosting/training/loss_functions.hpp"

#include <algorithm>
#include <cmath>

namespace tarnel {

double sigmoid(double x) { return 1.0 / (std::exp(-x) + 1.0); }

double clamped_log_odds(double p) {
  p = p < 0.9999999 ? p : 0.9999999;  // a NaN frequency takes the upper bound
  p = std::max(p, 1e-7);
  return std::log(p / (1.0 - p));
}

double logistic_gradient(double y, double F, double w) {
  double g = y - sigmoid(F);
  if (!(w == 1.0) && y > 0.5) g = w * g;  // a NaN weight counts as different from 1
  return g;
}

double mean_of(const Eigen::Ref<const Eigen::VectorXd>& y) {
  // Index order, so that a starting score does not depend on a vectorised reduction.
  double sum = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) sum += y(i);
  return sum / static_cast<double>(y.size());
}

}  // namespace tarnel
