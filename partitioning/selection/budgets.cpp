/*
 * Splits a target number of picks among partitions in proportion to a weight, which is either the
 * partition's row count or the mean absolute value of its rows in X. Shares are rounded down,
 * raised to the minimum, and then one pass moves single units towards the target, ordered by the
 * fractions that rounding cut off. Arguments are checked before anything is sized from the ids.
 * The minimum and the row counts limit that pass, so the sum of the budgets can differ from the
 * target.
 */
#include "partitioning/selection/budgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace kolp {

namespace {

// A task's rows of the row means: two tasks a thread, within these bounds.
constexpr std::ptrdiff_t kBudgetMinRows = 256;
constexpr std::ptrdiff_t kBudgetMostRows = 8192;

void check_arguments(const Eigen::VectorXi& ids, bool variance_weighted, const Eigen::MatrixXd& X) {
  if (ids.size() == 0) throw std::invalid_argument("compute_budgets: partition_ids is empty");
  for (Eigen::Index i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0) {
      throw std::invalid_argument("compute_budgets: partition_ids[" + std::to_string(i) + "] is " +
                                  std::to_string(ids[i]) + ", ids must be 0 or greater");
    }
  }
  // X is looked at only for the weighted form, so other callers may pass an empty matrix.
  if (!variance_weighted) return;
  if (X.rows() < ids.size()) {
    throw std::invalid_argument(
        size_mismatch("compute_budgets", "X", X.rows(), "rows", "partition_ids", ids.size(), "entries"));
  }
  if (X.cols() < 1) throw std::invalid_argument("compute_budgets: X has 0 columns, needs at least 1");
}

}  // namespace

Eigen::VectorXi compute_budgets(const Eigen::VectorXi& partition_ids, int n_target,
                                int min_per_partition, bool variance_weighted,
                                const Eigen::MatrixXd& X, bool cap_to_count) {
  check_arguments(partition_ids, variance_weighted, X);
  const Eigen::Index n = partition_ids.size();
  // Ids index the arrays directly, so gaps count as partitions: ids 0 and 3 alone give P = 4, with
  // two empty ones. Widening before adding 1 keeps the largest int id from overflowing.
  const Eigen::Index P = static_cast<Eigen::Index>(partition_ids.maxCoeff()) + 1;

  std::vector<int> count(static_cast<std::size_t>(P), 0);
  for (Eigen::Index i = 0; i < n; ++i) ++count[partition_ids[i]];

  std::vector<double> weight(static_cast<std::size_t>(P), 0.0);
  if (variance_weighted) {
    const Eigen::Index d = X.cols();
    // Each row's sum still runs over its columns in order; column by column over a range of rows
    // reads the column-major X in storage order. The rows' means are added to their partitions'
    // weights in row order.
    std::vector<double> row_mean(static_cast<std::size_t>(n));
    // Rounded-up division, then clamped: 10000 rows on 4 threads give (10000 + 7) / 8 = 1250 rows
    // a task.
    const std::ptrdiff_t grain = std::clamp<std::ptrdiff_t>(
        (n + 2 * compute_threads() - 1) / (2 * compute_threads()), kBudgetMinRows, kBudgetMostRows);
    parallel_for_ranges(n, grain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
      std::fill(row_mean.begin() + begin, row_mean.begin() + end, 0.0);
      for (Eigen::Index j = 0; j < d; ++j) {
        const double* col = X.col(j).data();
        for (std::ptrdiff_t i = begin; i < end; ++i) row_mean[static_cast<std::size_t>(i)] += std::abs(col[i]);
      }
      for (std::ptrdiff_t i = begin; i < end; ++i) row_mean[static_cast<std::size_t>(i)] /= static_cast<double>(d);
    });
    // Kept serial because rows of different ranges share a partition, and a fixed order of
    // addition makes the weights independent of the thread count.
    for (Eigen::Index i = 0; i < n; ++i) weight[partition_ids[i]] += row_mean[static_cast<std::size_t>(i)];
    for (Eigen::Index p = 0; p < P; ++p) {
      // An empty partition would give 0 / 0, and that NaN would spread to the total.
      weight[p] = count[p] > 0 ? weight[p] / static_cast<double>(count[p]) : 0.0;
    }
  } else {
    for (Eigen::Index p = 0; p < P; ++p) weight[p] = static_cast<double>(count[p]);
  }

  double total = 0.0;
  for (Eigen::Index p = 0; p < P; ++p) total += weight[p];

  Eigen::VectorXi budget(P);
  // A non-finite total (from non-finite X) would give shares without a valid
  // integer floor, so it takes the same even split as an all-zero weighting.
  if (total < 1e-12 || !std::isfinite(total)) {
    // For example, 10 over 4 partitions gives q = 2 and r = 2, hence 3, 3, 2, 2 before the minimum
    // applies.
    const std::int64_t q = n_target / P;
    const std::int64_t r = n_target % P;
    for (Eigen::Index p = 0; p < P; ++p) {
      budget[p] = static_cast<int>(std::max<std::int64_t>(min_per_partition, p < r ? q + 1 : q));
    }
    return budget;
  }

  std::vector<double> fraction(static_cast<std::size_t>(P), 0.0);
  std::int64_t assigned = 0;
  for (Eigen::Index p = 0; p < P; ++p) {
    const double raw = (weight[p] / total) * static_cast<double>(n_target);
    const int floor_share = static_cast<int>(std::floor(raw));
    budget[p] = std::max(floor_share, min_per_partition);
    // Measured from the floor, not from the budget, so a partition raised to the minimum still
    // ranks by its own share.
    fraction[p] = raw - floor_share;
    assigned += budget[p];
  }
  const std::int64_t missing = static_cast<std::int64_t>(n_target) - assigned;

  if (missing != 0) {
    // Equal fractions go to the lower partition index first in both passes.
    std::vector<int> order(static_cast<std::size_t>(P));
    std::iota(order.begin(), order.end(), 0);
    const Eigen::Index steps = static_cast<Eigen::Index>(std::min<std::int64_t>(
        missing > 0 ? missing : -missing, static_cast<std::int64_t>(P)));
    // Counts 5, 3, 3 with target 10 and minimum 1 have floors 4, 2, 2, so 2 are missing; the
    // fractions .55, .73, .73 send them to the last two, giving 4, 3, 3.
    if (missing > 0) {
      std::sort(order.begin(), order.end(), [&](int a, int b) {
        return fraction[a] > fraction[b] || (fraction[a] == fraction[b] && a < b);
      });
      for (Eigen::Index s = 0; s < steps; ++s) {
        const int p = order[s];
        if (budget[p] < count[p]) ++budget[p];
      }
    } else {
      std::sort(order.begin(), order.end(), [&](int a, int b) {
        return fraction[a] < fraction[b] || (fraction[a] == fraction[b] && a < b);
      });
      for (Eigen::Index s = 0; s < steps; ++s) {
        const int p = order[s];
        // Counts 8, 1, 1 with target 10 and minimum 2 start at 8, 2, 2; only the first can give
        // one up, so the sum stays at 11.
        if (budget[p] > min_per_partition) --budget[p];
      }
    }
  }

  if (cap_to_count) {
    // What the cap removes is not handed to other partitions, and an empty partition drops to 0
    // despite a positive minimum.
    for (Eigen::Index p = 0; p < P; ++p) budget[p] = std::min(budget[p], count[p]);
  }
  return budget;
}

}  // namespace kolp
