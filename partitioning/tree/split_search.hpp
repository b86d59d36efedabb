#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "partitioning/binning/bin_codes.hpp"
#include "partitioning/tree/code_groups.hpp"
#include "partitioning/tree/histogram.hpp"
#include "partitioning/tree/row_lists.hpp"
#include "partitioning/tree/split_candidate.hpp"
#include "partitioning/tree/tree_params.hpp"
#include "partitioning/tree/uninitialized_allocator.hpp"

namespace kolp {
namespace detail {

// A candidate of a feature with missing rows: boundary j with those rows right and/or left, or, at
// j = last + 1, every present row left and the missing ones right.
struct MissingCandidate {
  int j;
  int n_left;  // present rows left of the boundary
  double sum_left;
  double sq_left;
  bool right_ok;  // valid with the missing rows right
  bool left_ok;   // valid with them left
};

// The boundaries 0 .. last of a feature that leave at least the minimum leaf on either side: one
// run of them, since the left side only grows with the boundary. end is the boundary the scan of
// the slot counts stops at.
struct ValidRun {
  Eigen::Index first = -1;
  Eigen::Index size = 0;
  Eigen::Index end = -1;
};

// Buffers sized once per build and reused by every node, so growing a tree
// allocates only the children's row lists.
struct SplitScratch {
  int width = 1;  // histogram slots per feature
  std::size_t stride = 1;  // slots from one feature's histogram to the next's
  bool codes_fit = false;  // every code the fill reads is below width, so none needs clamping
  // Each feature's slots are cleared by the fill that writes them: clearing them at the start too
  // cost a tree with many features a pass of its own.
  std::vector<Bin, UninitializedAllocator<Bin>> hist;
  std::vector<MissingCandidate> missing;  // a feature's candidates when the node has missing rows
  std::vector<ValidRun> runs;             // per feature, set by prepare_random_scoring

  // shared  the features of a node may be filled by threads side by side
  SplitScratch(std::size_t n_features, int w, bool fit, bool shared)
      : width(w), stride(histogram_stride(w, shared)), codes_fit(fit), hist(n_features * stride), runs(n_features) {}
};

// The seed of a node's split search, from its index in the tree and its depth.
std::uint64_t node_seed(int index, int depth, int random_state);

// For a random search of a node of n rows: features k0 .. k1 - 1 of its filled histograms made
// ready for score_histograms, on the thread that filled them. Each feature without missing rows
// gets its run of boundaries, and its slots up to the run's end hold their sums from the first slot
// on; scoring then reads one slot of it, where it read every slot up to its boundary, most of them
// from other threads' caches. The sums are those it would have added up itself, in the same order.
// A feature with missing rows is left as it was filled.
void prepare_random_scoring(int n, const std::vector<Eigen::VectorXd>& table, int min_leaf, std::size_t k0,
                            std::size_t k1, SplitScratch& scratch);

// Best split from the node's filled histograms: n rows whose targets sum to s and their squares to q.
// prepared  a random search whose every feature went through prepare_random_scoring
SplitCandidate score_histograms(int n, double s, double q, const std::vector<int>& continuous,
                                const std::vector<Eigen::VectorXd>& table, int min_leaf, SplitStrategy strategy,
                                std::uint64_t seed, SplitScratch& scratch, bool prepared = false);

// Best continuous split of the node's rows, its histograms filled from codes into scratch: a node's
// row-major BinCodes, or CodeGroups, whose codes are kept feature by feature.
SplitCandidate best_continuous(RowSpan rows, const BinCodes& codes,
                               const std::vector<int>& continuous, const Eigen::VectorXd& target,
                               const std::vector<Eigen::VectorXd>& table, int min_leaf, SplitStrategy strategy,
                               std::uint64_t seed, SplitScratch& scratch);
SplitCandidate best_continuous(RowSpan rows, const CodeGroups& groups,
                               const std::vector<int>& continuous, const Eigen::VectorXd& target,
                               const std::vector<Eigen::VectorXd>& table, int min_leaf, SplitStrategy strategy,
                               std::uint64_t seed, SplitScratch& scratch);

// The same for rows, every row the groups hold (0 .. n - 1 in order), its histograms summed from
// the groups, but only for the slots that the scoring reads (a random split reads those up to its
// drawn boundary).
SplitCandidate best_continuous_grouped(RowSpan rows, const CodeGroups& groups,
                                       const std::vector<int>& continuous, const Eigen::VectorXd& target,
                                       const std::vector<Eigen::VectorXd>& table, int min_leaf,
                                       SplitStrategy strategy, std::uint64_t seed, SplitScratch& scratch);

// Best split at 0 of the node's rows over the binary columns of X.
SplitCandidate best_binary(RowSpan rows, const Eigen::MatrixXd& X, const std::vector<int>& binary,
                           const Eigen::VectorXd& target);

}  // namespace detail
}  // namespace kolp
