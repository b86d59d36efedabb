/*
 * Pins the values of a default-constructed TarnelConfig and checks that a model keeps its own copy
 * of the config it is built from. The first test needs only the struct. The second runs one
 * template body for the regressor, the binary classifier and the multiclass classifier, which all
 * take the config in their constructor and expose it as cfg. A default that changes has to be
 * changed here too.
 */
#include "boosting/tarnel_config.hpp"

#include <gtest/gtest.h>

#include "boosting/tarnel_classifier.hpp"
#include "boosting/tarnel_multiclass_classifier.hpp"
#include "boosting/tarnel_regressor.hpp"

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

// Every model holds the record it was made from whole, as its own: neither a later change to the
// caller's record nor one to a copy of the model reaches it (copies share only the partitioner).
template <class Model>
void expect_own_record() {
  // The five values differ from the defaults above (7 against 1000 rounds, 2.5 against a class
  // weight of 1.0), so a model that dropped a field and fell back to its default would fail.
  TarnelConfig c;
  c.reduce_method = "orthant_stratified";
  c.loss = "absolute_error";
  c.n_rounds = 7;
  c.d_geom_threshold = 3;
  c.pos_class_weight = 2.5;
  Model model(c);
  c.reduce_method = "changed";
  c.n_rounds = 1;
  // The copy is taken after c has changed and is then edited itself, so model.cfg is checked
  // against both ways of sharing. The last check shows that the copy came from model, not from c.
  Model copy = model;
  copy.cfg.loss = "changed";
  copy.cfg.d_geom_threshold = 0;
  EXPECT_EQ(model.cfg.reduce_method, "orthant_stratified");
  EXPECT_EQ(model.cfg.loss, "absolute_error");
  EXPECT_EQ(model.cfg.n_rounds, 7);
  EXPECT_EQ(model.cfg.d_geom_threshold, 3);
  EXPECT_EQ(model.cfg.pos_class_weight, 2.5);
  EXPECT_EQ(copy.cfg.reduce_method, "orthant_stratified");
}

TEST(TarnelConfig, EveryModelHoldsItsOwnRecord) {
  {
    SCOPED_TRACE("regressor");
    expect_own_record<tarnel::TarnelRegressor>();
  }
  {
    SCOPED_TRACE("classifier");
    expect_own_record<tarnel::TarnelClassifier>();
  }
  {
    SCOPED_TRACE("multiclass");
    expect_own_record<tarnel::TarnelMulticlassClassifier>();
  }
}

}  // namespace
