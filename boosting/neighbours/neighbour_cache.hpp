#pragma once

#include <Eigen/Dense>

#include <memory>
#include <vector>

namespace tarnel {

namespace detail {
struct PackedRows;
}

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
  // Rows too wide for the panels, packed for the matrix kernel as a search cuts them (null
  // otherwise).
  std::shared_ptr<const detail::PackedRows> row_packed;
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

namespace detail {

// True when cache holds the rows of X with heap rows kept per query.
bool cache_holds(const NeighbourCache& cache, const Eigen::MatrixXd& X, int heap);

// Sets the cache up for X and heap rows per query, unless it holds them already.
void hold_rows(NeighbourCache& cache, const Eigen::MatrixXd& X, int heap);

// found  heap rows per query of queries, nearest first; the cache knows them from now on.
void store_nearest(NeighbourCache& cache, const std::vector<int>& queries, const std::vector<int>& found);

}  // namespace detail

}  // namespace tarnel
