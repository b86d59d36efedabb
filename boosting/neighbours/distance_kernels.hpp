#pragma once

#include <Eigen/Dense>

#include <memory>
#include <vector>

// Without fused multiply-adds the matrix kernel's sums are one rounded multiply and one rounded add
// per column, which 256-bit lanes can give bit for bit where the processor has AVX2.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__FMA__)
#define TARNEL_WIDE_PRODUCTS 1
#endif

namespace tarnel {

namespace detail {

// The product kernel sums each q.r in column order, one rounded multiply and one rounded add per
// column, then scales by -2, for every row of a chunk but the last (rows % 4) of X, which take
// another path through it. The same sums over 256-bit lanes, with no packing of X, give those
// products bit for bit in less time. Products deeper than the kernel keeps whole in its first
// cache level are cut into partial sums there, so they stay with the kernel.
constexpr Eigen::Index kMaxWideDepth = 248;

#ifdef TARNEL_WIDE_PRODUCTS
// True where the processor runs the wide products.
bool wide_products_available();

// -2 q.r for queries qa .. qa + b - 1 of Q (column-major, m rows) and rows r0 .. r0 + n - 1 of X
// (column-major, N rows), n a multiple of 4, into out row by row with stride ld.
__attribute__((target("avx2"))) void wide_products(const double* Q, Eigen::Index m, Eigen::Index qa, Eigen::Index b,
                                                   const double* X, Eigen::Index N, Eigen::Index r0, Eigen::Index n,
                                                   Eigen::Index d, double* out, Eigen::Index ld);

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

// The squared distances of queries qa .. qa + b - 1 of Q to rows r0 .. r0 + n - 1 of X (r0 and n
// multiples of 8), each summed as wide_products sums it and finished as DistanceBlocks::distance
// finishes it, kept for the groups of 8 rows that may hold one nearer than the query's bound (a
// bound of NaN keeps every group). panels, if given, holds X as row_panels lays it out; the rows
// are read from there, in one stream.
__attribute__((target("avx2"))) void screened_distances(const double* Q, Eigen::Index m, Eigen::Index qa,
                                                        Eigen::Index b, const double* X, Eigen::Index N,
                                                        const double* panels, Eigen::Index r0, Eigen::Index n,
                                                        Eigen::Index d, const Screen& s);

// True where the single-precision screen sums with fused multiply-adds (where the processor has
// them, unless set_fused_screen(false) asked for the plain sums, as tests do to check both). Either
// rules out the same rows or fewer than the slack allows, never a row the bound would keep.
bool fused_screen();
void set_fused_screen(bool on);

// X's rows in panels of 8 (the last one padded with zeros), each panel column after column: the
// 8 values of column k of panel g start at (g * d + k) * 8. The screened distances stream it
// instead of d columns of X at once. Null where the wide products do not apply.
std::shared_ptr<const std::vector<double>> row_panels(const Eigen::MatrixXd& X);

// X's rows as row_panels lays them out, in single precision, each panel followed by its rows'
// (1 - kRoughSlack) halved norms: 8 (d + 1) values a panel. Null where some value is infinite or
// larger than kRoughMaxValue, which single precision could not bound. A NaN makes its sums and
// norms NaN, which rule out nothing.
std::shared_ptr<const std::vector<float>> row_screens(const Eigen::MatrixXd& X, const Eigen::VectorXd& norms);
#endif

}  // namespace detail

}  // namespace tarnel
