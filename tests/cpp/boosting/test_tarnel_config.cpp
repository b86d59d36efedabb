#include "boosting/tarnel_config.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace {

using tarnel::TarnelConfig;

TEST(TarnelConfig, DefaultConstructedHoldsEveryDefault) {
  const TarnelConfig c;
  EXPECT_EQ(c.n_rounds, 1000);
  EXPECT_EQ(c.learning_rate, 0.2);
  EXPECT_EQ(c.max_depth, 3);
  EXPECT_EQ(c.min_samples_leaf, 5);
  EXPECT_EQ(c.reduce_ratio, 0.7);
  EXPECT_EQ(c.expand_ratio, 0.0);
  EXPECT_EQ(c.y_weight, 0.2);
  EXPECT_TRUE(c.adaptive_y_weight);
  EXPECT_EQ(c.refit_interval, 20);
  EXPECT_TRUE(c.auto_noise);
  EXPECT_TRUE(c.noise_guard);
  EXPECT_EQ(c.refit_noise_floor, 0.05);
  EXPECT_TRUE(c.auto_expand);
  EXPECT_EQ(c.min_train_samples, 5000);
  EXPECT_EQ(c.bandwidth, -1.0);
  EXPECT_FALSE(c.selective_target);
  EXPECT_EQ(c.selective_k_pairs, -1);
  EXPECT_EQ(c.d_geom_threshold, 0);
  EXPECT_EQ(c.residual_correct_lambda, 0.0);
  EXPECT_FALSE(c.blend_cross_term);
  EXPECT_FALSE(c.syn_partition_correct);
  EXPECT_EQ(c.y_geom_coupling, 0.0);
  EXPECT_EQ(c.kolp_min_samples_leaf, -1);
  EXPECT_EQ(c.kolp_n_partitions, -1);
  EXPECT_EQ(c.n_bins, 64);
  EXPECT_EQ(c.partitioner, "kolp");
  EXPECT_EQ(c.reduce_method, "variance");
  EXPECT_EQ(c.generation_strategy, "epanechnikov");
  EXPECT_FALSE(c.adaptive_reduce_ratio);
  EXPECT_EQ(c.sample_block_n, -1);
  EXPECT_FALSE(c.leave_last_block_out);
  EXPECT_EQ(c.loss, "squared_error");
  EXPECT_EQ(c.convergence_tol, 0.0);
  EXPECT_EQ(c.pos_class_weight, 1.0);
  EXPECT_EQ(c.random_state, 42);
  EXPECT_TRUE(c.variance_weighted);
}

TEST(TarnelConfig, CopiesOwnTheirTexts) {
  TarnelConfig a;
  a.reduce_method = "orthant_stratified";
  TarnelConfig b = a;
  b.reduce_method += "_x";
  b.n_rounds = 1;
  EXPECT_EQ(a.reduce_method, "orthant_stratified");
  EXPECT_EQ(a.n_rounds, 1000);
  TarnelConfig moved = std::move(b);
  EXPECT_EQ(moved.reduce_method, "orthant_stratified_x");
  EXPECT_EQ(moved.n_rounds, 1);
}

}  // namespace
