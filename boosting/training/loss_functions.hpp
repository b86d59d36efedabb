#pragma once

#include <Eigen/Dense>

namespace tarnel {

// x  raw score; returns the probability 1 / (exp(-x) + 1)
double sigmoid(double x);
// p  class frequency; returns the log-odds of p clamped to [1e-7, 0.9999999] (NaN: the upper bound)
double clamped_log_odds(double p);
// y, F  target and raw score, w  positive-class factor; returns y - sigmoid(F), times w when y > 0.5 and w != 1
double logistic_gradient(double y, double F, double w);
// y  n >= 1 values; returns their mean, summed in index order
double mean_of(const Eigen::Ref<const Eigen::VectorXd>& y);

}  // namespace tarnel
