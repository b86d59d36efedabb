#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "partitioning/tree/growth.hpp"
#include "partitioning/tree/row_lists.hpp"
#include "partitioning/tree/split_candidate.hpp"
#include "partitioning/tree/split_search.hpp"

namespace kolp {
namespace detail {

// Continuous candidates found ahead for queue positions from() on, while the loop reaches them:
// the nodes of one level at once, one node per task on the compute pool. A candidate depends on
// the node's rows and seed alone, so it is the one the loop would find itself. Without binary
// features the candidate is the node's split, and those nodes' rows are routed ahead too.
class LevelLookahead {
 public:
  struct Routed {
    bool done = false;
    std::size_t n_left = 0;
    RowList right;
    std::optional<double> leaf_sum;  // a leaf's rows labelled ahead: their targets' sum
  };

  explicit LevelLookahead(const GrowContext& ctx) : ctx_(ctx) {}

  // Whether queue position at lies past the nodes found ahead.
  bool passed(std::size_t at) const { return at >= from_ + ahead_.size(); }
  // Looks ahead from the growth's head; afterwards its head is covered.
  void find(Growth& g);
  std::optional<SplitCandidate>& candidate(std::size_t at) { return ahead_[at - from_]; }
  Routed& routed(std::size_t at) { return routed_[at - from_]; }

 private:
  void label_leaves(Growth& g);
  std::vector<std::size_t> splitting_nodes(const Growth& g, int depth, std::int64_t& work);
  std::vector<SplitCandidate> score_level(Growth& g, const std::vector<std::size_t>& nodes);
  void route_large(Growth& g, const std::vector<std::size_t>& nodes, const std::vector<SplitCandidate>& found);

  const GrowContext& ctx_;
  std::vector<std::optional<SplitCandidate>> ahead_;
  std::vector<Routed> routed_;
  // Histograms of the nodes of a level found ahead, kept for the next level.
  std::vector<SplitScratch> level_scratch_;
  std::size_t from_ = 0;
};

}  // namespace detail
}  // namespace kolp
