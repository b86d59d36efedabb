/*
 * Splits a node's row list at a threshold: left rows are packed at the front of the same list,
 * right rows go to a second one, both in their former order. NodeRouter::route makes one pass on
 * the calling thread, or hands a large node to route_chunked, which splits chunks in parallel and
 * then joins them in order. unroute merges the two sides back.
 */
#include "partitioning/tree_routing.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>

#include "partitioning/compute_pool.hpp"

namespace kolp {
namespace {

std::atomic<std::int64_t> g_parallel_route_rows{kDefaultParallelRouteRows};

}  // namespace

std::int64_t parallel_route_rows() { return g_parallel_route_rows.load(std::memory_order_relaxed); }

void set_parallel_route_rows(std::int64_t rows) {
  g_parallel_route_rows.store(rows > 0 ? rows : kDefaultParallelRouteRows, std::memory_order_relaxed);
}

namespace detail {

namespace {

// Every row is written to both sides and only its own side's cursor moves: a branch on the row's side
// would be mispredicted for about half the rows. Neither cursor passes the row being read.
template <bool MissingLeft>
std::size_t route_rows(int* rows, std::size_t begin, std::size_t end, const double* col, double threshold,
                       int* right) {
  std::size_t w = begin;
  std::size_t v = begin;
  for (std::size_t p = begin; p < end; ++p) {
    const int r = rows[p];
    const double x = col[r];
    // x != x holds only for NaN, which also fails x <= threshold, so without MissingLeft a missing
    // value goes right.
    const bool go_left = x <= threshold || (MissingLeft && x != x);
    rows[w] = r;
    right[v] = r;
    // With rows 4, 7, 9 and only 7 going right, rows starts with 4, 9, right with 7, and 2 is
    // returned.
    w += go_left;
    v += !go_left;
  }
  return w - begin;
}

}  // namespace

std::size_t route_range(int* rows, std::size_t begin, std::size_t end, const double* col, double threshold,
                        bool missing_left, int* right) {
  return missing_left ? route_rows<true>(rows, begin, end, col, threshold, right)
                      : route_rows<false>(rows, begin, end, col, threshold, right);
}

// chunk_rows must be at least 1, or the loop that cuts chunks never advances. Ten rows in chunks
// of 4 give 0-4, 4-8 and 8-10.
void route_chunked(std::vector<RouteJob>& jobs, std::size_t chunk_rows) {
  struct Chunk {
    std::size_t job;
    std::size_t begin;
    std::size_t end;
    std::size_t n_left;
  };
  std::vector<Chunk> chunks;
  std::vector<std::size_t> offsets(jobs.size());  // of each job's rows in the right sides' buffer
  std::size_t total = 0;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const std::size_t m = jobs[j].rows->size();
    offsets[j] = total;
    total += m;
    for (std::size_t b = 0; b < m; b += chunk_rows) chunks.push_back({j, b, std::min(m, b + chunk_rows), 0});
  }
  // Left uninitialised: every slot a chunk's right side reads back was written by that chunk.
  const std::unique_ptr<int[]> right_sides(new int[total]);
  // Each task writes only its own stretch of rows and right_sides and its own n_left, so tasks
  // need no lock.
  parallel_for(static_cast<int>(chunks.size()), [&](int i) {
    Chunk& c = chunks[static_cast<std::size_t>(i)];
    const RouteJob& job = jobs[c.job];
    c.n_left = route_range(job.rows->data(), c.begin, c.end, job.col, job.threshold, job.missing_left,
                           right_sides.get() + offsets[c.job]);
  });
  std::size_t i = 0;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    RouteJob& job = jobs[j];
    int* const rows = job.rows->data();
    const int* const right = right_sides.get() + offsets[j];
    const std::size_t first = i;
    std::size_t n_right = 0;
    for (; i < chunks.size() && chunks[i].job == j; ++i) n_right += chunks[i].end - chunks[i].begin - chunks[i].n_left;
    job.right->clear();
    job.right->reserve(n_right);
    std::size_t w = 0;
    for (std::size_t k = first; k < i; ++k) {
      const Chunk& c = chunks[k];
      // w never exceeds c.begin, so packing overwrites no left rows of a later chunk.
      std::copy(rows + c.begin, rows + c.begin + c.n_left, rows + w);
      // A chunk's right rows start at its own begin: chunk 4-8 with 3 left rows has one, at
      // right[4].
      job.right->insert(job.right->end(), right + c.begin, right + c.end - c.n_left);
      w += c.n_left;
    }
    job.n_left = w;
  }
}

NodeRouter::NodeRouter(const Eigen::MatrixXd& X)
    : X_(X),
      large_rows_(static_cast<std::size_t>(parallel_route_rows())),
      chunk_rows_(std::max<std::size_t>(1, large_rows_ / 4)) {}

std::size_t NodeRouter::route(std::vector<int>& rows, const SplitCandidate& c, std::vector<int>& right) const {
  if (rows.size() >= large_rows_ && compute_threads() > 1) {
    std::vector<RouteJob> job{RouteJob{&rows, &right, column(c), c.threshold, c.missing_left}};
    route_chunked(job, chunk_rows_);
    return job[0].n_left;
  }
  // Full size first, because left rows are written to right as well.
  right.resize(rows.size());
  const std::size_t w =
      route_range(rows.data(), 0, rows.size(), column(c), c.threshold, c.missing_left, right.data());
  right.resize(rows.size() - w);
  return w;
}

// Needs rows at its full size still, and both sides ascending for the merge.
void unroute(std::vector<int>& rows, std::size_t n_left, const std::vector<int>& right) {
  std::copy(right.begin(), right.end(), rows.begin() + static_cast<std::ptrdiff_t>(n_left));
  std::inplace_merge(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_left), rows.end());
}

}  // namespace detail
}  // namespace kolp
