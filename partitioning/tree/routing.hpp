#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <vector>

#include "partitioning/tree/row_lists.hpp"
#include "partitioning/tree/split_candidate.hpp"

namespace kolp {
namespace detail {

// Left rows of [begin, end) (value <= threshold, or NaN when missing_left) are compacted in place from
// begin, right rows go to the same positions of right; both sides keep input order. Returns the left
// count.
std::size_t route_range(int* rows, std::size_t begin, std::size_t end, const double* col, double threshold,
                        bool missing_left, int* right);

// One node's rows to route: the left ones stay at the head of rows (which keeps its length), the
// right ones go to right.
struct RouteJob {
  RowList* rows;
  RowList* right;
  const double* col;
  double threshold;
  bool missing_left;
  std::size_t n_left = 0;
};

// Routes the nodes' rows as route_range does, each node's rows in chunks of chunk_rows on the compute
// pool; the chunks' sides then close up in order, so the result is that of one pass.
void route_chunked(std::vector<RouteJob>& jobs, std::size_t chunk_rows);

// How a build sends a node's rows to its children: a node of at least large_rows() rows in chunks of
// a quarter of that on the compute pool, a smaller one in one pass. The threshold is read once, so
// that every node of a build is routed alike.
class NodeRouter {
 public:
  // X  the build's rows, whose columns the splits read
  explicit NodeRouter(const Eigen::MatrixXd& X);

  std::size_t large_rows() const { return large_rows_; }
  std::size_t chunk_rows() const { return chunk_rows_; }
  // The column of X that split c reads.
  const double* column(const SplitCandidate& c) const {
    return X_.data() + static_cast<Eigen::Index>(c.feature) * X_.rows();
  }
  // Left rows go to the head of the node's list, right rows to right; both sides keep input order.
  // Returns the left count; the list keeps its length.
  std::size_t route(RowList& rows, const SplitCandidate& c, RowList& right) const;

 private:
  const Eigen::MatrixXd& X_;
  std::size_t large_rows_;
  std::size_t chunk_rows_;
};

// Undoes a route: a node that ends as a leaf keeps its rows in input order, which is ascending.
void unroute(RowList& rows, std::size_t n_left, const RowList& right);

}  // namespace detail
}  // namespace kolp
