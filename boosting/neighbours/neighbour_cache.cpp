/*
 * Keeps, for one matrix of rows, a flat table with heap nearest rows per row and a flag telling
 * which rows are filled in. hold_rows sizes the table, and store_nearest then copies search
 * results into it, so hold_rows has to come first.
 */
#include "boosting/neighbours/neighbour_cache.hpp"

#include <algorithm>
#include <cstddef>

#include "boosting/neighbours/search_ahead.hpp"

namespace tarnel {

// Defined here, where Ahead is a complete type, as the unique_ptr member needs to destroy it.
NeighbourCache::NeighbourCache() = default;
NeighbourCache::~NeighbourCache() = default;

void NeighbourCache::clear() {
  ahead.reset();
  rows_data = nullptr;
  n_rows = -1;
  n_cols = -1;
  heap = 0;
  std::vector<int>().swap(nearest);
  std::vector<char>().swap(known);
  row_norms.reset();
  row_panels.reset();
  row_screens.reset();
  row_packed.reset();
  norms_data = nullptr;
  norms_rows = -1;
  norms_cols = -1;
}

namespace detail {

bool cache_holds(const NeighbourCache& cache, const Eigen::MatrixXd& X, int heap) {
  return cache.rows_data == X.data() && cache.n_rows == X.rows() && cache.n_cols == X.cols() && cache.heap == heap;
}

void hold_rows(NeighbourCache& cache, const Eigen::MatrixXd& X, int heap) {
  if (cache_holds(cache, X, heap)) return;
  // This also drops a search ahead, so one still wanted must be moved out first.
  cache.clear();
  cache.rows_data = X.data();
  cache.n_rows = X.rows();
  cache.n_cols = X.cols();
  cache.heap = heap;
  cache.nearest.assign(static_cast<std::size_t>(X.rows()) * static_cast<std::size_t>(heap), -1);
  cache.known.assign(static_cast<std::size_t>(X.rows()), 0);
}

void store_nearest(NeighbourCache& cache, const std::vector<int>& queries, const std::vector<int>& found) {
  const std::size_t heap = static_cast<std::size_t>(cache.heap);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const std::size_t row = static_cast<std::size_t>(queries[q]);
    // With heap 4, query 2 asking for row 7 copies found[8..11] to nearest[28..31].
    std::copy_n(found.begin() + static_cast<std::ptrdiff_t>(q * heap), heap,
                cache.nearest.begin() + static_cast<std::ptrdiff_t>(row * heap));
    cache.known[row] = 1;
  }
}

}  // namespace detail

}  // namespace tarnel
