/*
 * Checks which rows a fit trains on when sample_block_n splits the data into blocks.
 * shuffle_block_order turns a seed into an order of row numbers, load_block copies one run of that
 * order, and fit_boosting moves to the next run at a refit and reshuffles once the runs are used
 * up. The orders pinned for seeds 42 and 43 return in the last test as epochs 0 and 1, so a change
 * to the shuffle breaks both tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/kolp.hpp"
#include "tests/cpp/boosting/boosting_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using boosting_test_support::random_rows;
using tarnel::TarnelBase;
using tarnel::TarnelConfig;
using tarnel::TarnelRegressor;
using test_support::smooth_target;

TEST(BlockOrder, LcgShuffleFromTheSeed) {
  const std::vector<std::pair<std::int64_t, std::vector<int>>> cases = {
      {42, {6, 8, 9, 3, 1, 2, 4, 5, 7, 0}},
      {43, {5, 0, 3, 7, 4, 1, 8, 6, 2, 9}},
      {-1, {3, 2, 4, 5, 9, 0, 1, 8, 7, 6}},
  };
  for (const auto& [seed, expected] : cases) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<int> order = {9, 9, 9};  // reset before the shuffle
    TarnelBase::shuffle_block_order(order, 10, seed);
    EXPECT_EQ(order, expected);
  }
  std::vector<int> one;
  TarnelBase::shuffle_block_order(one, 1, 42);
  EXPECT_EQ(one, std::vector<int>{0});
}

TEST(BlockOrder, LoadBlockTakesRowsOfTheOrder) {
  const Eigen::MatrixXd X = random_rows(10, 2, 1);
  const Eigen::VectorXd y = Eigen::VectorXd::LinSpaced(10, 0.0, 9.0);
  std::vector<int> order;
  TarnelBase::shuffle_block_order(order, 10, 42);
  Eigen::MatrixXd Xb;
  Eigen::VectorXd yb;
  // Block 2 of size 3 starts at position 2 * 3 = 6, which for seed 42 holds rows 4, 5 and 7; y
  // counts up from 0, so yb must be 4, 5, 7.
  TarnelBase::load_block(X, y, order, 2, 3, Xb, yb);
  ASSERT_EQ(Xb.rows(), 3);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(Xb.row(r), X.row(order[6 + r]));
    EXPECT_EQ(yb(r), y(order[6 + r]));
  }
  // Block 3 would need positions 9 to 11 of an order with ten entries, and is refused rather than
  // cut short.
  EXPECT_THROW(TarnelBase::load_block(X, y, order, 3, 3, Xb, yb), std::invalid_argument);
}

// n = 10, blocks of 3, a block change every round: the last partitioner holds the final block.
TEST(BlockMode, BlocksAndReshuffles) {
  const Eigen::MatrixXd X = random_rows(10, 2, 3);
  const Eigen::VectorXd y = smooth_target(X);
  const std::vector<int> epoch0 = {6, 8, 9, 3, 1, 2, 4, 5, 7, 0};
  const std::vector<int> epoch1 = {5, 0, 3, 7, 4, 1, 8, 6, 2, 9};
  struct Case {
    int n_rounds;
    int refit_interval;
    bool leave_last_block_out;
    std::vector<int> final_rows;
  };
  // With interval 1 a refit falls in every round after round 0, and 10 / 3 gives three blocks, or
  // two with the last left out. Four rounds over two blocks: round 1 takes block 1, round 2
  // reshuffles and takes block 0, round 3 takes block 1, positions 3 to 5 of epoch 1.
  const std::vector<Case> cases = {
      {3, 1, false, {epoch0[6], epoch0[7], epoch0[8]}},  // third block; row order(9) waits
      {4, 1, false, {epoch1[0], epoch1[1], epoch1[2]}},  // reshuffled in round 3
      {3, 1, true, {epoch1[0], epoch1[1], epoch1[2]}},   // two blocks: reshuffled in round 2
      {4, 1, true, {epoch1[3], epoch1[4], epoch1[5]}},
      {4, 0, false, {epoch0[0], epoch0[1], epoch0[2]}},  // no refit: the first block throughout
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_rounds) + " rounds, interval " + std::to_string(c.refit_interval) +
                 (c.leave_last_block_out ? ", last block out" : ""));
    TarnelConfig cfg;
    cfg.n_rounds = c.n_rounds;
    cfg.refit_interval = c.refit_interval;
    cfg.sample_block_n = 3;
    cfg.leave_last_block_out = c.leave_last_block_out;
    cfg.auto_expand = false;
    cfg.min_samples_leaf = 1;
    TarnelRegressor model(cfg);
    model.fit_boosting(X, y);
    const Eigen::MatrixXd block = X(c.final_rows, Eigen::all);
    ASSERT_TRUE(model.geometry);
    EXPECT_EQ(model.geometry->X_orig, block);
    EXPECT_EQ(model.X_binned, model.binner.transform(block));
    EXPECT_EQ(model.n_train(), 10);
    EXPECT_EQ(model.train_predictions, model.predict_raw(X));
  }
}

}  // namespace
