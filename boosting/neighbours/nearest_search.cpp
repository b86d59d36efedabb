#include "boosting/neighbours/nearest_search.hpp"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "partitioning/common/nan_order.hpp"
#include "partitioning/parallel/compute_pool.hpp"

namespace tarnel {

namespace detail {

// Per-thread buffers, kept between calls so that later steps touch no new pages.
struct SearchScratch {
  std::vector<double> table;       // one chunk's distances, block rows x chunk rows
  std::vector<Candidate> nearest;  // per query of the block: a heap of k_eff + 1 and one spare slot
  Eigen::MatrixXd Qb;
  // The screened chunks': per query its bound, the groups kept, and the products of the rows
  // after the last whole group.
  std::vector<double> bound;
  std::vector<int> kept;
  std::vector<int> n_kept;
  std::vector<double> rest;
  std::vector<float> far_line;  // per query, for the single-precision pass
};

namespace {

bool nearer(const Candidate& a, const Candidate& b) { return kolp::nan_last_less(a.dist, b.dist); }

// Row row of X (rows come in order) at dist past a query's heap h of heap rows and its spare slot
// h[heap], in the steps of the standard library's partial sort: the first heap rows fill the heap,
// and every later row nearer than the farthest replaces it through the spare slot.
inline void take_row(Candidate* h, Eigen::Index heap, Eigen::Index row, double dist) {
  if (row < heap) {
    h[row] = Candidate{dist, static_cast<int>(row)};
    if (row + 1 == heap) std::make_heap(h, h + heap, nearer);
    return;
  }
  if (!kolp::nan_last_less(dist, h[0].dist)) return;
  h[heap] = Candidate{dist, static_cast<int>(row)};
  std::pop_heap(h, h + heap + 1, nearer);
}

SearchScratch& search_scratch() {
  thread_local SearchScratch scratch;
  return scratch;
}

// The distances of 8 rows from their products, into dist; true when one is below top.
inline bool group_distances(const double* product, double q_norm, const double* r_norm, double top,
                            double* dist) {
#if defined(__SSE2__)
  // maxpd(0, v) is (0 > v ? 0 : v), which keeps NaN and -0 as DistanceBlocks::distance does.
  const __m128d qn = _mm_set1_pd(q_norm);
  const __m128d zero = _mm_setzero_pd();
  const __m128d t = _mm_set1_pd(top);
  __m128d below = zero;
  for (int u = 0; u < 8; u += 2) {
    const __m128d v = _mm_add_pd(_mm_add_pd(_mm_loadu_pd(product + u), qn), _mm_loadu_pd(r_norm + u));
    const __m128d d = _mm_max_pd(zero, v);
    _mm_storeu_pd(dist + u, d);
    below = _mm_or_pd(below, _mm_cmplt_pd(d, t));
  }
  return _mm_movemask_pd(below) != 0;
#else
  bool below = false;
  for (int u = 0; u < 8; ++u) {
    dist[u] = DistanceBlocks::distance(product[u], q_norm, r_norm[u]);
    below |= dist[u] < top;
  }
  return below;
#endif
}

// Queries per block of a search run in units: a unit of 8 queries and one chunk lasts tens of
// microseconds, so that a worker on it soon comes back to a call that wants it.
constexpr int kUnitBlockQueries = 8;

}  // namespace

#ifdef TARNEL_WIDE_PRODUCTS
// A wide chunk of rows past the block's heaps, each row taken as run() takes it. Once a heap is
// full, a row that is not nearer than its farthest at the chunk's start is not nearer than its
// farthest later either and is never taken, so the groups of 8 rows that hold none such are passed
// over without their distances being stored or read again.
// Queries q0 .. q0 + b - 1 of the block, rows r0 .. r0 + len - 1 of the chunk.
void NearestSearch::screened_chunk(SearchScratch& s, Candidate* heaps, Eigen::Index q0, Eigen::Index b,
                                   Eigen::Index r0, Eigen::Index len) const {
  const Eigen::Index N = X.rows();
  const Eigen::Index tail = len % 4;
  const Eigen::Index whole = (len - tail) / 8 * 8;
  constexpr Eigen::Index kRest = 8;
  s.bound.resize(static_cast<std::size_t>(b));
  s.n_kept.resize(static_cast<std::size_t>(b));
  if (s.kept.size() < static_cast<std::size_t>(b * (whole / 8)))
    s.kept.resize(static_cast<std::size_t>(b * (whole / 8)));
  if (s.rest.size() < static_cast<std::size_t>(b * kRest)) s.rest.resize(static_cast<std::size_t>(b * kRest));
  for (Eigen::Index i = 0; i < b; ++i) {
    const Candidate* const h = heaps + i * (heap + 1);
    s.bound[static_cast<std::size_t>(i)] = r0 >= heap ? h[0].dist : std::numeric_limits<double>::quiet_NaN();
  }
  Screen screen{blocks.q_norm.data() + q0, blocks.r_norms->data() + r0, s.bound.data(), s.table.data(),
                s.kept.data(), s.n_kept.data(), whole};
  if (blocks.screens) {
    s.far_line.resize(static_cast<std::size_t>(b));
    for (Eigen::Index i = 0; i < b; ++i) {
      const double qn = blocks.q_norm(q0 + i);
      const double bound = s.bound[static_cast<std::size_t>(i)];
      s.far_line[static_cast<std::size_t>(i)] =
          qn >= kRoughMinNorm && bound == bound ? static_cast<float>(((1.0 - kRoughSlack) * qn - bound) * 0.5)
                                                : std::numeric_limits<float>::quiet_NaN();
    }
    screen.rough_rows = blocks.screens->data();
    screen.rough_q = blocks.rough_q.data();
    screen.far_line = s.far_line.data();
  }
  screened_distances(blocks.Q.data(), blocks.Q.rows(), q0, b, X.data(), N,
                     blocks.panels ? blocks.panels->data() : nullptr, r0, whole, X.cols(), screen);
  if (len - tail > whole)
    wide_products(blocks.Q.data(), blocks.Q.rows(), q0, b, X.data(), N, r0 + whole, 4, X.cols(), s.rest.data(), kRest);
  if (tail > 0) DistanceBlocks::tail_products(X, s.Qb, r0, len, s.rest.data() + (len - tail - whole), kRest);

  const double* const rn = blocks.r_norms->data() + r0;
  for (Eigen::Index i = 0; i < b; ++i) {
    Candidate* const h = heaps + i * (heap + 1);
    const double* const dist = s.table.data() + i * whole;
    const int* const kept = s.kept.data() + i * (whole / 8);
    for (int g = 0; g < s.n_kept[static_cast<std::size_t>(i)]; ++g)
      for (Eigen::Index u = 0; u < 8; ++u) take_row(h, heap, r0 + kept[g] + u, dist[8 * g + u]);
    const double qn = blocks.q_norm(q0 + i);
    for (Eigen::Index j = whole; j < len; ++j)
      take_row(h, heap, r0 + j,
               DistanceBlocks::distance(s.rest[static_cast<std::size_t>(i * kRest + j - whole)], qn, rn[j]));
  }
}
#endif

void NearestSearch::run(int task) {
  const Eigen::Index blk = task;
  SearchScratch& s = search_scratch();
  const Eigen::Index b = blocks.block_size(blk);
  if (s.nearest.size() < static_cast<std::size_t>(b * (heap + 1)))
    s.nearest.resize(static_cast<std::size_t>(b * (heap + 1)));
  // The rows stream past each query's heap in row order (take_row), so that ties end in the
  // order the full sort over the candidates 0 .. N - 1 gives them.
  for (Eigen::Index c = 0; c < blocks.n_chunks; ++c) chunk(s, s.nearest.data(), blk, c);
  finish(s.nearest.data(), blk);
}

void NearestSearch::prepare_units() {
  unit_heaps.assign(static_cast<std::size_t>(blocks.Q.rows() * heap + blocks.Q.rows()), Candidate{0.0, 0});
  chunks_done.reset(new std::atomic<int>[static_cast<std::size_t>(blocks.n_blocks)]);
  for (Eigen::Index b = 0; b < blocks.n_blocks; ++b)
    chunks_done[static_cast<std::size_t>(b)].store(0, std::memory_order_relaxed);
}

void NearestSearch::run_unit(int unit) {
  if (!chunks_done) throw std::logic_error("NearestSearch: a unit before prepare_units");
  const Eigen::Index blk = unit % blocks.n_blocks;
  const int c = unit / static_cast<int>(blocks.n_blocks);
  std::atomic<int>& done = chunks_done[static_cast<std::size_t>(blk)];
  // The block's unit before has been taken: it has run, or runs on another thread for about as long
  // as this one takes.
  for (int spins = 0;; ++spins) {
    const int d = done.load(std::memory_order_acquire);
    if (d == c) break;
    if (d < 0 || stopped.load(std::memory_order_relaxed)) return;
    if (spins < 256) {
#if defined(__SSE2__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
  Candidate* const heaps = unit_heaps.data() + blocks.block_first(blk) * (heap + 1);
  try {
    chunk(search_scratch(), heaps, blk, c);
    if (c + 1 == blocks.n_chunks) finish(heaps, blk);
  } catch (...) {
    done.store(-1, std::memory_order_release);
    throw;
  }
  done.store(c + 1, std::memory_order_release);
}

void NearestSearch::chunk(SearchScratch& s, Candidate* heaps, Eigen::Index blk, Eigen::Index c) const {
  const Eigen::Index N = X.rows();
  const Eigen::Index q0 = blocks.block_first(blk);
  const Eigen::Index b = blocks.block_size(blk);
  const Eigen::Index r0 = blocks.chunk_first(c);
  const Eigen::Index len = blocks.chunk_size(c, N);
  if (s.table.size() < static_cast<std::size_t>(b * len)) s.table.resize(static_cast<std::size_t>(b * len));
#ifdef TARNEL_WIDE_PRODUCTS
  if (blocks.wide(X, blk, c)) {
    if (len % 4 != 0) s.Qb = blocks.Q.middleRows(q0, b);
    screened_chunk(s, heaps, q0, b, r0, len);
    return;
  }
#endif
  s.Qb = blocks.Q.middleRows(q0, b);
  blocks.products(X, blk, c, s.Qb, s.table.data(), len);
  const double* const rn = blocks.r_norms->data() + r0;
  for (Eigen::Index i = 0; i < b; ++i) {
    const double* pq = s.table.data() + i * len;
    const double qn = blocks.q_norm(q0 + i);
    Candidate* const h = heaps + i * (heap + 1);
    const auto offer = [&](Eigen::Index j, double dist) { take_row(h, heap, r0 + j, dist); };
    Eigen::Index j = 0;
    for (; j < len && r0 + j < heap; ++j) offer(j, DistanceBlocks::distance(pq[j], qn, rn[j]));
    // Most rows are farther than the heap's farthest: a group of them is passed over after one
    // test of all, and a group with a nearer row is offered row by row as before. Once the
    // farthest is NaN every number is nearer, and every row is offered.
    constexpr Eigen::Index kGroup = 8;
    for (; j + kGroup <= len; j += kGroup) {
      double dist[kGroup];
      const double top = h[0].dist;
      if (!group_distances(pq + j, qn, rn + j, top, dist) && !std::isnan(top)) continue;
      for (Eigen::Index u = 0; u < kGroup; ++u) offer(j + u, dist[u]);
    }
    for (; j < len; ++j) offer(j, DistanceBlocks::distance(pq[j], qn, rn[j]));
  }
}

void NearestSearch::finish(Candidate* heaps, Eigen::Index blk) {
  const Eigen::Index q0 = blocks.block_first(blk);
  const Eigen::Index b = blocks.block_size(blk);
  for (Eigen::Index i = 0; i < b; ++i) {
    Candidate* const h = heaps + i * (heap + 1);
    std::sort_heap(h, h + heap, nearer);
    int* const rows = out.data() + (q0 + i) * heap;
    for (Eigen::Index j = 0; j < heap; ++j) rows[j] = h[j].row;
  }
}

NearestSearch make_search(const Eigen::MatrixXd& X, const std::vector<int>& queries, int k_eff, RowAids aids,
                          bool units) {
  const int n = static_cast<int>(X.rows());
  const int block = noise_block_queries(n);
  return NearestSearch(X, queries, k_eff, units && block > 0 ? kUnitBlockQueries : block,
                       noise_chunk_rows(n, static_cast<int>(X.cols())), std::move(aids));
}

std::vector<int> nearest_rows(const Eigen::MatrixXd& X, const std::vector<int>& queries, int k_eff,
                              int block_queries, int chunk_rows) {
  NearestSearch search(X, queries, k_eff, block_queries, chunk_rows);
  kolp::parallel_for(search.n_tasks(), [&](int task) { search.run(task); });
  return std::move(search.out);
}

}  // namespace detail

}  // namespace tarnel
