#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "partitioning/binning/binner.hpp"
#include "partitioning/synthesis/expander.hpp"
#include "partitioning/kolp_config.hpp"
#include "partitioning/tree/partition_tree.hpp"
#include "partitioning/selection/reduce.hpp"
#include "partitioning/geometry/whitener.hpp"

namespace kolp {

// Summary of one partition of the training rows.
struct PartitionInfo {
  int id;                // partition id
  int size;              // training rows with that id
  double mean_abs_z;     // mean over its rows of (sum of |z|) / d
  double norm_variance;  // mean of |z|^2 minus the squared mean of |z|
};

// Partitioning facade for one data set: standardises, bins, grows the
// partition tree on a geometric target (optionally blended with a response)
// and prepares one generative model per partition. Create it through
// std::make_shared; it is not copyable since its expander owns a thread pool.
class KOLP {
 public:
  KOLPConfig config;                     // fixed for the object's life, seed included
  Whitener whitener{};                   // fitted on the training rows
  Binner binner{};                       // fitted on the continuous standardised columns
  PartitionTree tree{};                  // the partitioner; its leaves are the partitions
  Expander expander{};                   // one generative model per partition; owns a pool
  Eigen::MatrixXd X_z;                   // n x d standardised training rows
  Eigen::MatrixXd X_orig;                // n x d training rows, input scale
  Eigen::VectorXi partition_ids;         // n leaf ids from 0
  bool fitted = false;
  BinCodes bin_codes;                    // n x c codes; column k codes continuous_features[k]
  std::vector<int> continuous_features;  // ascending; more than two distinct values
  std::vector<int> binary_features;      // ascending; at most two distinct values
  Eigen::VectorXd geom_target;           // n values, unblended; base of every refit's blend
  bool partitions_unchanged = false;     // the last refit kept every row's id
  // bin_codes kept feature by feature for the tree's root: made when a build first wants them and
  // kept for the refits, whose codes are the fit's. Whoever changes bin_codes resets it.
  std::shared_ptr<const CodeGroups> code_groups;

  // config  kept for the object's whole life
  explicit KOLP(KOLPConfig config);
  KOLP(const KOLP&) = delete;
  KOLP& operator=(const KOLP&) = delete;

  // text  method name; throws std::invalid_argument when unknown
  static ReductionMethod parse_reduction_method(const std::string& text);
  // text  strategy name; throws std::invalid_argument when unknown
  static GenerationStrategy parse_generation_strategy(const std::string& text);

  // X  n x d training rows; y  optional n responses; feature_types  not read
  KOLP& fit(const Eigen::MatrixXd& X, std::optional<Eigen::VectorXd> y = std::nullopt,
            std::optional<std::vector<std::string>> feature_types = std::nullopt);
  // y  optional n responses for the fitted rows; y_weight < 0 or NaN: configured weight
  KOLP& refit(std::optional<Eigen::VectorXd> y, double y_weight);

  // about n (or ratio * N, or N / 2) training-row indices, partition by partition
  std::vector<int> reduce_indices(std::optional<int> n, std::optional<double> ratio,
                                  const std::string& method, bool variance_weighted,
                                  std::optional<int> max_partitions) const;
  // the rows of X_orig that reduce_indices picks, in its order; k x d
  Eigen::MatrixXd reduce(std::optional<int> n, std::optional<double> ratio,
                         const std::string& method, bool variance_weighted,
                         std::optional<int> max_partitions) const;
  // about n synthetic rows in input scale, partition by partition; the last four
  // arguments are not read
  Eigen::MatrixXd expand(int n, bool variance_weighted, std::optional<float> unused_float = std::nullopt,
                         const std::string& strategy = std::string(), bool unused_flag = false,
                         std::optional<int> unused_int = std::nullopt) const;
  // X_orig (N x d) followed by expand(n, variance_weighted); the int is not read
  Eigen::MatrixXd augment(int n, bool variance_weighted,
                          std::optional<int> unused_int = std::nullopt) const;
  // X  m x d rows in input scale; returns m partition ids
  Eigen::VectorXi apply(const Eigen::MatrixXd& X) const;
  // X  m x d rows in input scale; returns m x d standardised rows
  Eigen::MatrixXd to_z(const Eigen::MatrixXd& X) const;
  // distinct partition ids, ascending (empty before the first fit)
  std::vector<int> unique_partitions() const;
  // one record for every id 0..max id
  std::vector<PartitionInfo> get_partitions() const;
  // X  m x d rows in input scale; returns m distances to the nearest training row
  Eigen::VectorXd compute_novelty(const Eigen::MatrixXd& X) const;
  // X  n x d; returns (leaf limit, minimum leaf size) for such data
  static std::pair<int, int> recommend_params(const Eigen::MatrixXd& X);

 private:
  // The partition tree grown on X_z's codes for target; returns every row's partition id.
  Eigen::VectorXi build_tree(const Eigen::VectorXd& target);
};

}  // namespace kolp
