/*
 * Covers fits that skip the geometry and re-sampling because the data has no more columns than
 * d_geom_threshold. The first test replays the boosting loop by hand and compares trees and scores
 * exactly; the second fits one model twice, first with re-sampling and then without, to see which
 * state survives.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>

#include "boosting/tarnel_regressor.hpp"
#include "partitioning/kolp.hpp"
#include "tests/cpp/boosting/boosting_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using boosting_test_support::random_rows;
using boosting_test_support::small_config;
using tarnel::TarnelConfig;
using tarnel::TarnelRegressor;
using Handle = std::shared_ptr<kolp::KOLP>;
using test_support::expect_throw_msg;
using test_support::smooth_target;

TEST(PlainBoosting, FewColumnsSkipResampling) {
  const Eigen::MatrixXd X = random_rows(50, 2, 12);
  const Eigen::VectorXd y = smooth_target(X);
  TarnelConfig cfg = small_config();
  cfg.d_geom_threshold = 2;
  TarnelRegressor model(cfg);
  model.fit_boosting(X, y);
  EXPECT_TRUE(model.is_fitted());
  EXPECT_EQ(model.trees.size(), 6u);
  EXPECT_EQ(model.base_score, model.initial_prediction(y));
  // The noise modulations, the reduced count and the trace hold neutral values here, since no
  // re-sampling step ran to set them.
  EXPECT_EQ(model.init_noise_modulation(), 1.0);
  EXPECT_EQ(model.last_noise_modulation(), 1.0);
  EXPECT_EQ(model.n_init_reduced(), 0);
  EXPECT_TRUE(model.rho_trace.empty());
  EXPECT_FALSE(model.geometry);
  expect_throw_msg<std::runtime_error>([&] { model.to_z(X); }, "No geometry state: re-fit the model.");

  // Each tree is grown on the gradients at the running scores of all rows.
  Eigen::VectorXd F = Eigen::VectorXd::Constant(50, model.base_score);
  // The replay must match the fit step by step: tree t uses seed random_state + t, and F gains
  // learning_rate * p only after the gradients were taken. Another order of additions could round
  // differently and break the exact comparisons.
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    const Eigen::VectorXd g = model.compute_gradients(y, F);
    const kolp::PartitionTree expected =
        model.grow_tree(X, model.binner.transform(X), g, cfg.random_state + static_cast<int>(t));
    const Eigen::VectorXd p = expected.predict(X);
    EXPECT_EQ(model.trees[t].tree.predict(X), p) << "tree " << t;
    for (Eigen::Index j = 0; j < 50; ++j) F(j) += cfg.learning_rate * p(j);
  }
  EXPECT_EQ(model.predict_raw(X), F);

  // A single row trains here; the re-sampling path needs two.
  model.fit_boosting(X.topRows(1), y.head(1));
  EXPECT_EQ(model.trees.size(), 6u);
  TarnelRegressor resampling(small_config());
  expect_throw_msg<std::invalid_argument>([&] { resampling.fit_boosting(X.topRows(1), y.head(1)); },
                                          "Need at least 2 samples");
}

TEST(PlainBoosting, KeepsTheGeometryOfAnEarlierFit) {
  const Eigen::MatrixXd X = random_rows(60, 2, 13);
  const Eigen::VectorXd y = smooth_target(X);
  TarnelRegressor model(small_config());
  model.fit_boosting(X, y);
  // Holding a second shared_ptr keeps the first geometry alive, so a new object cannot reuse its
  // address and pass the pointer comparison below.
  const Handle geometry = model.geometry;
  const Eigen::MatrixXd X_z = model.X_z;
  const Eigen::VectorXi ids = model.partition_ids;
  const Eigen::VectorXd train_predictions = model.train_predictions;
  const double init_noise = model.init_noise_modulation();
  const int kept = model.n_init_reduced();
  ASSERT_FALSE(model.rho_trace.empty());

  // Five is above the two columns, so this fit takes the plain path. The doubled targets would
  // show up in train_predictions if it were rewritten; only the trace is emptied.
  model.cfg.d_geom_threshold = 5;
  model.fit_boosting(X, 2.0 * y);
  EXPECT_EQ(model.geometry, geometry);
  EXPECT_EQ(model.X_z, X_z);
  EXPECT_EQ(model.partition_ids, ids);
  EXPECT_EQ(model.train_predictions, train_predictions);
  EXPECT_EQ(model.init_noise_modulation(), init_noise);
  EXPECT_EQ(model.n_init_reduced(), kept);
  EXPECT_TRUE(model.rho_trace.empty());
  EXPECT_EQ(model.to_z(X), geometry->to_z(X));
}

}  // namespace
