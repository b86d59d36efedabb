#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <optional>
#include <vector>

namespace kolp {

// Selection run inside every partition by reduce. OrthantStratified is a
// second name for the per-partition variance order; any other value selects
// nothing.
enum class ReductionMethod : std::int32_t {
  CentroidFPS = 0,
  MedoidFPS = 1,
  VarianceOrdered = 2,
  Stratified = 3,
  OrthantStratified = 4,
};

// Thins X to about n_target rows, partition by partition.
// X  n x d rows; ids  at least n partition ids >= 0; max_partitions  when
// given, only ids below it take part; seed + p seeds Stratified in partition p;
// n_threads > 1 runs the partitions on this thread's own pool.
// Returns row indices into X, partition after partition in id order.
std::vector<int> reduce(const Eigen::MatrixXd& X, const Eigen::VectorXi& ids, int n_target,
                        ReductionMethod method, bool variance_weighted,
                        std::optional<int> max_partitions, int seed, int n_threads);

}  // namespace kolp
