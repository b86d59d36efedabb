#pragma once

#include <cstdint>

namespace kolp {

// How a partition tree chooses the bin boundaries it scores. Any value other
// than Random searches exhaustively.
enum class SplitStrategy : std::int32_t { Exhaustive = 0, Random = 1 };

// Leaf limits a tree takes: 0 .. kLeafLimitBound - 1.
inline constexpr std::int64_t kLeafLimitBound = std::int64_t{1} << 30;

// What a tree is grown with.
struct TreeParams {
  std::int64_t leaf_limit;       // most leaves, 0 .. 2^30 - 1
  int min_samples_leaf;          // fewest rows per leaf; below 1 acts as 1
  int max_depth;
  int n_bins;                    // bins of the threshold table when the tree makes its own
  SplitStrategy split_strategy;
  int random_state;
};

}  // namespace kolp
