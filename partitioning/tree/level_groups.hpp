#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kolp {
namespace detail {

// Features below which a group of a level's node costs more than it saves.
constexpr std::size_t kMinLevelGroupFeatures = 2;

// What a group of n features costs per row, in the column fill's passes, relative.
std::int64_t group_row_cost(std::size_t n);

// Groups of features each node of a level fills its histograms in, one task a group: rows[j] is
// what a pass of node j costs per feature (its rows, weighted by their spread), each count at most
// most and n_feat. The counts are those whose slowest of threads ends first when the groups are
// taken largest first.
std::vector<std::size_t> level_group_counts(const std::vector<std::int64_t>& rows, std::size_t n_feat,
                                            std::size_t threads, std::size_t most);

}  // namespace detail
}  // namespace kolp
