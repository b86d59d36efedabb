#pragma once

#include <cstdint>

namespace tarnel {

// a, b  32-bit values; returns a + b modulo 2^32
std::int32_t wrapping_sum(std::int32_t a, std::int32_t b);
// returns the seed of output k of n_outputs in round r: random_state + k + n_outputs * r modulo 2^32
std::int32_t tree_seed(std::int32_t random_state, int r, int k = 0, int n_outputs = 1);

}  // namespace tarnel
