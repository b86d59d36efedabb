#pragma once

#include <Eigen/Dense>

namespace kolp {

// Spreads n_target rows over the partitions by largest remainder.
// partition_ids  n ids >= 0; X  n x d rows (read only when variance_weighted);
// returns one budget per id 0..max(partition_ids).
Eigen::VectorXi compute_budgets(const Eigen::VectorXi& partition_ids, int n_target,
                                int min_per_partition, bool variance_weighted,
                                const Eigen::MatrixXd& X, bool cap_to_count);

}  // namespace kolp
