#include "boosting/neighbours/noise_estimate.hpp"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__FMA__)
#include <immintrin.h>
#define TARNEL_WIDE_PRODUCTS 1
#endif
#include <atomic>
#include <climits>
#include <memory>
#include <thread>
#include <limits>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/common/nan_order.hpp"

namespace tarnel {

namespace {

template <typename Table>
void fill_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, Table& out) {
  if (Q.cols() != R.cols()) {
    throw std::invalid_argument("squared_distance_table: queries have " + std::to_string(Q.cols()) +
                                " columns, references " + std::to_string(R.cols()));
  }
  const Eigen::VectorXd q_norm = Q.rowwise().squaredNorm();
  const Eigen::VectorXd r_norm = R.rowwise().squaredNorm();
  out.resize(Q.rows(), R.rows());
  out.noalias() = -2.0 * (Q * R.transpose());
  // One pass: (-2ab + |a|^2) + |b|^2, then cancellation's tiny negatives for (nearly) coinciding
  // rows set to 0; NaN stays NaN.
  out = ((out.colwise() + q_norm).rowwise() + r_norm.transpose()).unaryExpr([](double v) {
    return v < 0.0 ? 0.0 : v;
  });
}

// Bit width of d >= 1: 1 for 1, 2 for 2 and 3, ...
int bit_width(std::uint32_t d) {
  int w = 0;
  while (d != 0) {
    ++w;
    d >>= 1;
  }
  return w;
}

// Uniform draw in [0, d] by masking to d's bit width and rejecting values above d.
std::uint32_t draw_upto(std::mt19937& gen, std::uint32_t d) {
  const int w = bit_width(d);
  const std::uint32_t mask = w >= 32 ? 0xFFFFFFFFu : ((std::uint32_t{1} << w) - 1u);
  std::uint32_t v = static_cast<std::uint32_t>(gen()) & mask;
  while (v > d) v = static_cast<std::uint32_t>(gen()) & mask;
  return v;
}


// A candidate neighbour: its distance travels with it, since the chunk it came from is gone.
struct Candidate {
  double dist;
  int row;
};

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

// Per-thread buffers, kept between calls so that later steps touch no new pages.
struct SmoothingScratch {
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

SmoothingScratch& smoothing_scratch() {
  thread_local SmoothingScratch scratch;
  return scratch;
}

// The product kernel sums each q.r in column order, one rounded multiply and one rounded add per
// column, then scales by -2, for every row of a chunk but the last (rows % 4) of X, which take
// another path through it. The same sums over 256-bit lanes, with no packing of X, give those
// products bit for bit in less time. Products deeper than the kernel keeps whole in its first
// cache level are cut into partial sums there, so they stay with the kernel.
constexpr Eigen::Index kMaxWideDepth = 248;

#ifdef TARNEL_WIDE_PRODUCTS
bool wide_products_available() {
  static const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has_avx2;
}

constexpr Eigen::Index kPrefetchRows = 32;

// q.r of 4 queries (q, column-major with m rows) and 8 rows (x, column-major with N rows), each
// summed in column order with one rounded multiply and one rounded add per column: a[u][0] holds
// query u's sums for rows 0 .. 3, a[u][1] for rows 4 .. 7.
struct Sums4x8 {
  __m256d a[4][2];
};

// x_step  doubles from one column of the 8 rows to the next: N in X, 8 in its panels
__attribute__((target("avx2"), always_inline)) inline Sums4x8 sums_4x8(const double* x, Eigen::Index x_step,
                                                                       const double* q, Eigen::Index m,
                                                                       Eigen::Index d) {
  __m256d a00 = _mm256_setzero_pd(), a01 = _mm256_setzero_pd(), a10 = _mm256_setzero_pd(),
          a11 = _mm256_setzero_pd(), a20 = _mm256_setzero_pd(), a21 = _mm256_setzero_pd(),
          a30 = _mm256_setzero_pd(), a31 = _mm256_setzero_pd();
  for (Eigen::Index k = 0; k < d; ++k) {
    const double* const xk = x + k * x_step;
    const double* const qk = q + k * m;
    const __m256d r_lo = _mm256_loadu_pd(xk);
    const __m256d r_hi = _mm256_loadu_pd(xk + 4);
    const __m256d w0 = _mm256_broadcast_sd(qk);
    const __m256d w1 = _mm256_broadcast_sd(qk + 1);
    const __m256d w2 = _mm256_broadcast_sd(qk + 2);
    const __m256d w3 = _mm256_broadcast_sd(qk + 3);
    a00 = _mm256_add_pd(a00, _mm256_mul_pd(r_lo, w0));
    a01 = _mm256_add_pd(a01, _mm256_mul_pd(r_hi, w0));
    a10 = _mm256_add_pd(a10, _mm256_mul_pd(r_lo, w1));
    a11 = _mm256_add_pd(a11, _mm256_mul_pd(r_hi, w1));
    a20 = _mm256_add_pd(a20, _mm256_mul_pd(r_lo, w2));
    a21 = _mm256_add_pd(a21, _mm256_mul_pd(r_hi, w2));
    a30 = _mm256_add_pd(a30, _mm256_mul_pd(r_lo, w3));
    a31 = _mm256_add_pd(a31, _mm256_mul_pd(r_hi, w3));
  }
  return Sums4x8{{{a00, a01}, {a10, a11}, {a20, a21}, {a30, a31}}};
}

// The same sums for one query and 8 rows: lo for rows 0 .. 3, hi for 4 .. 7.
__attribute__((target("avx2"), always_inline)) inline void sums_1x8(const double* x, Eigen::Index x_step,
                                                                    const double* q, Eigen::Index m,
                                                                    Eigen::Index d, __m256d& lo, __m256d& hi) {
  lo = _mm256_setzero_pd();
  hi = _mm256_setzero_pd();
  for (Eigen::Index k = 0; k < d; ++k) {
    const double* const xk = x + k * x_step;
    const __m256d w = _mm256_broadcast_sd(q + k * m);
    lo = _mm256_add_pd(lo, _mm256_mul_pd(_mm256_loadu_pd(xk), w));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(_mm256_loadu_pd(xk + 4), w));
  }
}

// Each column of X is a stream of its own, more than the hardware follows: the lines of the rows a
// few steps past the group of 8 at j (of n rows from x0) are asked for ahead.
inline void prefetch_ahead(const double* x0, Eigen::Index N, Eigen::Index j, Eigen::Index n, Eigen::Index d) {
  if (j + 8 + kPrefetchRows > n) return;
  for (Eigen::Index k = 0; k < d; ++k)
    _mm_prefetch(reinterpret_cast<const char*>(x0 + k * N + j + kPrefetchRows), _MM_HINT_T0);
}

// -2 q.r for queries qa .. qa + b - 1 of Q (column-major, m rows) and rows r0 .. r0 + n - 1 of X
// (column-major, N rows), n a multiple of 4, into out row by row with stride ld.
__attribute__((target("avx2"))) void wide_products(const double* Q, Eigen::Index m, Eigen::Index qa, Eigen::Index b,
                                                   const double* X, Eigen::Index N, Eigen::Index r0, Eigen::Index n,
                                                   Eigen::Index d, double* out, Eigen::Index ld) {
  const __m256d minus2 = _mm256_set1_pd(-2.0);
  const double* const q0 = Q + qa;
  const double* const x0 = X + r0;
  Eigen::Index j = 0;
  for (; j + 8 <= n; j += 8) {
    prefetch_ahead(x0, N, j, n, d);
    Eigen::Index i = 0;
    for (; i + 4 <= b; i += 4) {
      const Sums4x8 t = sums_4x8(x0 + j, N, q0 + i, m, d);
      for (int u = 0; u < 4; ++u) {
        double* const o = out + (i + u) * ld + j;
        _mm256_storeu_pd(o, _mm256_mul_pd(minus2, t.a[u][0]));
        _mm256_storeu_pd(o + 4, _mm256_mul_pd(minus2, t.a[u][1]));
      }
    }
    for (; i < b; ++i) {
      __m256d lo, hi;
      sums_1x8(x0 + j, N, q0 + i, m, d, lo, hi);
      _mm256_storeu_pd(out + i * ld + j, _mm256_mul_pd(minus2, lo));
      _mm256_storeu_pd(out + i * ld + j + 4, _mm256_mul_pd(minus2, hi));
    }
  }
  for (; j < n; j += 4) {
    for (Eigen::Index i = 0; i < b; ++i) {
      __m256d acc = _mm256_setzero_pd();
      for (Eigen::Index k = 0; k < d; ++k)
        acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(x0 + k * N + j), _mm256_broadcast_sd(q0 + k * m + i)));
      _mm256_storeu_pd(out + i * ld + j, _mm256_mul_pd(minus2, acc));
    }
  }
}

// Where screened distances go, and what they are screened against.
struct Screen {
  const double* q_norm;  // of the block's queries
  const double* r_norm;  // of the rows, from the first row of the call
  const double* bound;   // per query of the block
  double* dist;          // per query n slots, the kept groups packed from the start
  int* kept;             // per query n / 8 slots: the first row of each kept group
  int* n_kept;           // per query
  Eigen::Index n;
  // Optional, for the single-precision pass (rough_far): the rows as row_screens lays them out,
  // the queries in single precision (column-major, m rows) and per query of the block its far line.
  const float* rough_rows = nullptr;
  const float* rough_q = nullptr;
  const float* far_line = nullptr;
};

// Single precision rules rows out before double precision measures them. A group of 8 rows is
// passed over for a query where, with s its single-precision q.r and r its row's norm,
// s - (1 - kRoughSlack) r / 2 <= ((1 - kRoughSlack) q - bound) / 2 for all 8: then the distance
// in double precision is at least the bound, which is what the screen itself passes over. For
// rows of at most 2^32 in size and queries of norm at least 2^-60, the rounding of the single
// sums and of the test stays below (d + 12) 2^-24 (q + r), far inside the slack; other queries and
// rows are never passed over this way.
constexpr double kRoughSlack = 1.0 / 4096;
constexpr double kRoughMaxValue = 4294967296.0;  // 2^32
constexpr double kRoughMinNorm = 8.673617379884035e-19;  // 2^-60

// 1 where a query with these single-precision sums is ruled out for all 8 rows. Ordered: a NaN
// line (a query not to be ruled out) rules out nothing.
__attribute__((target("avx2"), always_inline)) inline unsigned far_lanes(__m256 sums, __m256 half_norm, float line) {
  return _mm256_movemask_ps(_mm256_cmp_ps(_mm256_sub_ps(sums, half_norm), _mm256_set1_ps(line), _CMP_LE_OQ)) == 0xFF;
}

// The far tests of Q queries (Q = 4 or 8) for a panel of 8 rows (x, single precision, column after
// column, then the halved norms): bit u set where query u is ruled out for all 8.
template <int Q>
__attribute__((target("avx2"), always_inline)) inline unsigned rough_far(const float* x, const float* q,
                                                                        Eigen::Index m, Eigen::Index d,
                                                                        const float* line) {
  __m256 a[Q];
  for (int u = 0; u < Q; ++u) a[u] = _mm256_setzero_ps();
  for (Eigen::Index k = 0; k < d; ++k) {
    const __m256 r = _mm256_loadu_ps(x + 8 * k);
    const float* const qk = q + k * m;
    for (int u = 0; u < Q; ++u) a[u] = _mm256_add_ps(a[u], _mm256_mul_ps(r, _mm256_broadcast_ss(qk + u)));
  }
  const __m256 half_norm = _mm256_loadu_ps(x + 8 * d);
  unsigned far = 0;
  for (int u = 0; u < Q; ++u) far |= far_lanes(a[u], half_norm, line[u]) << u;
  return far;
}

// One query's distances to 8 rows from their sums lo and hi (as wide_products sums them), kept
// where one of the 8 may be nearer than the query's bound: a bound of NaN keeps every group.
__attribute__((target("avx2"))) inline void screen_group(const Screen& s, Eigen::Index q, Eigen::Index j, __m256d lo,
                                                         __m256d hi, __m256d rn_lo, __m256d rn_hi) {
  const __m256d minus2 = _mm256_set1_pd(-2.0);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d qn = _mm256_set1_pd(s.q_norm[q]);
  // maxpd(0, v) is (0 > v ? 0 : v), which keeps NaN and -0 as distance() does.
  const __m256d d_lo = _mm256_max_pd(zero, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(minus2, lo), qn), rn_lo));
  const __m256d d_hi = _mm256_max_pd(zero, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(minus2, hi), qn), rn_hi));
  // Not (d >= bound): nearer, or either is NaN.
  const __m256d t = _mm256_set1_pd(s.bound[q]);
  const __m256d near = _mm256_or_pd(_mm256_cmp_pd(d_lo, t, _CMP_NGE_UQ), _mm256_cmp_pd(d_hi, t, _CMP_NGE_UQ));
  if (_mm256_movemask_pd(near) == 0) return;
  int& c = s.n_kept[q];
  double* const o = s.dist + q * s.n + 8 * static_cast<Eigen::Index>(c);
  _mm256_storeu_pd(o, d_lo);
  _mm256_storeu_pd(o + 4, d_hi);
  s.kept[q * (s.n / 8) + c] = static_cast<int>(j);
  ++c;
}

// The squared distances of queries qa .. qa + b - 1 of Q to rows r0 .. r0 + n - 1 of X (r0 and n
// multiples of 8), each summed as wide_products sums it and finished as distance() finishes it,
// kept for the groups of 8 rows that screen_group keeps. panels, if given, holds X as row_panels
// lays it out; the rows are read from there, in one stream.
__attribute__((target("avx2"))) void screened_distances(const double* Q, Eigen::Index m, Eigen::Index qa,
                                                        Eigen::Index b, const double* X, Eigen::Index N,
                                                        const double* panels, Eigen::Index r0, Eigen::Index n,
                                                        Eigen::Index d, const Screen& s) {
  const double* const q0 = Q + qa;
  const double* const x0 = X + r0;
  const Eigen::Index x_step = panels ? 8 : N;
  for (Eigen::Index q = 0; q < b; ++q) s.n_kept[q] = 0;
  for (Eigen::Index j = 0; j + 8 <= n; j += 8) {
    const double* x;
    if (panels) {
      x = panels + (r0 + j) * d;
    } else {
      prefetch_ahead(x0, N, j, n, d);
      x = x0 + j;
    }
    const __m256d rn_lo = _mm256_loadu_pd(s.r_norm + j);
    const __m256d rn_hi = _mm256_loadu_pd(s.r_norm + j + 4);
    const float* const rough = s.rough_rows ? s.rough_rows + (r0 + j) * (d + 1) : nullptr;
    Eigen::Index i = 0;
    unsigned far8 = 0;
    for (; i + 4 <= b; i += 4) {
      // Eight queries at a time where there are eight, which keeps more sums in flight.
      unsigned far = 0;
      if (rough) {
        if (i % 8 == 0)
          far8 = i + 8 <= b ? rough_far<8>(rough, s.rough_q + qa + i, m, d, s.far_line + i)
                            : rough_far<4>(rough, s.rough_q + qa + i, m, d, s.far_line + i);
        far = far8 >> (i % 8) & 0xF;
      }
      if (far == 0xF) continue;
      // A query ruled out is not kept by the screen either; one or two left are measured alone.
      if (__builtin_popcount(far) >= 2) {
        for (int u = 0; u < 4; ++u) {
          if (far >> u & 1) continue;
          __m256d lo, hi;
          sums_1x8(x, x_step, q0 + i + u, m, d, lo, hi);
          screen_group(s, i + u, j, lo, hi, rn_lo, rn_hi);
        }
        continue;
      }
      const Sums4x8 t = sums_4x8(x, x_step, q0 + i, m, d);
      for (int u = 0; u < 4; ++u) screen_group(s, i + u, j, t.a[u][0], t.a[u][1], rn_lo, rn_hi);
    }
    for (; i < b; ++i) {
      __m256d lo, hi;
      sums_1x8(x, x_step, q0 + i, m, d, lo, hi);
      screen_group(s, i, j, lo, hi, rn_lo, rn_hi);
    }
  }
}

// X's rows in panels of 8 (the last one padded with zeros), each panel column after column: the
// 8 values of column k of panel g start at (g * d + k) * 8. The screened distances stream it
// instead of d columns of X at once.
std::shared_ptr<const std::vector<double>> row_panels(const Eigen::MatrixXd& X) {
  const Eigen::Index N = X.rows();
  const Eigen::Index d = X.cols();
  if (N < 8 || d > kMaxWideDepth || !wide_products_available()) return nullptr;
  const Eigen::Index groups = (N + 7) / 8;
  auto panels = std::make_shared<std::vector<double>>(static_cast<std::size_t>(groups * 8 * d));
  double* const out = panels->data();
  kolp::parallel_for_ranges(groups, 2048, [&](std::ptrdiff_t g0, std::ptrdiff_t g1) {
    for (Eigen::Index g = g0; g < g1; ++g)
      for (Eigen::Index k = 0; k < d; ++k)
        for (Eigen::Index u = 0; u < 8; ++u) {
          const Eigen::Index r = 8 * g + u;
          out[(g * d + k) * 8 + u] = r < N ? X(r, k) : 0.0;
        }
  });
  return panels;
}

// X's rows as row_panels lays them out, in single precision, each panel followed by its rows'
// (1 - kRoughSlack) halved norms: 8 (d + 1) values a panel. Null where some value is infinite or
// larger than kRoughMaxValue, which single precision could not bound. A NaN makes its sums and
// norms NaN, which rule out nothing.
std::shared_ptr<const std::vector<float>> row_screens(const Eigen::MatrixXd& X, const Eigen::VectorXd& norms) {
  const Eigen::Index N = X.rows();
  const Eigen::Index d = X.cols();
  if (N < 8 || d > kMaxWideDepth || norms.size() != N || !wide_products_available()) return nullptr;
  if (((X.array().abs() > kRoughMaxValue) && !X.array().isNaN()).any()) return nullptr;
  const Eigen::Index groups = (N + 7) / 8;
  auto screens = std::make_shared<std::vector<float>>(static_cast<std::size_t>(groups * 8 * (d + 1)));
  float* const out = screens->data();
  kolp::parallel_for_ranges(groups, 2048, [&](std::ptrdiff_t g0, std::ptrdiff_t g1) {
    for (Eigen::Index g = g0; g < g1; ++g) {
      float* const panel = out + g * 8 * (d + 1);
      for (Eigen::Index u = 0; u < 8; ++u) {
        const Eigen::Index r = 8 * g + u;
        for (Eigen::Index k = 0; k < d; ++k) panel[k * 8 + u] = r < N ? static_cast<float>(X(r, k)) : 0.0f;
        panel[d * 8 + u] = r < N ? static_cast<float>((1.0 - kRoughSlack) * norms(r) * 0.5) : 0.0f;
      }
    }
  });
  return screens;
}
#endif

// What a search may know of X's rows before it starts, all optional: their squared norms, and
// the rows laid out in panels (row_panels) and for the single-precision pass (row_screens).
struct RowAids {
  std::shared_ptr<const Eigen::VectorXd> norms;
  std::shared_ptr<const std::vector<double>> panels;
  std::shared_ptr<const std::vector<float>> screens;
};

// The queries (rows of X named by a list) with their squared norms, cut into blocks of queries,
// and the rows of X cut into chunks.
//
// Every entry must come out of the product kernel that the single product of all queries with
// all of X gives it, so that its sum runs in the same order: query blocks start at multiples of 4
// and hold at least 4 queries, reference chunks start at multiples of 24 (a whole number of
// row panels for every SIMD width) and hold at least 24 rows.
struct DistanceBlocks {
  Eigen::MatrixXd Q;
  Eigen::VectorXd q_norm;
  std::shared_ptr<const Eigen::VectorXd> r_norms;  // of the rows of X
  std::shared_ptr<const std::vector<double>> panels;  // X as row_panels lays it out, or null
  std::shared_ptr<const std::vector<float>> screens;  // X as row_screens lays it out, or null
  Eigen::MatrixXf rough_q;                             // Q in single precision, with screens
  Eigen::Index n_blocks = 1;
  Eigen::Index block_step = 0;
  Eigen::Index n_chunks = 1;
  Eigen::Index chunk_step = 0;

  // aids  what is known of the rows already
  DistanceBlocks(const Eigen::MatrixXd& X, const std::vector<int>& queries, int block_queries, int chunk_rows,
                 RowAids aids = {})
      : panels(std::move(aids.panels)), screens(std::move(aids.screens)) {
    if (block_queries < 0 || block_queries % 4 != 0 || chunk_rows < 0 || chunk_rows % 24 != 0) {
      throw std::invalid_argument("noise estimate: blocks of " + std::to_string(block_queries) + " queries and " +
                                  std::to_string(chunk_rows) +
                                  " rows, must be 0 or positive multiples of 4 and 24");
    }
    const Eigen::Index m = static_cast<Eigen::Index>(queries.size());
    const Eigen::Index N = X.rows();
    Q.resize(m, X.cols());
    for (Eigen::Index q = 0; q < m; ++q) Q.row(q) = X.row(queries[static_cast<std::size_t>(q)]);
    q_norm = Q.rowwise().squaredNorm();
    // The screens' halved norms are those of aids.norms.
    if (!aids.norms) screens.reset();
    r_norms = aids.norms ? std::move(aids.norms) : std::make_shared<const Eigen::VectorXd>(X.rowwise().squaredNorm());
    if (screens) rough_q = Q.cast<float>();
    // A short tail joins the piece before it.
    if (block_queries > 0 && m > block_queries) {
      n_blocks = (m + block_queries - 1) / block_queries;
      if (m - (n_blocks - 1) * block_queries < 4) --n_blocks;
    }
    block_step = n_blocks == 1 ? m : block_queries;
    if (chunk_rows > 0) n_chunks = std::max<Eigen::Index>(1, N / chunk_rows);
    chunk_step = n_chunks == 1 ? N : chunk_rows;
  }

  Eigen::Index block_first(Eigen::Index blk) const { return blk * block_step; }
  Eigen::Index block_size(Eigen::Index blk) const {
    return blk + 1 == n_blocks ? Q.rows() - blk * block_step : block_step;
  }
  Eigen::Index chunk_first(Eigen::Index c) const { return c * chunk_step; }
  Eigen::Index chunk_size(Eigen::Index c, Eigen::Index N) const {
    return c + 1 == n_chunks ? N - c * chunk_step : chunk_step;
  }

  // -2 q.r for the queries of block blk (already in Qb) and the rows of chunk c into out, row by
  // row with stride ld.
  void products(const Eigen::MatrixXd& X, Eigen::Index blk, Eigen::Index c, const Eigen::MatrixXd& Qb,
                double* out, Eigen::Index ld) const {
    const Eigen::Index r0 = chunk_first(c);
    const Eigen::Index len = chunk_size(c, X.rows());
#ifdef TARNEL_WIDE_PRODUCTS
    if (wide(X, blk, c)) {
      const Eigen::Index tail = len % 4;
      wide_products(Q.data(), Q.rows(), block_first(blk), block_size(blk), X.data(), X.rows(), r0, len - tail,
                    X.cols(), out, ld);
      if (tail > 0) tail_products(X, Qb, r0, len, out + len - tail, ld);
      return;
    }
#endif
    kernel_products(X, Qb, r0, len, out, ld);
  }

  // Blocks of at least 4 queries and chunks of at least 24 rows are what the kernel gets from the
  // pieces the estimate cuts, and they take the wide products.
  bool wide(const Eigen::MatrixXd& X, Eigen::Index blk, Eigen::Index c) const {
#ifdef TARNEL_WIDE_PRODUCTS
    return block_size(blk) >= 4 && chunk_size(c, X.rows()) >= 24 && X.cols() <= kMaxWideDepth &&
           wide_products_available();
#else
    (void)X, (void)blk, (void)c;
    return false;
#endif
  }

  // The products of the last len % 4 rows of a wide chunk (r0, len), which go through the kernel
  // once more in a call over the 24 rows before them too, that gives them their own path.
  static void tail_products(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Qb, Eigen::Index r0, Eigen::Index len,
                            double* out, Eigen::Index ld) {
    const Eigen::Index tail = len % 4;
    thread_local RowMajorMatrixXd call;
    call.resize(Qb.rows(), 24 + tail);
    kernel_products(X, Qb, r0 + len - 24 - tail, 24 + tail, call.data(), 24 + tail);
    for (Eigen::Index i = 0; i < Qb.rows(); ++i)
      for (Eigen::Index t = 0; t < tail; ++t) out[i * ld + t] = call(i, 24 + t);
  }

  // The products of rows r0 .. r0 + len - 1 of X, every one from the kernel.
  static void kernel_products(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Qb, Eigen::Index r0, Eigen::Index len,
                              double* out, Eigen::Index ld) {
    Eigen::Map<RowMajorMatrixXd, 0, Eigen::OuterStride<>> D(out, Qb.rows(), len, Eigen::OuterStride<>(ld));
    D.noalias() = -2.0 * (Qb * X.middleRows(r0, len).transpose());
  }

  // The squared distance from its product: (-2 q.r + |q|^2) + |r|^2, cancellation's tiny negatives
  // (nearly coinciding rows) set to 0; NaN stays NaN.
  static double distance(double product, double q_norm, double r_norm) {
    const double v = (product + q_norm) + r_norm;
    return v < 0.0 ? 0.0 : v;
  }

  // Squared distances of the queries of block blk (already in Qb) to the rows of chunk c into
  // out, row by row with stride ld.
  void distances(const Eigen::MatrixXd& X, Eigen::Index blk, Eigen::Index c, const Eigen::MatrixXd& Qb,
                 double* out, Eigen::Index ld) const {
    products(X, blk, c, Qb, out, ld);
    const Eigen::Index q0 = block_first(blk);
    const Eigen::Index b = block_size(blk);
    const Eigen::Index r0 = chunk_first(c);
    const Eigen::Index len = chunk_size(c, X.rows());
    for (Eigen::Index i = 0; i < b; ++i) {
      double* row = out + i * ld;
      const double qn = q_norm(q0 + i);
      for (Eigen::Index j = 0; j < len; ++j) row[j] = distance(row[j], qn, (*r_norms)(r0 + j));
    }
  }
};

// The distances of 8 rows from their products, into dist; true when one is below top.
inline bool group_distances(const double* product, double q_norm, const double* r_norm, double top,
                            double* dist) {
#if defined(__SSE2__)
  // maxpd(0, v) is (0 > v ? 0 : v), which keeps NaN and -0 as distance() does.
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

// Mean target of the first k_eff rows of a query's nearest (k_eff + 1 rows, nearest first) other
// than the query itself.
double neighbour_mean(const int* nearest, int k_eff, int self, const Eigen::VectorXd& y) {
  double sum = 0.0;
  int taken = 0;
  for (int j = 0; j <= k_eff && taken < k_eff; ++j) {
    const int r = nearest[j];
    if (r == self) continue;
    sum += y(r);
    ++taken;
  }
  return sum / static_cast<double>(taken);
}

// The k_eff + 1 nearest rows of X for each query, one task per block of queries; each task writes
// only its own queries' rows of out.
struct NearestSearch {
  const Eigen::MatrixXd& X;
  const DistanceBlocks blocks;
  const Eigen::Index heap;
  std::vector<int> out;  // heap rows per query, nearest first

  NearestSearch(const Eigen::MatrixXd& X, const std::vector<int>& queries, int k_eff, int block_queries, int chunk_rows,
                RowAids aids = {})
      : X(X), blocks(X, queries, block_queries, chunk_rows, std::move(aids)), heap(k_eff + 1),
        out(static_cast<std::size_t>(blocks.Q.rows() * heap)) {}

  int n_tasks() const { return static_cast<int>(blocks.n_blocks); }

  void run(int task);

  // The same search in units of one block and one chunk, taken in order: unit u is chunk
  // u / n_blocks of block u % n_blocks, and waits for the block's chunk before it, which has been
  // taken already. The blocks' heaps stay here between their units. prepare_units() comes first.
  int n_units() const { return static_cast<int>(blocks.n_blocks * blocks.n_chunks); }
  void prepare_units();
  void run_unit(int unit);
  // Units waiting for one that is never going to run give up.
  void stop() { stopped.store(true, std::memory_order_relaxed); }

 private:
  void chunk(SmoothingScratch& s, Candidate* heaps, Eigen::Index blk, Eigen::Index c) const;
  void finish(Candidate* heaps, Eigen::Index blk);
#ifdef TARNEL_WIDE_PRODUCTS
  void screened_chunk(SmoothingScratch& s, Candidate* heaps, Eigen::Index q0, Eigen::Index b, Eigen::Index r0,
                      Eigen::Index len) const;
#endif
  std::vector<Candidate> unit_heaps;                // heap + 1 per query
  std::unique_ptr<std::atomic<int>[]> chunks_done;  // per block; -1 once one of its units failed
  std::atomic<bool> stopped{false};
};

#ifdef TARNEL_WIDE_PRODUCTS
// A wide chunk of rows past the block's heaps, each row taken as run() takes it. Once a heap is
// full, a row that is not nearer than its farthest at the chunk's start is not nearer than its
// farthest later either and is never taken, so the groups of 8 rows that hold none such are passed
// over without their distances being stored or read again.
// Queries q0 .. q0 + b - 1 of the block, rows r0 .. r0 + len - 1 of the chunk.
void NearestSearch::screened_chunk(SmoothingScratch& s, Candidate* heaps, Eigen::Index q0, Eigen::Index b,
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
  SmoothingScratch& s = smoothing_scratch();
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
    chunk(smoothing_scratch(), heaps, blk, c);
    if (c + 1 == blocks.n_chunks) finish(heaps, blk);
  } catch (...) {
    done.store(-1, std::memory_order_release);
    throw;
  }
  done.store(c + 1, std::memory_order_release);
}

void NearestSearch::chunk(SmoothingScratch& s, Candidate* heaps, Eigen::Index blk, Eigen::Index c) const {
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

}  // namespace

namespace detail {

int noise_block_queries(int N) {
  // Below this the product may take Eigen's small-size path, whose sums differ from the kernels'.
  // Every block streams all of X once: fewer, larger blocks read it less often, while 500 queries
  // still make enough tasks for the threads a search gets.
  return N < 64 ? 0 : 64;
}

int noise_chunk_rows(int N, int d) {
  if (N < 64) return 0;
  // A chunk of X and the block's distances to it both stay within the core's own cache.
  const int rows = 32768 / std::max(d, 32) / 24 * 24;
  return std::max(rows, 96);
}

RowMajorMatrixXd blocked_distance_table(const Eigen::MatrixXd& X, const std::vector<int>& queries,
                                        int block_queries, int chunk_rows) {
  const DistanceBlocks blocks(X, queries, block_queries, chunk_rows);
  RowMajorMatrixXd D(blocks.Q.rows(), X.rows());
  kolp::parallel_for(static_cast<int>(blocks.n_blocks * blocks.n_chunks), [&](int task) {
    const Eigen::Index blk = task / blocks.n_chunks;
    const Eigen::Index c = task % blocks.n_chunks;
    const Eigen::MatrixXd Qb = blocks.Q.middleRows(blocks.block_first(blk), blocks.block_size(blk));
    blocks.distances(X, blk, c, Qb, D.data() + blocks.block_first(blk) * X.rows() + blocks.chunk_first(c),
                     X.rows());
  });
  return D;
}

std::vector<int> nearest_rows(const Eigen::MatrixXd& X, const std::vector<int>& queries, int k_eff,
                              int block_queries, int chunk_rows) {
  NearestSearch search(X, queries, k_eff, block_queries, chunk_rows);
  kolp::parallel_for(search.n_tasks(), [&](int task) { search.run(task); });
  return std::move(search.out);
}

Eigen::VectorXd smoothed_neighbour_means(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                         const std::vector<int>& queries, int k_eff, int block_queries,
                                         int chunk_rows) {
  const std::vector<int> rows = nearest_rows(X, queries, k_eff, block_queries, chunk_rows);
  Eigen::VectorXd smoothed(static_cast<Eigen::Index>(queries.size()));
  for (std::size_t q = 0; q < queries.size(); ++q) {
    smoothed(static_cast<Eigen::Index>(q)) = neighbour_mean(rows.data() + q * static_cast<std::size_t>(k_eff + 1),
                                                            k_eff, queries[q], y);
  }
  return smoothed;
}

}  // namespace detail

void squared_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, Eigen::MatrixXd& out) {
  fill_distance_table(Q, R, out);
}

void squared_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, RowMajorMatrixXd& out) {
  fill_distance_table(Q, R, out);
}

namespace {

// Queries at most: a larger set of rows is sampled.
constexpr int kMaxQueries = 500;

// Neighbours per query for k asked and N rows; below 1 there is nothing to smooth.
int neighbour_count(int k, int N) { return std::min({k, N < 120 ? 3 : N / 30, N - 1}); }

// The rows an estimate on N rows with this seed queries: all of them up to kMaxQueries, else the
// first kMaxQueries of a shuffle.
std::vector<int> query_rows(int N, int seed) {
  const int m = std::min(N, kMaxQueries);
  std::vector<int> rows(static_cast<std::size_t>(N));
  std::iota(rows.begin(), rows.end(), 0);
  if (N > kMaxQueries) {
    std::mt19937 gen(static_cast<std::uint32_t>(seed));
    std::uint32_t d = static_cast<std::uint32_t>(N - 1);
    // Swaps from position m on never reach the first m entries, so the shuffle stops there.
    for (int p = 0; p < m && p < N - 1; ++p, --d) {
      const std::uint32_t i = draw_upto(gen, d);
      if (i != 0) std::swap(rows[static_cast<std::size_t>(p)], rows[static_cast<std::size_t>(p) + i]);
    }
    rows.resize(static_cast<std::size_t>(m));
  }
  return rows;
}

bool cache_holds(const NeighbourCache& cache, const Eigen::MatrixXd& X, int heap) {
  return cache.rows_data == X.data() && cache.n_rows == X.rows() && cache.n_cols == X.cols() && cache.heap == heap;
}

// The queries whose neighbours cache does not know, as they are measured: a row's distances come
// out of the product kernel that its place among the queries picks. Every query of a full draw
// sits in a whole group of 4, as it does here once the list is padded to whole groups; fewer rows
// than a full draw are always queried all together, in the same places.
std::vector<int> unknown_queries(const NeighbourCache& cache, const Eigen::MatrixXd& X, int heap,
                                 const std::vector<int>& queries) {
  std::vector<int> missing;
  const bool holds = cache_holds(cache, X, heap);
  for (const int q : queries) {
    if (!holds || !cache.known[static_cast<std::size_t>(q)]) missing.push_back(q);
  }
  if (missing.empty()) return missing;
  if (X.rows() <= kMaxQueries) return queries;
  while (missing.size() % 4 != 0) missing.push_back(missing.back());
  return missing;
}

// The squared norms of X's rows and their panels, which cache keeps with them: every search on
// the same rows reads them.
RowAids aids_of_rows(NeighbourCache& cache, const Eigen::MatrixXd& X) {
  if (!cache.row_norms || cache.norms_data != X.data() || cache.norms_rows != X.rows() ||
      cache.norms_cols != X.cols()) {
    cache.row_norms = std::make_shared<const Eigen::VectorXd>(X.rowwise().squaredNorm());
#ifdef TARNEL_WIDE_PRODUCTS
    cache.row_panels = row_panels(X);
    cache.row_screens = row_screens(X, *cache.row_norms);
#endif
    cache.norms_data = X.data();
    cache.norms_rows = X.rows();
    cache.norms_cols = X.cols();
  }
  return RowAids{cache.row_norms, cache.row_panels, cache.row_screens};
}

// Queries per block of a search run in units: a unit of 8 queries and one chunk lasts tens of
// microseconds, so that a worker on it soon comes back to a call that wants it.
constexpr int kUnitBlockQueries = 8;

// units  a search run as units rather than blocks
NearestSearch make_search(const Eigen::MatrixXd& X, const std::vector<int>& queries, int k_eff, RowAids aids,
                          bool units = false) {
  const int n = static_cast<int>(X.rows());
  const int block = detail::noise_block_queries(n);
  return NearestSearch(X, queries, k_eff, units && block > 0 ? kUnitBlockQueries : block,
                       detail::noise_chunk_rows(n, static_cast<int>(X.cols())), std::move(aids));
}

}  // namespace

// With workers the search goes in units, which leave the workers to the calls the caller makes
// meanwhile; with one thread it runs at the wait, in blocks.
struct NeighbourCache::Ahead {
  std::shared_ptr<const Eigen::MatrixXd> X;  // kept alive while the search reads it
  std::vector<int> queries;
  const bool units;
  NearestSearch search;
  kolp::BackgroundTasks tasks;  // last, so that it stops before the rest goes

  Ahead(std::shared_ptr<const Eigen::MatrixXd> rows, std::vector<int> q, int k_eff, RowAids aids)
      : X(std::move(rows)),
        queries(std::move(q)),
        units(kolp::compute_threads() > 1),
        search(make_search(*X, queries, k_eff, std::move(aids), units)) {
    if (units) search.prepare_units();
  }
  // Units still to come are dropped with the tasks: those waiting for them give up first.
  ~Ahead() { search.stop(); }

  void start() {
    NearestSearch* const s = &search;
    if (units)
      tasks.start(s->n_units(), [s](int unit) { s->run_unit(unit); });
    else
      tasks.start(s->n_tasks(), [s](int task) { s->run(task); });
  }
};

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
  norms_data = nullptr;
  norms_rows = -1;
  norms_cols = -1;
}

namespace {

// Sets the cache up for X and heap rows per query, unless it holds them already.
void hold_rows(NeighbourCache& cache, const Eigen::MatrixXd& X, int heap) {
  if (cache_holds(cache, X, heap)) return;
  cache.clear();
  cache.rows_data = X.data();
  cache.n_rows = X.rows();
  cache.n_cols = X.cols();
  cache.heap = heap;
  cache.nearest.assign(static_cast<std::size_t>(X.rows()) * static_cast<std::size_t>(heap), -1);
  cache.known.assign(static_cast<std::size_t>(X.rows()), 0);
}

void store(NeighbourCache& cache, const std::vector<int>& queries, const std::vector<int>& found) {
  const std::size_t heap = static_cast<std::size_t>(cache.heap);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const std::size_t row = static_cast<std::size_t>(queries[q]);
    std::copy_n(found.begin() + static_cast<std::ptrdiff_t>(q * heap), heap,
                cache.nearest.begin() + static_cast<std::ptrdiff_t>(row * heap));
    cache.known[row] = 1;
  }
}

// Takes in the search ahead when it was for these rows and finished; otherwise its rows are
// measured again where needed.
void take_in_ahead(NeighbourCache& cache, const Eigen::MatrixXd& X, int heap) {
  std::unique_ptr<NeighbourCache::Ahead> ahead = std::move(cache.ahead);
  if (!ahead || ahead->X->data() != X.data() || ahead->X->rows() != X.rows() || ahead->X->cols() != X.cols() ||
      ahead->search.heap != heap)
    return;
  try {
    ahead->tasks.wait();
  } catch (...) {
    return;
  }
  hold_rows(cache, X, heap);
  store(cache, ahead->queries, ahead->search.out);
}

// Per query the mean target of its k_eff nearest other rows, their rows taken from the cache or
// measured and added to it.
Eigen::VectorXd cached_neighbour_means(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<int>& queries,
                                       int k_eff, NeighbourCache& cache) {
  const int heap = k_eff + 1;
  take_in_ahead(cache, X, heap);
  hold_rows(cache, X, heap);
  const std::vector<int> missing = unknown_queries(cache, X, heap, queries);
  if (!missing.empty() && kolp::compute_threads() > 1 && !kolp::on_compute_worker()) {
    // Searched as a search ahead is, in units of a few queries and one chunk of the rows, which
    // every block reads while it is cached: blocks of many queries leave threads without work.
    // Not on a worker (a refit's estimate runs on one), where the units would all run on it.
    NeighbourCache::Ahead now(std::shared_ptr<const Eigen::MatrixXd>(std::shared_ptr<void>(), &X), missing, k_eff,
                              aids_of_rows(cache, X));
    now.start();
    now.tasks.wait();
    store(cache, missing, now.search.out);
  } else if (!missing.empty()) {
    NearestSearch search = make_search(X, missing, k_eff, aids_of_rows(cache, X));
    kolp::parallel_for(search.n_tasks(), [&](int task) { search.run(task); });
    store(cache, missing, search.out);
  }
  Eigen::VectorXd smoothed(static_cast<Eigen::Index>(queries.size()));
  for (std::size_t q = 0; q < queries.size(); ++q) {
    const std::size_t row = static_cast<std::size_t>(queries[q]);
    smoothed(static_cast<Eigen::Index>(q)) =
        neighbour_mean(cache.nearest.data() + row * static_cast<std::size_t>(heap), k_eff, queries[q], y);
  }
  return smoothed;
}

double noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed, NeighbourCache* cache) {
  if (y.size() != X.rows()) {
    throw std::invalid_argument("estimate_noise_modulation: y has " + std::to_string(y.size()) +
                                " entries, X has " + std::to_string(X.rows()) + " rows");
  }
  const Eigen::Index L = y.size();
  double mu = 0.0;
  for (Eigen::Index i = 0; i < L; ++i) mu += y(i);
  mu /= static_cast<double>(L);
  double v_y = 0.0;
  for (Eigen::Index i = 0; i < L; ++i) v_y += (y(i) - mu) * (y(i) - mu);
  v_y /= static_cast<double>(L);
  if (v_y < 1e-12) return 0.0;

  const int N = static_cast<int>(X.rows());
  const int k_eff = neighbour_count(k, N);
  if (k_eff < 1) return 1.0;

  const std::vector<int> rows = query_rows(N, seed);
  const int m = static_cast<int>(rows.size());

  const Eigen::VectorXd smoothed =
      cache ? cached_neighbour_means(X, y, rows, k_eff, *cache)
            : detail::smoothed_neighbour_means(X, y, rows, k_eff, detail::noise_block_queries(N),
                                               detail::noise_chunk_rows(N, static_cast<int>(X.cols())));

  double mu_s = 0.0;
  for (int q = 0; q < m; ++q) mu_s += smoothed(q);
  mu_s /= static_cast<double>(m);
  double v_s = 0.0;
  for (int q = 0; q < m; ++q) v_s += (smoothed(q) - mu_s) * (smoothed(q) - mu_s);
  v_s /= static_cast<double>(m);

  const double r = (v_s / v_y - 0.15) / 0.45;
  if (std::isnan(r)) return 1.0;
  return std::max(std::min(r, 1.0), 0.0);
}

}  // namespace

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed) {
  return noise_modulation(X, y, k, seed, nullptr);
}

double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed,
                                 NeighbourCache& cache) {
  return noise_modulation(X, y, k, seed, &cache);
}

void search_neighbours_ahead(std::shared_ptr<const Eigen::MatrixXd> X, int k, int seed, NeighbourCache& cache) {
  cache.ahead.reset();
  if (!X || X->rows() > INT_MAX) return;
  const int N = static_cast<int>(X->rows());
  const int k_eff = neighbour_count(k, N);
  if (k_eff < 1) return;
  std::vector<int> missing = unknown_queries(cache, *X, k_eff + 1, query_rows(N, seed));
  if (missing.empty()) return;
  RowAids aids = aids_of_rows(cache, *X);
  auto ahead = std::make_unique<NeighbourCache::Ahead>(std::move(X), std::move(missing), k_eff, std::move(aids));
  ahead->start();
  cache.ahead = std::move(ahead);
}

}  // namespace tarnel
