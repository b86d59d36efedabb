#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <memory>
#include <vector>

#include "boosting/neighbours/distance_table.hpp"

namespace tarnel {

namespace detail {

// N  reference rows; returns how many queries share one block of the distance computation (a
// multiple of 4), or 0 for a single block of all queries
int noise_block_queries(int N);
// N x d reference rows; returns the rows of X per chunk of the distance computation (a multiple
// of 24), or 0 for all rows at once
int noise_chunk_rows(int N, int d);

// X's rows cut into chunks as a search cuts them (chunk_step rows a chunk, the last one taking the
// rest), each chunk packed as the matrix kernel packs the rows of its product with a block of
// block_queries queries: per block of mc rows and kc columns, in the kernel's order. A search
// whose products the wide kernels do not take then packs a chunk once, not once per block of
// queries, and the kernel adds exactly as before. A block whose blocking differs (a short last one)
// packs its chunks itself.
struct PackedRows {
  struct Chunk {
    Eigen::Index kc;
    Eigen::Index mc;
    std::size_t offset;  // of its first packed block in data
  };
  Eigen::Index chunk_step = 0;
  Eigen::Index block_queries = 0;
  std::vector<Chunk> chunks;
  std::vector<double, Eigen::aligned_allocator<double>> data;
};

// X  N x d rows, cut as a search of blocks of block_queries (>= 1) queries and chunks of chunk_rows
// rows (0: all at once) cuts them; null where the wide products take the rows (d up to
// kMaxWideDepth on a processor that has them) or a chunk would be too short to cut.
std::shared_ptr<const PackedRows> packed_rows(const Eigen::MatrixXd& X, int block_queries, int chunk_rows);

// What a search may know of X's rows before it starts, all optional: their squared norms, the rows
// laid out in panels (row_panels) and for the single-precision pass (row_screens), and packed for
// the matrix kernel (packed_rows).
struct RowAids {
  std::shared_ptr<const Eigen::VectorXd> norms;
  std::shared_ptr<const std::vector<double>> panels;
  std::shared_ptr<const std::vector<float>> screens;
  std::shared_ptr<const PackedRows> packed;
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
  std::shared_ptr<const PackedRows> packed;           // X as packed_rows packs it, or null
  Eigen::MatrixXf rough_q;                             // Q in single precision, with screens
  Eigen::Index n_blocks = 1;
  Eigen::Index block_step = 0;
  Eigen::Index n_chunks = 1;
  Eigen::Index chunk_step = 0;

  // aids  what is known of the rows already
  DistanceBlocks(const Eigen::MatrixXd& X, const std::vector<int>& queries, int block_queries, int chunk_rows,
                 RowAids aids = {});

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
                double* out, Eigen::Index ld) const;

  // Blocks of at least 4 queries and chunks of at least 24 rows are what the kernel gets from the
  // pieces the estimate cuts, and they take the wide products.
  bool wide(const Eigen::MatrixXd& X, Eigen::Index blk, Eigen::Index c) const;

  // The products of the last len % 4 rows of a wide chunk (r0, len), which go through the kernel
  // once more in a call over the 24 rows before them too, that gives them their own path.
  static void tail_products(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Qb, Eigen::Index r0, Eigen::Index len,
                            double* out, Eigen::Index ld);

  // The products of chunk c from the kernel, its rows taken from their packed copy (packed, cut as
  // this search is cut) where the kernel would pack them alike: the same bits as kernel_products.
  void packed_products(const Eigen::MatrixXd& X, Eigen::Index c, const Eigen::MatrixXd& Qb, double* out,
                       Eigen::Index ld) const;

  // The products of rows r0 .. r0 + len - 1 of X, every one from the kernel.
  static void kernel_products(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Qb, Eigen::Index r0, Eigen::Index len,
                              double* out, Eigen::Index ld);

  // The squared distance from its product: (-2 q.r + |q|^2) + |r|^2, cancellation's tiny negatives
  // (nearly coinciding rows) set to 0; NaN stays NaN.
  static double distance(double product, double q_norm, double r_norm) {
    const double v = (product + q_norm) + r_norm;
    return v < 0.0 ? 0.0 : v;
  }

  // Squared distances of the queries of block blk (already in Qb) to the rows of chunk c into
  // out, row by row with stride ld.
  void distances(const Eigen::MatrixXd& X, Eigen::Index blk, Eigen::Index c, const Eigen::MatrixXd& Qb,
                 double* out, Eigen::Index ld) const;
};

// X  N x d rows, queries  m rows of X, block_queries and chunk_rows  as returned above (or any
// other valid value); returns the m x N table of squared distances, computed piece by piece as
// the neighbour search computes it
RowMajorMatrixXd blocked_distance_table(const Eigen::MatrixXd& X, const std::vector<int>& queries,
                                        int block_queries, int chunk_rows);

}  // namespace detail

}  // namespace tarnel
