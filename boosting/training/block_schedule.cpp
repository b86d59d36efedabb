/*
 * Decides which rows each block of a fit holds and copies them out. The schedule walks through
 * consecutive slices of a shuffled order and reshuffles it after the last one. load_block_rows
 * cuts the slice for a block number, so X and the targets stay aligned when both are loaded with
 * the same order and number.
 */
#include "boosting/training/block_schedule.hpp"

#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "partitioning/common/lcg.hpp"

namespace tarnel {

BlockSchedule::BlockSchedule(const TarnelConfig& cfg, int n)
    : block_mode(cfg.sample_block_n > 0 && cfg.sample_block_n < n),
      n(n),
      bs(block_mode ? cfg.sample_block_n : n),
      random_state(cfg.random_state) {
  if (!block_mode) return;
  // The division drops a remainder: 10 rows in blocks of 3 make 3 blocks, and one row sits out the
  // epoch. Blocks of 6 with one left out would make 0, which the next line raises to 1.
  n_blocks = n / bs - (cfg.leave_last_block_out ? 1 : 0);
  if (n_blocks < 2) n_blocks = 1;
  shuffle_block_order(order, n, random_state);
}

void BlockSchedule::advance() {
  if (++i < n_blocks) return;
  i = 0;
  ++epoch;
  // Widened before the addition, so a random_state near the int limit cannot overflow.
  shuffle_block_order(order, n, static_cast<std::int64_t>(random_state) + epoch);
}

void shuffle_block_order(std::vector<int>& order, int n, std::int64_t seed) {
  order.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  // Starting from the identity makes the order depend on n and seed alone, not on the previous
  // epoch.
  std::iota(order.begin(), order.end(), 0);
  std::uint64_t state = static_cast<std::uint64_t>(seed) * kolp::kLcgMultiplier + kolp::kLcgIncrement;
  for (int j = 0; j + 1 < n; ++j) {
    std::uint64_t u = kolp::lcg_next(state);
    const std::uint64_t m = static_cast<std::uint64_t>(n - j);
    // Keeps j + u inside the order: for n = 5 and j = 3, m is 2 and the swap reaches position 3 or
    // 4.
    if (u >= m) u %= m;
    std::swap(order[static_cast<std::size_t>(j)], order[static_cast<std::size_t>(j) + u]);
  }
}

void load_block_rows(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<int>& order, int i, int bs,
                     Eigen::MatrixXd& Xb) {
  const std::int64_t first = static_cast<std::int64_t>(i) * bs;
  if (i < 0 || bs < 0 || first + bs > static_cast<std::int64_t>(order.size())) {
    throw std::invalid_argument("load_block: block " + std::to_string(i) + " of " + std::to_string(bs) +
                                " rows is outside an order of " + std::to_string(order.size()) + " rows");
  }
  // All row numbers are checked before Xb is assigned, so a bad one leaves Xb as it was.
  for (int r = 0; r < bs; ++r) {
    const int s = order[static_cast<std::size_t>(first + r)];
    if (s < 0 || s >= X.rows()) {
      throw std::invalid_argument("load_block: order names row " + std::to_string(s) + " of " +
                                  std::to_string(X.rows()));
    }
  }
  Xb = X(Eigen::Map<const Eigen::VectorXi>(order.data() + first, bs), Eigen::all);
}

}  // namespace tarnel
