#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "boosting/tarnel_config.hpp"

namespace tarnel {

// The blocks of one fit: in block mode (0 < sample_block_n < n) rows are taken block by block from a
// shuffled order, otherwise the one block is all n rows.
struct BlockSchedule {
  bool block_mode = false;        // 0 < sample_block_n < n
  int n = 0;                      // rows of the fit's X
  int bs = 0;                     // rows per block: sample_block_n in block mode, else n
  int n_blocks = 1;               // blocks per epoch (block mode)
  int i = 0;                      // current block
  std::int64_t epoch = 0;         // reshuffles so far
  std::int32_t random_state = 0;  // seed of epoch 0; epoch e is shuffled with random_state + e
  std::vector<int> order;         // block mode: n row numbers in this epoch's order

  // cfg  the fit's configuration, n  rows of X; in block mode order is shuffled for epoch 0
  BlockSchedule(const TarnelConfig& cfg, int n);
  // moves to the next block, reshuffling order for a new epoch after the last block
  void advance();
};

// order  reset to 0 .. n - 1 and shuffled by the block-order generator from seed
void shuffle_block_order(std::vector<int>& order, int n, std::int64_t seed);

// X  n x c rows; Xb becomes the bs x c rows order(i * bs + r), or stays and std::invalid_argument is thrown
void load_block_rows(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<int>& order, int i, int bs,
                     Eigen::MatrixXd& Xb);

}  // namespace tarnel
