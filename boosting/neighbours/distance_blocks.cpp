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
    : panels(std::move(aids.panels)), screens(std::move(aids.screens)) {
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
  kernel_products(X, Qb, r0, len, out, ld);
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
