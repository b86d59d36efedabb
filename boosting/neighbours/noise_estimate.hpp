#pragma once

#include <Eigen/Dense>

#include <memory>
#include <vector>

namespace tarnel {

// Row-per-query distance table, so that one query's distances are contiguous.
using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Q  m x d query rows, R  n x d reference rows; out becomes the m x n table of squared distances
// (-2 q.r + |q|^2 + |r|^2 from one matrix product, negatives set to 0)
void squared_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, Eigen::MatrixXd& out);
// The same table stored row by row.
void squared_distance_table(const Eigen::MatrixXd& Q, const Eigen::MatrixXd& R, RowMajorMatrixXd& out);

// X  N x d rows, y  N targets, k  neighbours asked for, seed  query shuffle seed;
// returns the share of y's variance that survives k-neighbour smoothing, mapped to [0, 1]
double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed);

// The nearest rows that earlier estimates on the same rows found for their queries. A row's
// neighbours depend on the rows alone, not on the targets or on which other rows are queried with
// it, so a later estimate on the same rows takes them from here instead of measuring again. The
// caller clears the cache whenever the rows may have changed; a cache that meets rows of another
// shape or at another address starts afresh by itself.
struct NeighbourCache {
  const double* rows_data = nullptr;
  Eigen::Index n_rows = -1;
  Eigen::Index n_cols = -1;
  int heap = 0;               // rows kept per query: the neighbours asked for and the query itself
  std::vector<int> nearest;   // heap rows per row of X, nearest first, where known
  std::vector<char> known;
  // The rows' squared norms, which every search on them measures with, and the rows in panels of 8
  // that the distance kernel reads (null where it reads X itself).
  std::shared_ptr<const Eigen::VectorXd> row_norms;
  std::shared_ptr<const std::vector<double>> row_panels;
  // The same panels in single precision, each with a column of its rows' halved norms, with which
  // the kernel first rules out rows that cannot be near (null where it cannot rule out soundly).
  std::shared_ptr<const std::vector<float>> row_screens;
  const double* norms_data = nullptr;
  Eigen::Index norms_rows = -1;
  Eigen::Index norms_cols = -1;

  // A search started by search_neighbours_ahead, taken in by the next estimate.
  struct Ahead;
  std::unique_ptr<Ahead> ahead;

  NeighbourCache();
  ~NeighbourCache();  // stops a search ahead
  NeighbourCache(const NeighbourCache&) = delete;
  NeighbourCache& operator=(const NeighbourCache&) = delete;

  // Forgets every row and stops a search ahead.
  void clear();
};

// As above; neighbours come from cache where it knows them, and those it does not are added to it.
double estimate_noise_modulation(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k, int seed,
                                 NeighbourCache& cache);

// Starts on the compute pool's workers the search for the neighbours that
// estimate_noise_modulation(*X, y, k, seed, cache) will need and cache does not know, while the
// caller goes on; that estimate, or the next one on the same rows, takes them in. *X must not
// change until then. The neighbours found are the same as the estimate would find itself.
void search_neighbours_ahead(std::shared_ptr<const Eigen::MatrixXd> X, int k, int seed, NeighbourCache& cache);

namespace detail {

// N  reference rows; returns how many queries share one block of the distance computation (a
// multiple of 4), or 0 for a single block of all queries
int noise_block_queries(int N);
// N x d reference rows; returns the rows of X per chunk of the distance computation (a multiple
// of 24), or 0 for all rows at once
int noise_chunk_rows(int N, int d);

// X  N x d rows, queries  m rows of X, block_queries and chunk_rows  as returned above (or any
// other valid value); returns the m x N table of squared distances, computed piece by piece as
// the smoothing below computes it
RowMajorMatrixXd blocked_distance_table(const Eigen::MatrixXd& X, const std::vector<int>& queries,
                                        int block_queries, int chunk_rows);

// X  N x d rows, y  N targets, queries  rows of X, k_eff  1 .. N - 1; returns per query the mean
// target of its k_eff nearest other rows, the query blocks spread over the compute pool
Eigen::VectorXd smoothed_neighbour_means(const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                         const std::vector<int>& queries, int k_eff, int block_queries,
                                         int chunk_rows);

// X  N x d rows, queries  m rows of X, k_eff  1 .. N - 1; returns m x (k_eff + 1) row numbers:
// per query its k_eff + 1 nearest rows (itself among them, as a rule), nearest first
std::vector<int> nearest_rows(const Eigen::MatrixXd& X, const std::vector<int>& queries, int k_eff,
                              int block_queries, int chunk_rows);

}  // namespace detail

}  // namespace tarnel
