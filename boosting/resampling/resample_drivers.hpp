#pragma once

#include <Eigen/Dense>
#include <memory>

#include "boosting/neighbours/neighbour_cache.hpp"
#include "boosting/resampling/resample.hpp"
#include "boosting/tarnel_base.hpp"

namespace kolp {
class KOLP;
}

namespace tarnel {

// When a fit re-samples and what it records of each step: the first step, the refits with the noise guard,
// and the search ahead for the next step's neighbours.

// R  a re-sampling result; true when its targets and synthetic rows are finite (kept rows may hold NaN)
bool finite_result(const ResampleResult& R);
// Xb  bs x d block rows, target  bs values, neighbours  as for do_resample; returns the first
// re-sampling step's result and records it; a result that is not finite is replaced by the whole block
ResampleResult first_resample(TarnelBase& model, const Eigen::MatrixXd& Xb, const Eigen::VectorXd& target,
                              std::shared_ptr<kolp::KOLP>& partitioner, NeighbourCache* neighbours = nullptr);
// As first_resample at refit round r into R; false when the noise guard skips the step or R is discarded
bool refit_resample(TarnelBase& model, const Eigen::MatrixXd& Xb, const Eigen::VectorXd& target, int r,
                    bool block_mode, std::shared_ptr<kolp::KOLP>& partitioner, ResampleResult& R,
                    NeighbourCache* neighbours = nullptr);
// After the step at round r: when the next step will estimate the noise on the same partitioner's
// rows, starts the search for its neighbours, so that it runs while the trees before that step grow
void search_next_neighbours(const TarnelBase& model, int r, bool block_mode,
                            const std::shared_ptr<kolp::KOLP>& partitioner, NeighbourCache& neighbours);

}  // namespace tarnel
