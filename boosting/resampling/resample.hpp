#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <vector>

#include "boosting/neighbours/neighbour_cache.hpp"
#include "boosting/tarnel_config.hpp"

namespace kolp {
class KOLP;
}

namespace tarnel {

// What one re-sampling step returns: k kept rows, then s synthetic rows.
struct ResampleResult {
  Eigen::MatrixXd X;              // (k + s) x d rows in input scale, kept rows first
  Eigen::VectorXd y;              // k + s targets
  Eigen::VectorXi indices;        // k kept rows as row numbers of the step's X
  double noise_modulation = 1.0;  // the step's noise modulation in [0, 1]
  int n_expanded = 0;             // s
};

// Neighbours a re-sampling step's noise estimate smooths over.
constexpr int kNoiseNeighbours = 10;

// cfg  reduce_ratio and adaptive_reduce_ratio, target  the step target of n rows (n at most INT_MAX),
// m  noise modulation; returns the rows a re-sampling step asks to keep (at least 10)
int resample_keep_count(const TarnelConfig& cfg, const Eigen::VectorXd& target, double m);

// cfg  auto_expand, expand_ratio and min_train_samples, n  step rows; returns the training rows, kept ones
// included, that the automatic expansion fills a step up to, 0 when it does not apply
int auto_expand_total(const TarnelConfig& cfg, int n);

// cfg  the expansion settings, n  step rows; returns the most rows a step's training set can hold
std::int64_t max_training_rows(const TarnelConfig& cfg, int n);

// cfg  auto_expand, expand_ratio and min_train_samples, n  step rows, k  kept rows, m  noise modulation;
// returns the synthetic rows the automatic expansion asks for, 0 when it does not apply
int auto_expand_count(const TarnelConfig& cfg, int n, int k, double m);

// cfg  expand_ratio, n  step rows, m  noise modulation; returns the synthetic rows a positive
// expand_ratio asks for, 0 otherwise (only used when the automatic expansion produced none); throws
// kolp::StorageError when that count exceeds INT_MAX
int ratio_expand_count(const TarnelConfig& cfg, int n, double m);

// X  n x d block rows, target  n values, round  0 or the boosting round (seeds only), geometry  the fit's
// partitioner handle (filled or refitted), neighbours  the fit's cache for the noise estimate on the
// partitioner's rows (cleared when a new partitioner is made), or none; an adaptive refit appends its |rho|
// and effective y_weight to rho_trace and yw_eff_trace, the synthetic rows' neighbour assignment leaves
// its distance table in knn_distances; returns the re-sampled training set
ResampleResult resample_step(const TarnelConfig& cfg, const Eigen::MatrixXd& X, const Eigen::VectorXd& target,
                             int round, std::shared_ptr<kolp::KOLP>& geometry, NeighbourCache* neighbours,
                             std::vector<double>& rho_trace, std::vector<double>& yw_eff_trace,
                             Eigen::MatrixXd& knn_distances);

}  // namespace tarnel
