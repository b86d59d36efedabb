#pragma once

#include <Eigen/Dense>

#include "boosting/tarnel_config.hpp"

namespace tarnel {

// cfg  reduce_ratio and adaptive_reduce_ratio, target  the step target of n rows (n at most INT_MAX),
// m  noise modulation; returns the rows a re-sampling step asks to keep (at least 10)
int resample_keep_count(const TarnelConfig& cfg, const Eigen::VectorXd& target, double m);

// cfg  auto_expand, expand_ratio and min_train_samples, n  step rows, k  kept rows, m  noise modulation;
// returns the synthetic rows the automatic expansion asks for, 0 when it does not apply
int auto_expand_count(const TarnelConfig& cfg, int n, int k, double m);

// cfg  expand_ratio, n  step rows, m  noise modulation; returns the synthetic rows a positive
// expand_ratio asks for, 0 otherwise (only used when the automatic expansion produced none)
int ratio_expand_count(const TarnelConfig& cfg, int n, double m);

}  // namespace tarnel
