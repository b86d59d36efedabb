/*
 * Keeps four process-wide settings in file-local atomics, each reached through its own getter and
 * setter, so one thread may change a setting while others read it. The numeric setters swap 0 or
 * less for the default, so a stored threshold is at least 1. Nothing orders one setting against
 * another.
 */
#include "partitioning/tree/tuning.hpp"

#include <atomic>

namespace kolp {
namespace {

// Relaxed: no other memory is ordered by them.
std::atomic<std::int64_t> g_parallel_histogram_work{kDefaultParallelHistogramWork};
std::atomic<bool> g_vector_histograms{true};
std::atomic<std::int64_t> g_parallel_level_work{kDefaultParallelLevelWork};
std::atomic<std::int64_t> g_parallel_route_rows{kDefaultParallelRouteRows};

}  // namespace

std::int64_t parallel_histogram_work() { return g_parallel_histogram_work.load(std::memory_order_relaxed); }

void set_parallel_histogram_work(std::int64_t work) {
  // Only positive values are kept as given: 1 stores 1, while 0 and -5 both store 120000.
  g_parallel_histogram_work.store(work > 0 ? work : kDefaultParallelHistogramWork, std::memory_order_relaxed);
}

bool vector_histograms() { return g_vector_histograms.load(std::memory_order_relaxed); }

void set_vector_histograms(bool on) { g_vector_histograms.store(on, std::memory_order_relaxed); }

std::int64_t parallel_level_work() { return g_parallel_level_work.load(std::memory_order_relaxed); }

void set_parallel_level_work(std::int64_t work) {
  g_parallel_level_work.store(work > 0 ? work : kDefaultParallelLevelWork, std::memory_order_relaxed);
}

std::int64_t parallel_route_rows() { return g_parallel_route_rows.load(std::memory_order_relaxed); }

void set_parallel_route_rows(std::int64_t rows) {
  g_parallel_route_rows.store(rows > 0 ? rows : kDefaultParallelRouteRows, std::memory_order_relaxed);
}

}  // namespace kolp
