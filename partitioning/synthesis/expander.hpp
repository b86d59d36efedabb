#pragma once

#include <Eigen/Dense>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "partitioning/kolp_config.hpp"
#include "partitioning/parallel/thread_pool.hpp"

namespace kolp {

// Everything one partition's generator needs; filled by Expander::fit_partition.
struct PartitionModel {
  std::int32_t partition_id = -1;
  std::int32_t n_samples = 0;                // n, rows of the partition
  std::vector<double> col_std;               // d spreads, sqrt(population variance + 1e-8)
  std::vector<double> laplace_scale;         // Laplace: d scaled median absolute deviations
  Eigen::VectorXd laplace_loc;               // Laplace: d column means
  Eigen::MatrixXd kde_chol;                  // MultivariateKDE: d x d lower factor, or 0 x 0
  Eigen::MatrixXd data;                      // n x d copy of the partition's continuous rows
  std::vector<std::vector<double>> copula_quantiles;  // UnivariateCopula: d tables of 2000
  std::vector<std::vector<double>> copula_grid;       // UnivariateCopula: d grids k / 1999
  Eigen::MatrixXd copula_chol;               // UnivariateCopula: d x d lower factor, or 0 x 0
  std::vector<std::vector<std::pair<int, double>>> cat_dists;  // per categorical column
  double bandwidth_factor = 1.0;             // h = n^(-1 / (d + 4)); 1.0 when n < 1
  GenerationStrategy strategy = GenerationStrategy::Auto;  // after resolution of Auto
};

// Per-partition generative models and the synthetic rows drawn from them.
// Owners value-initialise it; it owns its pool, so it is move-only.
struct Expander {
  std::vector<PartitionModel> models;  // indexed by partition id
  std::vector<int> continuous_cols;
  std::vector<int> categorical_cols;
  std::int32_t n_features = 0;         // width of every generate result
  std::int32_t n_continuous = 0;
  bool fitted = false;
  std::unique_ptr<ThreadPool> pool;    // made by the first prepare with n_threads > 1

  // n rows, d columns; returns the strategy that Auto resolves to.
  static GenerationStrategy auto_select_strategy(int n, int d);

  // X_cont  n x d continuous rows, X_cat  n x k categorical rows (k may be 0);
  // returns the fitted model of the partition. Reads no member.
  PartitionModel fit_partition(const Eigen::MatrixXd& X_cont, const Eigen::MatrixXd& X_cat,
                               int partition_id, GenerationStrategy strategy) const;

  // X  N x D rows, partition_ids  N ids >= 0, column lists index X's columns;
  // fits one model per id 0..max id. bandwidth is accepted and not read.
  void prepare(const Eigen::MatrixXd& X, const Eigen::VectorXi& partition_ids,
               const std::vector<int>& continuous_cols, const std::vector<int>& categorical_cols,
               GenerationStrategy strategy, const std::string& bandwidth, int n_threads);

  // counts  one row count per partition (at most models.size() entries);
  // returns sum(counts) x n_features rows, partition after partition.
  Eigen::MatrixXd generate(const Eigen::VectorXi& counts, int seed) const;
};

}  // namespace kolp
