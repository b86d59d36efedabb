#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/grower.hpp"
#include "partitioning/tree/histogram.hpp"
#include "partitioning/tree/routing.hpp"
#include "partitioning/tree/row_lists.hpp"

namespace kolp {

// One pending node of the breadth-first growth.
struct GrowTask {
  int node;      // index in nodes
  RowList rows;  // training rows reaching the node, in input order
  int depth;     // 0 at the root
};

namespace detail {

// What the grower and its look-ahead read, derived once from the inputs.
struct GrowContext {
  explicit GrowContext(const GrowInputs& inputs)
      : in(inputs),
        n_feat(inputs.continuous.size()),
        width(histogram_width(inputs.params.n_bins, inputs.table, n_feat)),
        // The groups know their codes' range; without them the codes are scanned.
        codes_fit(inputs.groups ? inputs.groups->codes_below(width)
                                : codes_below(inputs.codes, inputs.X.rows(), n_feat, width)),
        min_rows_to_split(2 * static_cast<std::int64_t>(inputs.params.min_samples_leaf)),
        shared(compute_threads() > 1),
        y(inputs.target.data()),
        router(inputs.X) {}

  const GrowInputs& in;
  std::size_t n_feat;
  int width;
  bool codes_fit;
  std::int64_t min_rows_to_split;
  bool shared;  // threads may fill a node's features side by side: decided once, for every histogram
  const double* y;
  NodeRouter router;
};

// The growth so far, which the look-ahead reads and adds to.
struct Growth {
  // A vector consumed from its head is the first-in-first-out queue; every
  // task is moved in and out, so row lists are never copied.
  std::vector<GrowTask> queue;
  std::size_t head = 0;
  int leaves = 0;
  Eigen::VectorXi ids;  // every row's leaf id, set when its leaf is made: every row ends in one
};

// Rows of the build per node row up to which a node fills from the codes kept feature by feature:
// closer together, each line of a column serves several of the node's rows, and the columns stream
// faster than the row-major codes; further apart, the row-major codes read one line a row instead
// of one per feature.
constexpr std::size_t kColumnFillSpread = 8;

// Whether a node of these rows, out of n, fills all its features from the codes kept feature by
// feature, if there are such.
inline bool columns_pay(RowSpan rows, Eigen::Index n) {
  return rows.size() * kColumnFillSpread >= static_cast<std::size_t>(n);
}

}  // namespace detail
}  // namespace kolp
