#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "partitioning/binning/bin_codes.hpp"
#include "partitioning/kolp_config.hpp"

namespace kolp {

// A node whose rows x continuous features reach this fills its histograms over the compute pool,
// its features shared out between the threads in groups of at least 2; smaller nodes are quicker
// on one thread.
constexpr std::int64_t kDefaultParallelHistogramWork = 120000;
std::int64_t parallel_histogram_work();
// work  the new threshold; 0 or less restores the default (tests lower it to reach the pool)
void set_parallel_histogram_work(std::int64_t work);

// Whether histograms are filled with 256-bit vector adds where the processor has them (the
// default). Both fills give the same bits; tests turn this off to compare them.
bool vector_histograms();
void set_vector_histograms(bool on);

// A level of a tree whose splittable nodes reach this many rows x continuous features in all, two
// nodes or more, finds their splits at once on the compute pool, each node's features filled in
// groups of at least 2, as many as the node's share of the level's rows asks for.
constexpr std::int64_t kDefaultParallelLevelWork = 120000;
std::int64_t parallel_level_work();
// work  the new threshold; 0 or less restores the default (tests lower it to reach the pool)
void set_parallel_level_work(std::int64_t work);

// A node with this many rows or more sends them to its children in chunks of a quarter of it, on
// the compute pool.
constexpr std::int64_t kDefaultParallelRouteRows = 16384;
std::int64_t parallel_route_rows();
// rows  the new threshold; 0 or less restores the default (tests lower it to reach the pool)
void set_parallel_route_rows(std::int64_t rows);

// One node of a partition tree; a leaf keeps feature -1 and threshold 0.0. The members are laid out
// by size, so that a node takes 40 bytes instead of 48: a boosting model stores thousands of trees.
struct PartitionNode {
  int feature = -1;           // column of X split on; -1 in a leaf
  int left = -1;              // index in nodes of the left child
  int right = -1;             // always left + 1
  int leaf_id = -1;           // partition id, 0 .. n_leaves - 1
  double threshold = 0.0;     // rows with X(r, feature) <= threshold go left
  double value = 0.0;         // mean training target of the leaf's rows
  bool binary_split = false;  // split on a binary feature (threshold 0.0)
  bool missing_left = false;  // rows with NaN in feature go left (they go right otherwise)
  bool is_leaf = false;

  PartitionNode() = default;
  // The split, then the children, then the leaf.
  PartitionNode(int feature, double threshold, bool binary_split, bool missing_left, int left, int right,
                bool is_leaf, int leaf_id, double value)
      : feature(feature),
        left(left),
        right(right),
        leaf_id(leaf_id),
        threshold(threshold),
        value(value),
        binary_split(binary_split),
        missing_left(missing_left),
        is_leaf(is_leaf) {}
};

// Best split found by an evaluator; found is false when no candidate was valid.
struct SplitCandidate {
  bool found = false;
  int feature = -1;        // column index of X
  double threshold = 0.0;
  bool is_binary = false;
  double gain = -1.0;
  int bin = -1;            // bin boundary j of a continuous candidate
  bool missing_left = false;  // the node's missing rows for feature go left
};

// Leaves the elements of a vector it allocates as they come, for vectors that are written in full
// before they are read.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The rows of a node as a tree grows, written in full before anything reads them. A new list is
// left unset, so that one the pool's threads write is not first zeroed by a single thread, which
// would take every line of it, one at a time, from the caches of the threads that last wrote that
// memory; a route on one thread clears its own lists first, where that pays.
using RowList = std::vector<int, UninitializedAllocator<int>>;

// The rows a kernel reads, from a tree's own list or any other.
class RowSpan {
 public:
  RowSpan(const std::vector<int>& rows) : data_(rows.data()), size_(rows.size()) {}
  RowSpan(const RowList& rows) : data_(rows.data()), size_(rows.size()) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const int* begin() const { return data_; }
  const int* end() const { return data_ + size_; }
  int operator[](std::size_t i) const { return data_[i]; }

 private:
  const int* data_;
  std::size_t size_;
};

// One pending node of the breadth-first growth.
struct GrowTask {
  int node;      // index in nodes
  RowList rows;  // training rows reaching the node, in input order
  int depth;     // 0 at the root
};

class CodeGroups;

// What a tree is grown with, for callers that have no KOLPConfig to hand.
struct TreeParams {
  std::int64_t leaf_limit;       // most leaves, 0 .. 2^30 - 1
  int min_samples_leaf;          // fewest rows per leaf; below 1 acts as 1
  int max_depth;
  int n_bins;                    // bins of the threshold table when the tree makes its own
  SplitStrategy split_strategy;
  int random_state;
};

// Histogram variance-reduction regression tree grown breadth-first. Its leaves
// are the partitions of the facade and the weak learners of the boosting loops.
class PartitionTree {
 public:
  // The bin codes of the continuous features, one column each.
  using Codes = BinCodes;

  std::vector<PartitionNode> nodes;          // root at 0, in order of creation
  std::vector<double> feature_importances;   // length d: summed split gains, normalised when total > 0
  int n_features = 0;                        // columns of X at the last build
  int n_leaves = 0;
  bool fitted = false;
  std::vector<Eigen::VectorXd> threshold_table;  // entry k: thresholds of table_features[k]
  std::vector<int> table_features;               // continuous list the table was made for
  std::vector<int> binary_features;              // binary list of the last build
  int n_bins = 32;                               // configuration n_bins at the last build
  bool table_valid = false;

  // n samples, d features; returns (leaf limit, minimum leaf size).
  static std::pair<int, int> auto_tune_params(int n, int d, bool flag);

  // Best continuous split of the node rows; codes n x F (column k codes continuous[k]),
  // target length n, table one entry per continuous feature.
  static SplitCandidate evaluate_continuous_splits(const std::vector<int>& rows, const Codes& codes,
                                                   const std::vector<int>& continuous,
                                                   const Eigen::VectorXd& target,
                                                   const std::vector<Eigen::VectorXd>& table,
                                                   int n_bins, int min_samples_leaf,
                                                   SplitStrategy strategy, std::uint64_t seed);

  // Best split at 0 of the node rows over the binary columns of X (n x d); target length n.
  SplitCandidate evaluate_binary_splits(const std::vector<int>& rows, const Eigen::MatrixXd& X,
                                        const std::vector<int>& binary,
                                        const Eigen::VectorXd& target) const;

  // X n x d, codes n x F for the F continuous features, target length n;
  // returns the partition id of every row (length n). groups, when given, are those of these
  // codes (n rows, F features): the root then sums them instead of filling its histograms.
  // The leaf limit and minimum leaf are cfg's n_partitions and min_samples_leaf, or those
  // auto_tune_params gives for X when cfg.auto_tune is set.
  Eigen::VectorXi build(const Eigen::MatrixXd& X, const Codes& codes,
                        const std::vector<int>& continuous, const std::vector<int>& binary,
                        const Eigen::VectorXd& target, const KOLPConfig& cfg,
                        const CodeGroups* groups = nullptr);

  // The same build with its parameters given outright.
  Eigen::VectorXi build(const Eigen::MatrixXd& X, const Codes& codes,
                        const std::vector<int>& continuous, const std::vector<int>& binary,
                        const Eigen::VectorXd& target, const TreeParams& params,
                        const CodeGroups* groups = nullptr);

  // The same build on a threshold table the caller keeps (at least one entry per continuous
  // feature, entry k the thresholds of continuous[k]): the tree stores no table, so trees grown
  // on one shared table do not each copy it.
  Eigen::VectorXi build(const Eigen::MatrixXd& X, const Codes& codes,
                        const std::vector<int>& continuous, const std::vector<int>& binary,
                        const Eigen::VectorXd& target, const TreeParams& params,
                        const std::vector<Eigen::VectorXd>& table, const CodeGroups* groups = nullptr);

  // X m x (at least n_features); returns the leaf id of every row (length m).
  Eigen::VectorXi apply(const Eigen::MatrixXd& X) const;

  // X m x (at least n_features); out is resized to m and filled with leaf values.
  void predict_into(const Eigen::MatrixXd& X, Eigen::VectorXd& out) const;

  // X m x (at least n_features); returns the leaf value of every row (length m).
  Eigen::VectorXd predict(const Eigen::MatrixXd& X) const;

 private:
  // Grows on table, the arrays already checked, and takes the grown tree over.
  Eigen::VectorXi grow_on(const Eigen::MatrixXd& X, const Codes& codes, const std::vector<int>& continuous,
                          const std::vector<int>& binary, const Eigen::VectorXd& target, const TreeParams& params,
                          const std::vector<Eigen::VectorXd>& table, const CodeGroups* groups);
};

// Rows 0 .. n - 1 of a code matrix grouped by code, feature by feature, each group in row order.
// Trees built on the same codes (the boosting rounds between two re-samplings) share one: a root
// that sums its groups' targets in order gets its histograms bit for bit as a fill over its rows
// would, and sums only the slots its split search reads.
class CodeGroups {
 public:
  CodeGroups() = default;
  // codes at least n x n_features; groups columns 0 .. n_features - 1 of rows 0 .. n - 1. Without
  // keep_rows only the codes' columns and counts are kept, not the rows by code.
  CodeGroups(const PartitionTree::Codes& codes, Eigen::Index n, std::size_t n_features, bool keep_rows = true);
  // Whether a root of n rows and n_features features reads the rows by code (it fills on one
  // thread), as the current thread count decides.
  static bool root_reads_rows(Eigen::Index n, std::size_t n_features);

  Eigen::Index n_rows() const { return n_rows_; }
  std::size_t n_features() const { return n_features_; }
  bool keeps_rows() const { return keeps_rows_; }
  // Feature k's rows, code 0's first; code c's are at positions starts(k)[c] .. starts(k)[c + 1] - 1.
  // Up to 65,536 rows they are kept in 16 bits (narrow_rows), which halves what a root reads.
  bool narrow() const { return n_rows_ <= kNarrowRows; }
  const std::uint16_t* narrow_rows(std::size_t k) const { return narrow_.data() + k * static_cast<std::size_t>(n_rows_); }
  const int* wide_rows(std::size_t k) const { return wide_.data() + k * static_cast<std::size_t>(n_rows_); }
  int row(std::size_t k, std::size_t i) const { return narrow() ? int{narrow_rows(k)[i]} : wide_rows(k)[i]; }
  const int* starts(std::size_t k) const { return starts_.data() + k * (kCodes + 1); }
  // Feature k's codes of rows 0 .. n - 1, in row order: a fill of a few features over many rows
  // reads these instead of every row's whole line of codes.
  const std::uint8_t* column(std::size_t k) const { return columns_.data() + k * static_cast<std::size_t>(n_rows_); }
  // True when every code is below width.
  bool codes_below(int width) const;

  static constexpr std::size_t kCodes = 256;
  static constexpr Eigen::Index kNarrowRows = 65536;

 private:
  // Rows per block below which a block of its own does not repay its counters.
  static constexpr Eigen::Index kBlockRows = 8192;
  // Features x blocks at most: each block keeps kCodes counters per feature.
  static constexpr std::size_t kMostBlockCounters = 4096;
  // Blocks of rows the columns and counts are shared out in; 1 keeps them feature by feature.
  static std::size_t row_blocks(Eigen::Index n, std::size_t n_features);
  void columns_by_blocks(const PartitionTree::Codes& codes, std::size_t blocks);

  Eigen::Index n_rows_ = 0;
  std::size_t n_features_ = 0;
  bool keeps_rows_ = false;
  // Written in full by the grouping, so not first cleared by the one thread that makes them.
  std::vector<std::uint16_t, UninitializedAllocator<std::uint16_t>> narrow_;  // the rows when narrow()
  std::vector<int, UninitializedAllocator<int>> wide_;                        // the rows otherwise
  std::vector<int> starts_;
  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> columns_;  // the codes feature by feature
};

}  // namespace kolp
