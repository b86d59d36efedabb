#include "partitioning/selection/reduce.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/selection/budgets.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/selection/point_selection.hpp"
#include "partitioning/parallel/partition_tasks.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace kolp {

namespace {

constexpr int kNeighbors = 10;

// One pool per calling thread, so concurrent callers never share workers;
// destroyed (and joined) when its thread ends.
thread_local std::unique_ptr<ThreadPool> t_pool;

void check_ids(const Eigen::MatrixXd& X, const Eigen::VectorXi& ids) {
  if (ids.size() == 0) throw std::invalid_argument("reduce: ids is empty");
  if (ids.size() < X.rows()) {
    throw std::invalid_argument(size_mismatch("reduce", "ids", ids.size(), "entries", "X", X.rows(), "rows"));
  }
  for (Eigen::Index i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0) {
      throw std::invalid_argument("reduce: ids[" + std::to_string(i) + "] is " +
                                  std::to_string(ids[i]) + ", ids must be 0 or greater");
    }
  }
}

// Positions in group of the k rows of X(group, all) that method selects.
std::vector<int> select_in_partition(const Eigen::MatrixXd& X, const std::vector<int>& group, int k,
                                     ReductionMethod method, std::uint64_t seed) {
  if (method == ReductionMethod::VarianceOrdered || method == ReductionMethod::OrthantStratified)
    return variance_ordered_rows(X, group, k, kNeighbors);
  const Eigen::MatrixXd rows = X(group, Eigen::all);
  switch (method) {
    case ReductionMethod::CentroidFPS:
      return centroid_fps(rows, k);
    case ReductionMethod::MedoidFPS:
      return medoid_fps(rows, k);
    case ReductionMethod::Stratified:
      return stratified_select(rows, k, seed);
    default:
      return {};
  }
}

// Rows per range when the partitions' row lists are gathered on the compute pool.
constexpr Eigen::Index kGroupRows = 16384;

// The rows of each partition below P, ascending. Ranges of rows count their partitions' rows on the
// compute pool, and then put them at the places the counts give, so that the lists are those of
// one pass in row order.
std::vector<std::vector<int>> partition_rows(const Eigen::VectorXi& ids, Eigen::Index n, int P) {
  // A negative P converts to a size no vector can hold: std::length_error.
  std::vector<std::vector<int>> groups(static_cast<std::size_t>(P));
  const Eigen::Index ranges = (n + kGroupRows - 1) / kGroupRows;
  // Each range keeps a count per partition: with partitions of a few rows each, one pass it is.
  if (ranges < 2 || compute_threads() < 2 || ranges * static_cast<Eigen::Index>(P) > 4 * n) {
    for (Eigen::Index i = 0; i < n; ++i) {
      if (ids[i] < P) groups[ids[i]].push_back(static_cast<int>(i));
    }
    return groups;
  }
  const std::size_t parts = static_cast<std::size_t>(P);
  std::vector<int> at(static_cast<std::size_t>(ranges) * parts, 0);
  parallel_for(static_cast<int>(ranges), [&](int r) {
    int* const count = at.data() + static_cast<std::size_t>(r) * parts;
    const Eigen::Index end = std::min(n, (r + 1) * kGroupRows);
    for (Eigen::Index i = r * kGroupRows; i < end; ++i) {
      if (ids[i] < P) ++count[ids[i]];
    }
  });
  // Counts become each range's first place in its partitions' lists.
  for (std::size_t p = 0; p < parts; ++p) {
    int total = 0;
    for (Eigen::Index r = 0; r < ranges; ++r) {
      int& slot = at[static_cast<std::size_t>(r) * parts + p];
      const int here = slot;
      slot = total;
      total += here;
    }
    groups[p].resize(static_cast<std::size_t>(total));
  }
  parallel_for(static_cast<int>(ranges), [&](int r) {
    int* const next = at.data() + static_cast<std::size_t>(r) * parts;
    const Eigen::Index end = std::min(n, (r + 1) * kGroupRows);
    for (Eigen::Index i = r * kGroupRows; i < end; ++i) {
      const int p = ids[i];
      if (p < P) groups[static_cast<std::size_t>(p)][static_cast<std::size_t>(next[p]++)] = static_cast<int>(i);
    }
  });
  return groups;
}

}  // namespace

std::vector<int> reduce(const Eigen::MatrixXd& X, const Eigen::VectorXi& ids, int n_target,
                        ReductionMethod method, bool variance_weighted,
                        std::optional<int> max_partitions, int seed, int n_threads) {
  check_ids(X, ids);
  const Eigen::VectorXi budgets = compute_budgets(ids, n_target, 1, variance_weighted, X, true);
  const int n_ids = static_cast<int>(budgets.size());
  const int P = max_partitions ? std::min(*max_partitions, n_ids) : n_ids;

  const std::vector<std::vector<int>> groups = partition_rows(ids, X.rows(), P);
  std::vector<std::vector<int>> slots(groups.size());

  const std::uint64_t base_seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(seed));
  auto task = [&](int p) {
    const std::vector<int>& group = groups[p];
    if (group.empty()) return;
    const int k = std::min(budgets[p], static_cast<int>(group.size()));
    if (k < 1) return;
    std::vector<int> local = select_in_partition(X, group, k, method, base_seed + static_cast<std::uint64_t>(p));
    for (int& j : local) j = group[j];
    slots[p] = std::move(local);
  };

  run_partition_tasks(t_pool, n_threads, P, task);

  std::vector<int> result;
  result.reserve(static_cast<std::size_t>(n_target));
  for (const std::vector<int>& slot : slots) result.insert(result.end(), slot.begin(), slot.end());
  return result;
}

}  // namespace kolp
