#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <utility>
#include <vector>

#include "partitioning/binning/bin_codes.hpp"
#include "partitioning/tree/code_groups.hpp"
#include "partitioning/tree/partition_node.hpp"
#include "partitioning/tree/split_candidate.hpp"
#include "partitioning/tree/tree_params.hpp"

namespace kolp {

// The facade's configuration, which one form of build reads its parameters from. That form is
// defined beside the configuration (partitioning/kolp_config.cpp), so that the tree needs nothing
// of the facade.
struct KOLPConfig;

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

}  // namespace kolp
