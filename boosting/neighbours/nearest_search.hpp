#pragma once

#include <Eigen/Dense>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "boosting/neighbours/distance_blocks.hpp"
#include "boosting/neighbours/distance_kernels.hpp"

namespace tarnel {

namespace detail {

// A candidate neighbour: its distance travels with it, since the chunk it came from is gone.
struct Candidate {
  double dist;
  int row;
};

// Per-thread buffers of a search.
struct SearchScratch;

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
  void chunk(SearchScratch& s, Candidate* heaps, Eigen::Index blk, Eigen::Index c) const;
  void finish(Candidate* heaps, Eigen::Index blk);
#ifdef TARNEL_WIDE_PRODUCTS
  void screened_chunk(SearchScratch& s, Candidate* heaps, Eigen::Index q0, Eigen::Index b, Eigen::Index r0,
                      Eigen::Index len) const;
#endif
  std::vector<Candidate> unit_heaps;                // heap + 1 per query
  std::unique_ptr<std::atomic<int>[]> chunks_done;  // per block; -1 once one of its units failed
  std::atomic<bool> stopped{false};
};

// X  N x d rows, queries  rows of X, k_eff  1 .. N - 1, aids  what is known of the rows already,
// units  a search run as units rather than blocks; returns the search cut as the estimate cuts it
NearestSearch make_search(const Eigen::MatrixXd& X, const std::vector<int>& queries, int k_eff, RowAids aids,
                          bool units = false);

// X  N x d rows, queries  m rows of X, k_eff  1 .. N - 1; returns m x (k_eff + 1) row numbers:
// per query its k_eff + 1 nearest rows (itself among them, as a rule), nearest first
std::vector<int> nearest_rows(const Eigen::MatrixXd& X, const std::vector<int>& queries, int k_eff,
                              int block_queries, int chunk_rows);

}  // namespace detail

}  // namespace tarnel
