#pragma once

// Fixtures of the boosting engine's tests: rows, small configurations and the first re-sampling step.

#include <Eigen/Dense>

#include <memory>
#include <random>

#include "boosting/tarnel_config.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/kolp.hpp"
#include "tests/cpp/test_support.hpp"

namespace boosting_test_support {

using Handle = std::shared_ptr<kolp::KOLP>;

// n x d standard normal rows.
inline Eigen::MatrixXd random_rows(int n, int d, unsigned seed) {
  return test_support::normal_rows<std::mt19937_64>(n, d, seed);
}

// Small, cheap fits: few rounds, a small expansion target.
inline tarnel::TarnelConfig small_config() {
  tarnel::TarnelConfig cfg;
  cfg.n_rounds = 6;
  cfg.refit_interval = 2;
  cfg.min_train_samples = 200;
  return cfg;
}

// m = 1 (no noise estimate), no synthetic rows, one partition so that every count is exact.
inline tarnel::TarnelConfig exact_config() {
  tarnel::TarnelConfig cfg;
  cfg.auto_noise = false;
  cfg.auto_expand = false;
  cfg.kolp_n_partitions = 1;
  return cfg;
}

// The first re-sampling step of a regressor with cfg on X and targets t; h gets its partitioner.
inline tarnel::ResampleResult first_step(const tarnel::TarnelConfig& cfg, const Eigen::MatrixXd& X,
                                         const Eigen::VectorXd& t, Handle& h) {
  tarnel::TarnelRegressor model(cfg);
  return model.do_resample(X, t, 0, h);
}

}  // namespace boosting_test_support
