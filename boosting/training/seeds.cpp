/*
 * Derives seeds in unsigned arithmetic, where overflow wraps; in signed arithmetic it would be
 * undefined.
 */
#include "boosting/training/seeds.hpp"

namespace tarnel {

std::int32_t wrapping_sum(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// With 3 outputs, round 0 adds 0 to 2 and round 1 adds 3 to 5.
std::int32_t tree_seed(std::int32_t random_state, int r, int k, int n_outputs) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(random_state) + static_cast<std::uint32_t>(k) +
                                   static_cast<std::uint32_t>(n_outputs) * static_cast<std::uint32_t>(r));
}

}  // namespace tarnel
