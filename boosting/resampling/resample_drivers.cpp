#include "boosting/resampling/resample_drivers.hpp"

#include <cstdint>

#include "boosting/input_checks.hpp"
#include "boosting/neighbours/search_ahead.hpp"
#include "boosting/training/seeds.hpp"
#include "partitioning/kolp.hpp"

namespace tarnel {

namespace {

// The noise guard applies to a block of this many rows.
bool noise_guarded(const TarnelConfig& cfg, Eigen::Index block_rows) {
  const bool expansion_low = cfg.auto_expand && block_rows < cfg.min_train_samples;
  return cfg.noise_guard && cfg.auto_noise && expansion_low;
}

// The skip looks at the latest step's noise modulation, a discarded step's included.
bool refit_skipped(const TarnelBase& model, Eigen::Index block_rows, bool block_mode) {
  return !block_mode && noise_guarded(model.cfg, block_rows) && model.cfg.refit_noise_floor > model.last_noise_modulation_;
}

}  // namespace

bool finite_result(const ResampleResult& R) {
  // Kept rows are rows of the data, whose NaN cells are missing values; only what the step made must be
  // finite.
  if (!all_finite(R.y)) return false;
  const Eigen::Index s = R.n_expanded;
  const Eigen::Index first = R.X.rows() - s;
  for (Eigen::Index j = 0; j < R.X.cols(); ++j) {
    if (!all_finite(R.X.col(j).data() + first, s)) return false;
  }
  return true;
}

ResampleResult first_resample(TarnelBase& model, const Eigen::MatrixXd& Xb, const Eigen::VectorXd& target,
                              std::shared_ptr<kolp::KOLP>& partitioner, NeighbourCache* neighbours) {
  ResampleResult R = model.do_resample(Xb, target, 0, partitioner, neighbours);
  if (!finite_result(R)) {
    // There is no earlier training set to keep: the block itself is the training set.
    R.X = Xb;
    R.y = target;
    R.indices = Eigen::VectorXi::LinSpaced(Xb.rows(), 0, static_cast<int>(Xb.rows()) - 1);
    R.n_expanded = 0;
  }
  model.last_noise_modulation_ = model.init_noise_modulation_ = R.noise_modulation;
  model.n_init_reduced_ = static_cast<int>(R.indices.size());
  return R;
}

bool refit_resample(TarnelBase& model, const Eigen::MatrixXd& Xb, const Eigen::VectorXd& target, int r,
                    bool block_mode, std::shared_ptr<kolp::KOLP>& partitioner, ResampleResult& R,
                    NeighbourCache* neighbours) {
  const TarnelConfig& cfg = model.cfg;
  if (refit_skipped(model, Xb.rows(), block_mode)) return false;
  R = model.do_resample(Xb, target, r, partitioner, neighbours);
  model.last_noise_modulation_ = R.noise_modulation;
  const bool noisy = noise_guarded(cfg, Xb.rows()) && cfg.refit_noise_floor > R.noise_modulation;
  return finite_result(R) && !noisy;
}

void search_next_neighbours(const TarnelBase& model, int r, bool block_mode,
                            const std::shared_ptr<kolp::KOLP>& partitioner, NeighbourCache& neighbours) {
  const TarnelConfig& cfg = model.cfg;
  // A block change brings new rows and a new partitioner.
  if (block_mode || !cfg.auto_noise || cfg.refit_interval <= 0 || !partitioner || !partitioner->fitted) return;
  const std::int64_t next = (static_cast<std::int64_t>(r) / cfg.refit_interval + 1) * cfg.refit_interval;
  if (next >= cfg.n_rounds || refit_skipped(model, partitioner->X_z.rows(), block_mode)) return;
  search_neighbours_ahead(std::shared_ptr<const Eigen::MatrixXd>(partitioner, &partitioner->X_z), kNoiseNeighbours,
                          wrapping_sum(cfg.random_state, static_cast<std::int32_t>(next)), neighbours);
}

}  // namespace tarnel
