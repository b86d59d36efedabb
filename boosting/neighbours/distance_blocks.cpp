#include "boosting/neighbours/distance_blocks.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "boosting/neighbours/distance_kernels.hpp"
#include "partitioning/parallel/compute_pool.hpp"

namespace tarnel {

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

DistanceBlocks::DistanceBlocks(const Eigen::MatrixXd& X, const std::vector<int>& queries, int block_queries,
                               int chunk_rows, RowAids aids)
    : panels(std::move(aids.panels)), screens(std::move(aids.screens)), packed(std::move(aids.packed)) {
  if (block_queries < 0 || block_queries % 4 != 0 || chunk_rows < 0 || chunk_rows % 24 != 0) {
    throw std::invalid_argument("noise estimate: blocks of " + std::to_string(block_queries) + " queries and " +
                                std::to_string(chunk_rows) +
                                " rows, must be 0 or positive multiples of 4 and 24");
  }
  const Eigen::Index m = static_cast<Eigen::Index>(queries.size());
  const Eigen::Index N = X.rows();
  Q = X(queries, Eigen::all);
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
  // Packed rows serve a search cut as they are.
  if (packed && (packed->chunk_step != chunk_step || static_cast<Eigen::Index>(packed->chunks.size()) != n_chunks))
    packed.reset();
}

void DistanceBlocks::products(const Eigen::MatrixXd& X, Eigen::Index blk, Eigen::Index c, const Eigen::MatrixXd& Qb,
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
  if (packed) {
    packed_products(X, c, Qb, out, ld);
    return;
  }
  kernel_products(X, Qb, r0, len, out, ld);
}

namespace {

// The pieces of the matrix kernel that kernel_products runs: -2 Qb X' into a row-major table is,
// to the kernel, the column-major X (rows) times Qb' (row-major), scaled by -2, blocked as a
// row-major product of Qb.rows() x len x d blocks it.
using Traits = Eigen::internal::gebp_traits<double, double>;
using RowsMapper = Eigen::internal::const_blas_data_mapper<double, Eigen::Index, Eigen::ColMajor>;
using QueryMapper = Eigen::internal::const_blas_data_mapper<double, Eigen::Index, Eigen::RowMajor>;
using TableMapper = Eigen::internal::blas_data_mapper<double, Eigen::Index, Eigen::ColMajor, Eigen::Unaligned, 1>;
using PackRows = Eigen::internal::gemm_pack_lhs<double, Eigen::Index, RowsMapper, Traits::mr, Traits::LhsProgress,
                                                typename Traits::LhsPacket4Packing, Eigen::ColMajor>;
using PackQueries = Eigen::internal::gemm_pack_rhs<double, Eigen::Index, QueryMapper, Traits::nr, Eigen::RowMajor>;
using Kernel = Eigen::internal::gebp_kernel<double, double, Eigen::Index, TableMapper, Traits::mr, Traits::nr, false, false>;
using Blocking = Eigen::internal::gemm_blocking_space<Eigen::RowMajor, double, double, Eigen::Dynamic, Eigen::Dynamic,
                                                      Eigen::Dynamic, 1, false>;

// Packed blocks start on a cache line, as the kernel's own buffers do.
constexpr std::size_t kPackAlign = 8;
std::size_t aligned_up(std::size_t n) { return (n + kPackAlign - 1) / kPackAlign * kPackAlign; }

// The doubles chunk (len rows x d) takes packed in blocks of mc x kc.
std::size_t packed_size(Eigen::Index len, Eigen::Index d, Eigen::Index kc, Eigen::Index mc) {
  std::size_t size = 0;
  for (Eigen::Index i2 = 0; i2 < len; i2 += mc)
    for (Eigen::Index k2 = 0; k2 < d; k2 += kc)
      size += aligned_up(static_cast<std::size_t>((std::min(i2 + mc, len) - i2) * (std::min(k2 + kc, d) - k2)));
  return size;
}

}  // namespace

std::shared_ptr<const PackedRows> packed_rows(const Eigen::MatrixXd& X, int block_queries, int chunk_rows) {
  const Eigen::Index N = X.rows();
  const Eigen::Index d = X.cols();
#ifdef TARNEL_WIDE_PRODUCTS
  if (d <= kMaxWideDepth && wide_products_available()) return nullptr;
#endif
  if (block_queries < 1 || chunk_rows < 0 || N < 24 || d < 1) return nullptr;
  auto packed = std::make_shared<PackedRows>();
  const Eigen::Index n_chunks = chunk_rows > 0 ? std::max<Eigen::Index>(1, N / chunk_rows) : 1;
  packed->chunk_step = n_chunks == 1 ? N : chunk_rows;
  packed->block_queries = block_queries;
  std::size_t total = 0;
  for (Eigen::Index c = 0; c < n_chunks; ++c) {
    const Eigen::Index len = c + 1 == n_chunks ? N - c * packed->chunk_step : packed->chunk_step;
    const Blocking blocking(block_queries, len, d, 1, true);
    const Eigen::Index kc = blocking.kc();
    // Unblocked in depth, the chunk's rows are packed as one block, whose whole panels are the
    // blocks of any row blocking that cuts between them.
    const Eigen::Index mc = kc == d ? len : std::min(len, blocking.mc());
    packed->chunks.push_back({kc, mc, total});
    total += packed_size(len, d, kc, mc);
  }
  packed->data.resize(total);
  double* const data = packed->data.data();
  kolp::parallel_for(static_cast<int>(n_chunks), [&](int ci) {
    const Eigen::Index c = ci;
    const PackedRows::Chunk& chunk = packed->chunks[static_cast<std::size_t>(c)];
    const Eigen::Index r0 = c * packed->chunk_step;
    const Eigen::Index len = c + 1 == n_chunks ? N - r0 : packed->chunk_step;
    const RowsMapper rows(X.data() + r0, N);
    PackRows pack;
    std::size_t at = chunk.offset;
    for (Eigen::Index i2 = 0; i2 < len; i2 += chunk.mc) {
      const Eigen::Index actual_mc = std::min(i2 + chunk.mc, len) - i2;
      for (Eigen::Index k2 = 0; k2 < d; k2 += chunk.kc) {
        const Eigen::Index actual_kc = std::min(k2 + chunk.kc, d) - k2;
        pack(data + at, rows.getSubMapper(i2, k2), actual_kc, actual_mc);
        at += aligned_up(static_cast<std::size_t>(actual_mc * actual_kc));
      }
    }
  });
  return packed;
}

void DistanceBlocks::packed_products(const Eigen::MatrixXd& X, Eigen::Index c, const Eigen::MatrixXd& Qb,
                                     double* out, Eigen::Index ld) const {
  const Eigen::Index r0 = chunk_first(c);
  const Eigen::Index len = chunk_size(c, X.rows());
  const Eigen::Index b = Qb.rows();
  const Eigen::Index d = X.cols();
  const Blocking blocking(b, len, d, 1, true);
  const Eigen::Index kc = blocking.kc();
  const Eigen::Index mc = std::min(len, blocking.mc());
  const Eigen::Index nc = std::min(b, blocking.nc());
  const PackedRows::Chunk& chunk = packed->chunks[static_cast<std::size_t>(c)];
  // The packed blocks serve where the product blocks the chunk as they were packed, or cuts one
  // block of its whole depth between panels of rows.
  const bool as_packed = kc == chunk.kc && mc == chunk.mc;
  const bool panels_of_one = kc == d && chunk.kc == d && chunk.mc == len && mc % Traits::mr == 0;
  // Sizes that the kernel's product takes another way (small ones, one query) pack anew.
  if (b + len + d < 20 || b < 2 || !(as_packed || panels_of_one)) {
    kernel_products(X, Qb, r0, len, out, ld);
    return;
  }
  // As the kernel's product does: the table cleared, then every block of the depth added to it.
  for (Eigen::Index i = 0; i < b; ++i) std::fill(out + i * ld, out + i * ld + len, 0.0);
  const TableMapper table(out, ld);
  const QueryMapper queries(Qb.data(), Qb.rows());
  thread_local std::vector<double, Eigen::aligned_allocator<double>> packed_queries;
  if (packed_queries.size() < static_cast<std::size_t>(kc * nc)) packed_queries.resize(static_cast<std::size_t>(kc * nc));
  double* const blockB = packed_queries.data();
  const bool pack_queries_once = mc != len && kc == d && nc == b;
  PackQueries pack;
  Kernel kernel;
  const double* const first = packed->data.data() + chunk.offset;
  const double* blockA = first;
  for (Eigen::Index i2 = 0; i2 < len; i2 += mc) {
    if (!as_packed) blockA = first + i2 * d;
    const Eigen::Index actual_mc = std::min(i2 + mc, len) - i2;
    for (Eigen::Index k2 = 0; k2 < d; k2 += kc) {
      const Eigen::Index actual_kc = std::min(k2 + kc, d) - k2;
      for (Eigen::Index j2 = 0; j2 < b; j2 += nc) {
        const Eigen::Index actual_nc = std::min(j2 + nc, b) - j2;
        if (!pack_queries_once || i2 == 0) pack(blockB, queries.getSubMapper(k2, j2), actual_kc, actual_nc);
        kernel(table.getSubMapper(i2, j2), blockA, blockB, actual_mc, actual_kc, actual_nc, -2.0);
      }
      blockA += aligned_up(static_cast<std::size_t>(actual_mc * actual_kc));
    }
  }
}

bool DistanceBlocks::wide(const Eigen::MatrixXd& X, Eigen::Index blk, Eigen::Index c) const {
#ifdef TARNEL_WIDE_PRODUCTS
  return block_size(blk) >= 4 && chunk_size(c, X.rows()) >= 24 && X.cols() <= kMaxWideDepth &&
         wide_products_available();
#else
  (void)X, (void)blk, (void)c;
  return false;
#endif
}

void DistanceBlocks::tail_products(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Qb, Eigen::Index r0,
                                   Eigen::Index len, double* out, Eigen::Index ld) {
  const Eigen::Index tail = len % 4;
  thread_local RowMajorMatrixXd call;
  call.resize(Qb.rows(), 24 + tail);
  kernel_products(X, Qb, r0 + len - 24 - tail, 24 + tail, call.data(), 24 + tail);
  for (Eigen::Index i = 0; i < Qb.rows(); ++i)
    for (Eigen::Index t = 0; t < tail; ++t) out[i * ld + t] = call(i, 24 + t);
}

void DistanceBlocks::kernel_products(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Qb, Eigen::Index r0,
                                     Eigen::Index len, double* out, Eigen::Index ld) {
  Eigen::Map<RowMajorMatrixXd, 0, Eigen::OuterStride<>> D(out, Qb.rows(), len, Eigen::OuterStride<>(ld));
  D.noalias() = -2.0 * (Qb * X.middleRows(r0, len).transpose());
}

void DistanceBlocks::distances(const Eigen::MatrixXd& X, Eigen::Index blk, Eigen::Index c, const Eigen::MatrixXd& Qb,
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

}  // namespace detail

}  // namespace tarnel
