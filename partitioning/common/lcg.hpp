#pragma once

#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace kolp {

// The 64-bit linear congruential generator behind the reproducible shuffles
// and draws; its sequences are part of the results, so never change them.
constexpr std::uint64_t kLcgMultiplier = 6364136223846793005ULL;
constexpr std::uint64_t kLcgIncrement = 1442695040888963407ULL;

// state  advanced once (modulo 2^64); returns the draw, its top 31 bits.
inline std::uint64_t lcg_next(std::uint64_t& state) {
  state = state * kLcgMultiplier + kLcgIncrement;
  return state >> 33;
}

// 0 .. n-1 after steps swaps (steps <= n): step i swaps entry i with entry
// i + draw mod (n - i), so the first steps entries are the sample.
inline std::vector<int> lcg_partial_shuffle(int n, int steps, std::uint64_t state) {
  std::vector<int> L(static_cast<std::size_t>(n));
  std::iota(L.begin(), L.end(), 0);
  for (int i = 0; i < steps; ++i) {
    const std::uint64_t r = lcg_next(state) % static_cast<std::uint64_t>(n - i);
    std::swap(L[static_cast<std::size_t>(i)], L[static_cast<std::size_t>(i) + r]);
  }
  return L;
}

}  // namespace kolp
