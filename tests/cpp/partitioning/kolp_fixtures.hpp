/*
 * Supplies tests with a fixed configuration, seeded inputs with a response computed from them, and
 * two checks that explain a mismatch. A typical path is random_matrix, then response on its
 * result, with make building the object under test.
 */
#pragma once

// Fixtures of the facade's tests: a small configuration, data with a response, and checks that
// report what differs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "partitioning/kolp.hpp"

namespace kolp_fixtures {

inline kolp::KOLPConfig make_config() {
  kolp::KOLPConfig cfg;
  cfg.n_partitions = 8;
  cfg.min_samples_leaf = 5;
  cfg.max_depth = 6;
  cfg.n_bins = 16;
  cfg.n_threads = 1;
  cfg.random_state = 7;
  cfg.y_weight = 0.3f;
  cfg.blend_cross_term = false;
  cfg.auto_tune = false;
  cfg.bandwidth = "auto";
  cfg.split_strategy = kolp::SplitStrategy::Exhaustive;
  cfg.target_kind = kolp::TargetKind::Pairwise;
  cfg.generation_strategy = kolp::GenerationStrategy::Epanechnikov;
  return cfg;
}

inline std::shared_ptr<kolp::KOLP> make(const kolp::KOLPConfig& cfg = make_config()) {
  return std::make_shared<kolp::KOLP>(cfg);
}

// Uniform values in [-1, 1) from a fixed seed.
inline Eigen::MatrixXd random_matrix(int n, int d, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  Eigen::MatrixXd X(n, d);
  // The top 53 bits times 2^-52 lie in [0, 2), and subtracting 1 gives [-1, 1); a draw of 2^52
  // becomes 0. Filling column by column means that, for equal n and seed, a wider matrix begins
  // with the same columns.
  for (int j = 0; j < d; ++j)
    for (int i = 0; i < n; ++i) X(i, j) = static_cast<double>(gen() >> 11) * 0x1.0p-52 - 1.0;
  return X;
}

// Needs at least two columns, as it reads X(i, 1); with exactly two, the product term is that
// column squared.
inline Eigen::VectorXd response(const Eigen::MatrixXd& X) {
  Eigen::VectorXd y(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i)
    y(i) = 3.0 * X(i, 0) + X(i, 1) * X(i, X.cols() - 1) + std::sin(4.0 * X(i, 0));
  return y;
}

// Eigen's == asserts on a size mismatch; compare shapes first.
template <class A, class B>
::testing::AssertionResult Same(const A& a, const B& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols())
    return ::testing::AssertionFailure() << "shapes " << a.rows() << "x" << a.cols() << " and "
                                         << b.rows() << "x" << b.cols();
  // NaN differs from itself, so matrices with NaN in the same cell are reported as different.
  if (!(a.array() == b.array()).all())
    return ::testing::AssertionFailure() << "\n" << a << "\nvs\n" << b;
  return ::testing::AssertionSuccess();
}

// Each part may appear anywhere in the message, in any order; an exception that is not an E passes
// through to the caller.
template <class E, class F>
void expect_throw_mentioning(F&& f, const std::vector<std::string>& parts) {
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const E& e) {
    const std::string what = e.what();
    for (const auto& p : parts) EXPECT_NE(what.find(p), std::string::npos) << what;
  }
}

}  // namespace kolp_fixtures
