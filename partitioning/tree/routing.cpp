#include "partitioning/tree/routing.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/tuning.hpp"

namespace kolp {
namespace detail {
namespace {

// Rows ahead whose values a sparse node's route asks for before it reads them.
constexpr std::size_t kPrefetchRows = 64;
// Rows of the column per node row from which a node counts as sparse: its values then lie on lines
// of their own, and the route waits on memory unless it asks for them ahead. Over a shorter stretch
// of the column, which the caches still hold, only rows much further apart repay the asking, and
// over a short one none do.
constexpr std::size_t kSparseGap = 4;
constexpr std::size_t kSparseGapNear = 16;
constexpr std::size_t kNearSpan = std::size_t{1} << 17;
constexpr std::size_t kCachedSpan = std::size_t{1} << 14;
// Nodes from which a route writes its left side to a new list rather than over the node's own.
constexpr std::size_t kFreshLeftRows = 1024;

// Every row is written to both sides and only its own side's cursor moves: a branch on the row's side
// would be mispredicted for about half the rows. left may be in itself: its cursor never passes the
// row being read, nor the row asked for ahead.
template <bool MissingLeft, bool Ahead>
std::size_t route_rows(const int* in, std::size_t n, const double* col, double threshold, int* left, int* right) {
  std::size_t w = 0;
  std::size_t v = 0;
  for (std::size_t p = 0; p < n; ++p) {
    if (Ahead && p + kPrefetchRows < n) __builtin_prefetch(col + in[p + kPrefetchRows]);
    const int r = in[p];
    const double x = col[r];
    const bool go_left = x <= threshold || (MissingLeft && x != x);
    left[w] = r;
    right[v] = r;
    w += go_left;
    v += !go_left;
  }
  return w;
}

std::size_t route_to(const int* in, std::size_t n, const double* col, double threshold, bool missing_left, int* left,
                     int* right) {
  // A node's rows ascend, so their span tells how far apart they lie.
  const std::size_t span = n > kPrefetchRows && in[n - 1] > in[0] ? static_cast<std::size_t>(in[n - 1] - in[0]) : 0;
  const std::size_t gap = n > 0 ? span / n : 0;
  const bool sparse = span >= kCachedSpan && gap >= (span >= kNearSpan ? kSparseGap : kSparseGapNear);
  if (sparse)
    return missing_left ? route_rows<true, true>(in, n, col, threshold, left, right)
                        : route_rows<false, true>(in, n, col, threshold, left, right);
  return missing_left ? route_rows<true, false>(in, n, col, threshold, left, right)
                      : route_rows<false, false>(in, n, col, threshold, left, right);
}

}  // namespace

std::size_t route_range(int* rows, std::size_t begin, std::size_t end, const double* col, double threshold,
                        bool missing_left, int* right) {
  return route_to(rows + begin, end - begin, col, threshold, missing_left, rows + begin, right + begin);
}

void route_chunked(std::vector<RouteJob>& jobs, std::size_t chunk_rows) {
  struct Chunk {
    std::size_t job;
    std::size_t begin;
    std::size_t end;
    std::size_t n_left;
    std::size_t left_at;   // where its left rows go in the job's rows, and its right rows in right
    std::size_t right_at;
  };
  std::vector<Chunk> chunks;
  std::vector<std::size_t> offsets(jobs.size());  // of each job's rows in the side buffers
  std::size_t total = 0;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const std::size_t m = jobs[j].rows->size();
    offsets[j] = total;
    total += m;
    for (std::size_t b = 0; b < m; b += chunk_rows) chunks.push_back({j, b, std::min(m, b + chunk_rows), 0, 0, 0});
  }
  // Each chunk's sides go to buffers of their own, so that the sides can then be put in place by
  // all threads at once: no chunk's rows are overwritten before they are read. Left uninitialised:
  // every slot read back was written by its chunk.
  const std::unique_ptr<int[]> sides(new int[2 * total]);
  int* const left_sides = sides.get();
  int* const right_sides = sides.get() + total;
  parallel_for(static_cast<int>(chunks.size()), [&](int i) {
    Chunk& c = chunks[static_cast<std::size_t>(i)];
    const RouteJob& job = jobs[c.job];
    const std::size_t at = offsets[c.job] + c.begin;
    c.n_left = route_to(job.rows->data() + c.begin, c.end - c.begin, job.col, job.threshold, job.missing_left,
                        left_sides + at, right_sides + at);
  });
  std::size_t i = 0;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    std::size_t w = 0;
    std::size_t v = 0;
    for (; i < chunks.size() && chunks[i].job == j; ++i) {
      chunks[i].left_at = w;
      chunks[i].right_at = v;
      w += chunks[i].n_left;
      v += chunks[i].end - chunks[i].begin - chunks[i].n_left;
    }
    jobs[j].n_left = w;
    jobs[j].right->resize(v);
  }
  parallel_for(static_cast<int>(chunks.size()), [&](int k) {
    const Chunk& c = chunks[static_cast<std::size_t>(k)];
    const RouteJob& job = jobs[c.job];
    const std::size_t at = offsets[c.job] + c.begin;
    std::copy_n(left_sides + at, c.n_left, job.rows->data() + c.left_at);
    std::copy_n(right_sides + at, c.end - c.begin - c.n_left, job.right->data() + c.right_at);
  });
}

NodeRouter::NodeRouter(const Eigen::MatrixXd& X)
    : X_(X),
      large_rows_(static_cast<std::size_t>(parallel_route_rows())),
      chunk_rows_(std::max<std::size_t>(1, large_rows_ / 4)) {}

std::size_t NodeRouter::route(RowList& rows, const SplitCandidate& c, RowList& right) const {
  if (rows.size() >= large_rows_ && compute_threads() > 1) {
    std::vector<RouteJob> job{RouteJob{&rows, &right, column(c), c.threshold, c.missing_left}};
    route_chunked(job, chunk_rows_);
    return job[0].n_left;
  }
  // The sides are cleared first: a clear writes whole lines without reading them, where the pass,
  // a row at a time at two cursors, would wait for each new line it writes to.
  right.assign(rows.size(), 0);
  // Other threads have just read the node's rows to fill its histograms: writing the left side
  // over them would take every line back from their caches one at a time, which costs more than
  // the pass itself. A large node's left side goes to a list of this thread's own instead.
  RowList left;
  if (rows.size() >= kFreshLeftRows) left.assign(rows.size(), 0);
  const std::size_t w = route_to(rows.data(), rows.size(), column(c), c.threshold, c.missing_left,
                                 left.empty() ? rows.data() : left.data(), right.data());
  if (!left.empty()) rows.swap(left);
  right.resize(rows.size() - w);
  return w;
}

void unroute(RowList& rows, std::size_t n_left, const RowList& right) {
  std::copy(right.begin(), right.end(), rows.begin() + static_cast<std::ptrdiff_t>(n_left));
  std::inplace_merge(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n_left), rows.end());
}

}  // namespace detail
}  // namespace kolp
