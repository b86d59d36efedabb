#include "boosting/neighbours/distance_kernels.hpp"

#ifdef TARNEL_WIDE_PRODUCTS
#include <immintrin.h>

#include <atomic>

#include "partitioning/parallel/compute_pool.hpp"

namespace tarnel {

namespace detail {

bool wide_products_available() {
  static const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has_avx2;
}

namespace {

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

}  // namespace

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

namespace {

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

// The same tests with one fused multiply-add per column: half the arithmetic, and a rounding no
// larger than the two it replaces, so the slack covers it as well. Only single sums are fused here;
// no double-precision distance passes through a function built for fused multiply-adds.
template <int Q>
__attribute__((target("avx2,fma"), always_inline)) inline unsigned rough_far_fused(const float* x, const float* q,
                                                                                  Eigen::Index m, Eigen::Index d,
                                                                                  const float* line) {
  __m256 a[Q];
  for (int u = 0; u < Q; ++u) a[u] = _mm256_setzero_ps();
  for (Eigen::Index k = 0; k < d; ++k) {
    const __m256 r = _mm256_loadu_ps(x + 8 * k);
    const float* const qk = q + k * m;
    for (int u = 0; u < Q; ++u) a[u] = _mm256_fmadd_ps(r, _mm256_broadcast_ss(qk + u), a[u]);
  }
  const __m256 half_norm = _mm256_loadu_ps(x + 8 * d);
  unsigned far = 0;
  for (int u = 0; u < Q; ++u) far |= far_lanes(a[u], half_norm, line[u]) << u;
  return far;
}

// Per group of 8 queries of a block of b (and a last group of 4), the far tests of one panel of
// rows: far[g] holds queries 8 g .. 8 g + 7. A block's queries after its last whole 4 get none.
__attribute__((target("avx2"))) void far_groups_plain(const float* x, const float* q, Eigen::Index m,
                                                      Eigen::Index d, const float* line, Eigen::Index b,
                                                      unsigned* far) {
  for (Eigen::Index i = 0; i + 4 <= b; i += 8)
    far[i / 8] = i + 8 <= b ? rough_far<8>(x, q + i, m, d, line + i) : rough_far<4>(x, q + i, m, d, line + i);
}

__attribute__((target("avx2,fma"))) void far_groups_fused(const float* x, const float* q, Eigen::Index m,
                                                          Eigen::Index d, const float* line, Eigen::Index b,
                                                          unsigned* far) {
  for (Eigen::Index i = 0; i + 4 <= b; i += 8)
    far[i / 8] = i + 8 <= b ? rough_far_fused<8>(x, q + i, m, d, line + i)
                            : rough_far_fused<4>(x, q + i, m, d, line + i);
}

using FarGroups = void (*)(const float*, const float*, Eigen::Index, Eigen::Index, const float*, Eigen::Index,
                           unsigned*);

bool fma_available() {
  static const bool has_fma = (__builtin_cpu_init(), __builtin_cpu_supports("fma"));
  return has_fma;
}

std::atomic<bool> g_fused_screen{true};

FarGroups far_groups() { return fused_screen() ? far_groups_fused : far_groups_plain; }

// One query's distances to 8 rows from their sums lo and hi (as wide_products sums them), kept
// where one of the 8 may be nearer than the query's bound: a bound of NaN keeps every group.
__attribute__((target("avx2"))) inline void screen_group(const Screen& s, Eigen::Index q, Eigen::Index j, __m256d lo,
                                                         __m256d hi, __m256d rn_lo, __m256d rn_hi) {
  const __m256d minus2 = _mm256_set1_pd(-2.0);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d qn = _mm256_set1_pd(s.q_norm[q]);
  // maxpd(0, v) is (0 > v ? 0 : v), which keeps NaN and -0 as DistanceBlocks::distance does.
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

}  // namespace

__attribute__((target("avx2"))) void screened_distances(const double* Q, Eigen::Index m, Eigen::Index qa,
                                                        Eigen::Index b, const double* X, Eigen::Index N,
                                                        const double* panels, Eigen::Index r0, Eigen::Index n,
                                                        Eigen::Index d, const Screen& s) {
  const double* const q0 = Q + qa;
  const double* const x0 = X + r0;
  const Eigen::Index x_step = panels ? 8 : N;
  for (Eigen::Index q = 0; q < b; ++q) s.n_kept[q] = 0;
  const FarGroups screen_far = far_groups();
  // A block's far tests, per group of 8 queries: on the stack for blocks of up to 128 queries.
  const std::size_t groups = static_cast<std::size_t>((b + 7) / 8);
  unsigned on_stack[16];
  std::vector<unsigned> on_heap(groups > 16 ? groups : 0);
  unsigned* const far8 = groups > 16 ? on_heap.data() : on_stack;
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
    // Eight queries at a time where there are eight, which keeps more sums in flight.
    if (rough) screen_far(rough, s.rough_q + qa, m, d, s.far_line, b, far8);
    Eigen::Index i = 0;
    for (; i + 4 <= b; i += 4) {
      const unsigned far = rough ? far8[i / 8] >> (i % 8) & 0xF : 0;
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

bool fused_screen() { return fma_available() && g_fused_screen.load(std::memory_order_relaxed); }

void set_fused_screen(bool on) { g_fused_screen.store(on, std::memory_order_relaxed); }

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

}  // namespace detail

}  // namespace tarnel
#endif
