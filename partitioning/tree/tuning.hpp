#pragma once

#include <cstdint>

namespace kolp {

// Process-wide thresholds of the tree's work on the compute pool, and its vector fill. None changes
// a result: each decides only how the same additions are shared out. Tests set them to reach the
// pool with small data; a setter's 0 or less restores the default.

// A node whose rows x continuous features reach this fills its histograms over the compute pool,
// its features shared out between the threads in groups of at least 2; smaller nodes are quicker
// on one thread.
constexpr std::int64_t kDefaultParallelHistogramWork = 120000;
std::int64_t parallel_histogram_work();
// work  the new threshold; 0 or less restores the default (tests lower it to reach the pool)
void set_parallel_histogram_work(std::int64_t work);

// Whether histograms are filled with 256-bit vector adds where the processor has them (the
// default). Both fills give the same bits; tests turn this off to compare them.
bool vector_histograms();
void set_vector_histograms(bool on);

// A level of a tree whose splittable nodes reach this many rows x continuous features in all, two
// nodes or more, finds their splits at once on the compute pool, each node's features filled in
// groups of at least 2, as many as the node's share of the level's rows asks for.
constexpr std::int64_t kDefaultParallelLevelWork = 120000;
std::int64_t parallel_level_work();
// work  the new threshold; 0 or less restores the default (tests lower it to reach the pool)
void set_parallel_level_work(std::int64_t work);

// A node with this many rows or more sends them to its children in chunks of a quarter of it, on
// the compute pool.
constexpr std::int64_t kDefaultParallelRouteRows = 16384;
std::int64_t parallel_route_rows();
// rows  the new threshold; 0 or less restores the default (tests lower it to reach the pool)
void set_parallel_route_rows(std::int64_t rows);

}  // namespace kolp
