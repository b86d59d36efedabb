/*
 * Fits a partition of the training rows and answers queries from the stored result. fit
 * standardises the rows, bins the columns, derives a geometric target, grows the tree on it and
 * prepares the expander with the resulting partition ids. refit re-enters that chain at the
 * blending step, reusing the standardised rows, codes and geometric target, so it needs an earlier
 * fit. The const methods read this shared state: rows from the caller pass through the fitted
 * whitener before they meet the tree or the training rows, and generated rows pass through its
 * inverse on the way out.
 */
#include "partitioning/kolp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <utility>

#include "partitioning/selection/budgets.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/geometry/geometric_targets.hpp"
#include "partitioning/common/shape_errors.hpp"
#include "partitioning/common/trunc_to_int.hpp"

namespace kolp {

namespace {

// Widest data that still gets the pairwise target: 50 columns make 50 * 49 / 2 = 1225 products per
// row, and 51 columns switch to the row sum.
constexpr int kPairwiseColumnLimit = 50;
// Training rows whose squared distances compute_novelty holds at once, in a fixed array on the
// stack.
constexpr Eigen::Index kNoveltyBlock = 256;

void require_fitted(bool fitted) {
  if (!fitted) throw std::runtime_error("KOLP not fitted");
}

// Rows in input scale must have the training data's width: the whitener and
// the novelty loop index columns by the query.
void require_columns(const char* op, const Eigen::MatrixXd& X, Eigen::Index fitted_cols) {
  require_fitted_columns(op, "X", X.cols(), fitted_cols);
}

// Expects standardised rows, as the column products and sums would otherwise be dominated by the
// columns with the largest units. Any kind without its own case takes the default branch.
Eigen::VectorXd geometric_target(const Eigen::MatrixXd& Z, TargetKind kind) {
  switch (kind) {
    case TargetKind::Bexo:
      return compute_bexo_target(Z);
    case TargetKind::Sum:
      return compute_sum_target(Z);
    case TargetKind::Pyramid:
      return compute_pyramid_target(Z);
    default:
      // The pairwise target costs n d^2; wide data uses the sum instead.
      if (Z.cols() > kPairwiseColumnLimit) return compute_sum_target(Z);
      return compute_pairwise_target(Z);
  }
}

// Column numbers 0 to d - 1 in order, so d = 3 gives {0, 1, 2}; tells the expander to use the full
// width.
std::vector<int> all_columns(Eigen::Index d) {
  std::vector<int> cols(static_cast<std::size_t>(d));
  std::iota(cols.begin(), cols.end(), 0);
  return cols;
}

}  // namespace

KOLP::KOLP(KOLPConfig cfg) : config(std::move(cfg)) {}

// Matching is exact and case-sensitive, with several spellings leading to one method; "Variance",
// for example, is refused.
ReductionMethod KOLP::parse_reduction_method(const std::string& text) {
  if (text == "centroid_fps" || text == "CentroidFPS") return ReductionMethod::CentroidFPS;
  if (text == "medoid_fps" || text == "MedoidFPS") return ReductionMethod::MedoidFPS;
  if (text == "variance" || text == "variance_ordered" || text == "VarianceOrdered")
    return ReductionMethod::VarianceOrdered;
  if (text == "stratified" || text == "Stratified") return ReductionMethod::Stratified;
  if (text == "orthant_stratified" || text == "OrthantStratified")
    return ReductionMethod::OrthantStratified;
  throw std::invalid_argument("Unknown reduction method: " + text);
}

GenerationStrategy KOLP::parse_generation_strategy(const std::string& text) {
  for (const auto& [name, strategy] : kGenerationStrategyTexts)
    if (text == name) return strategy;
  throw std::invalid_argument("Unknown generation strategy: " + text);
}

KOLP& KOLP::fit(const Eigen::MatrixXd& X, std::optional<Eigen::VectorXd> y,
                std::optional<std::vector<std::string>> /*feature_types*/) {
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  if (n < 2) throw std::invalid_argument("Need at least 2 samples");
  if (d < 1) throw std::invalid_argument("Need at least 1 feature");
  if (y && y->size() != X.rows()) {
    throw std::invalid_argument(size_mismatch("fit", "y", y->size(), "values", "X", n, "rows"));
  }

  // The destination is sized first because the copy writes straight into its storage.
  X_orig.resize(X.rows(), X.cols());
  parallel_copy(X.data(), X.size(), X_orig.data());
  // The whitener only stores these flags and checks their number, so all-false treats no column
  // differently.
  whitener.fit(X, std::vector<bool>(static_cast<std::size_t>(d), false));
  X_z = whitener.transform(X);

  // Binned over every column first, because only this pass tells which columns are binary; the
  // column lists below come from its answer.
  Binner scratch;
  const std::vector<bool> is_binary = scratch.fit(X_z, config.n_bins);
  continuous_features.clear();
  binary_features.clear();
  for (int j = 0; j < d; ++j) {
    (is_binary[static_cast<std::size_t>(j)] ? binary_features : continuous_features).push_back(j);
  }

  // A new object's binner and tree: a second fit must not keep the earlier
  // data's edges or the tree's cached threshold table.
  binner = Binner{};
  tree = PartitionTree{};
  // The grouped codes mirror bin_codes, which is about to be replaced. build_tree compares shapes
  // only, so new data of the same shape would otherwise be built on the old groups.
  code_groups.reset();
  if (continuous_features.size() == static_cast<std::size_t>(d)) {
    // Every column continuous, the usual case: the binner is the one just fitted on all of X_z,
    // and no gathered copy of X_z is needed.
    binner = std::move(scratch);
    bin_codes = binner.transform(X_z);
  } else if (!continuous_features.empty()) {
    // Code columns are numbered by position in continuous_features, not by column of X_z: with d =
    // 3 and column 1 binary, the list is {0, 2} and code column 1 describes column 2 of X_z.
    const Eigen::MatrixXd X_cont = X_z(Eigen::all, continuous_features);
    binner.fit(X_cont, config.n_bins);
    bin_codes = binner.transform(X_cont);
  } else {
    // Zero code columns but still n rows, so the row count stays in step with X_z when every
    // column is binary.
    bin_codes = BinCodes(n, 0);
  }
  // The tree splits where its binner's codes change, at every build and refit alike.
  if (!continuous_features.empty()) {
    // Must follow the choice of binner above, since the thresholds have to belong to the same
    // edges as bin_codes. table_features records which column of X_z each table entry refers to.
    tree.threshold_table = split_thresholds(binner);
    tree.table_features = continuous_features;
    tree.table_valid = true;
  }

  // Stored before blending, so that each refit can blend afresh instead of on top of an earlier
  // response.
  geom_target = geometric_target(X_z, config.target_kind);

  // A configured weight of 0 or less leaves y out of the target, although its length has been
  // checked by then.
  const bool blend = y.has_value() && config.y_weight > 0.0f;
  const Eigen::VectorXd train_target =
      blend ? blend_target(geom_target, *y, static_cast<double>(config.y_weight),
                           config.blend_cross_term)
            : geom_target;

  partition_ids = build_tree(train_target);
  expander.prepare(X_z, partition_ids, all_columns(d), {}, config.generation_strategy,
                   config.bandwidth, config.n_threads);
  fitted = true;
  return *this;
}

// Called by fit and refit once codes, column lists and threshold table are in place. The member
// code_groups owns the grouped codes, so the raw pointer handed to the tree stays valid during the
// build, and a later refit finds them ready.
Eigen::VectorXi KOLP::build_tree(const Eigen::VectorXd& target) {
  // A root shared out over threads fills faster from each feature's codes kept on their own.
  const std::size_t n_cont = continuous_features.size();
  const CodeGroups* groups = nullptr;
  if (n_cont > 0 && !CodeGroups::root_reads_rows(bin_codes.rows(), n_cont)) {
    if (!code_groups || code_groups->n_rows() != bin_codes.rows() || code_groups->n_features() != n_cont)
      code_groups = std::make_shared<const CodeGroups>(bin_codes, bin_codes.rows(), n_cont, false);
    groups = code_groups.get();
  }
  return tree.build(X_z, bin_codes, continuous_features, binary_features, target, config, groups);
}

// Whitening, bins and codes stay as fitted; only the training target and what follows from it
// change. Without y the tree is grown on the geometric target alone.
KOLP& KOLP::refit(std::optional<Eigen::VectorXd> y, double y_weight) {
  if (!fitted) throw std::runtime_error("KOLP::refit() called before fit()");
  if (y && y->size() != X_z.rows()) {
    throw std::invalid_argument("refit: y has " + std::to_string(y->size()) +
                                " values, fitted on " + std::to_string(X_z.rows()) + " rows");
  }
  // geom_target may have been replaced from outside since the fit.
  if (geom_target.size() != X_z.rows()) {
    throw std::invalid_argument("refit: geom_target has " + std::to_string(geom_target.size()) +
                                " values, fitted on " + std::to_string(X_z.rows()) + " rows");
  }

  // Comparing with >= sends NaN as well as negative weights to the configured one. An explicit 0
  // is kept and switches the blend off.
  const double w = y_weight >= 0.0 ? y_weight : static_cast<double>(config.y_weight);
  const Eigen::VectorXd train_target =
      (y.has_value() && w > 0.0) ? blend_target(geom_target, *y, w, config.blend_cross_term)
                                 : geom_target;

  const Eigen::VectorXi old_ids = partition_ids;
  partition_ids = build_tree(train_target);
  // Sizes are compared first because Eigen's == requires equal lengths. The test is on the ids
  // themselves, so the same groups under different numbers count as changed.
  partitions_unchanged = old_ids.size() == partition_ids.size() && old_ids == partition_ids;

  // Preparing the generative models is the expensive part of a refit; skip it
  // when every row stayed in its partition.
  if (!partitions_unchanged) {
    expander.prepare(X_z, partition_ids, all_columns(X_z.cols()), {},
                     config.generation_strategy, config.bandwidth, config.n_threads);
  }
  return *this;
}

std::vector<int> KOLP::reduce_indices(std::optional<int> n, std::optional<double> ratio,
                                      const std::string& method, bool variance_weighted,
                                      std::optional<int> max_partitions) const {
  require_fitted(fitted);
  const int N = static_cast<int>(X_z.rows());
  int requested;
  if (n) {
    requested = *n;
  } else if (ratio) {
    requested = trunc_to_int(std::round(static_cast<double>(N) * *ratio));
  } else {
    requested = N / 2;
  }
  // Keeps the request within 1 to N: for N = 10, a request of 0 or -4 becomes 1 and 500 becomes
  // 10.
  const int k = requested <= 0 ? 1 : std::min(requested, N);
  const ReductionMethod m = parse_reduction_method(method);
  return kolp::reduce(X_z, partition_ids, k, m, variance_weighted, max_partitions,
                      config.random_state, config.n_threads);
}

Eigen::MatrixXd KOLP::reduce(std::optional<int> n, std::optional<double> ratio,
                             const std::string& method, bool variance_weighted,
                             std::optional<int> max_partitions) const {
  const std::vector<int> idx = reduce_indices(n, ratio, method, variance_weighted, max_partitions);
  return X_orig(idx, Eigen::all);
}

// Splits n into a count per partition, generates that many rows in standardised units, then maps
// them back to input scale. The seed passed is the configured one on every call.
Eigen::MatrixXd KOLP::expand(int n, bool variance_weighted, std::optional<float> /*unused_float*/,
                             const std::string& /*strategy*/, bool /*unused_flag*/,
                             std::optional<int> /*unused_int*/) const {
  require_fitted(fitted);
  const Eigen::VectorXi counts =
      compute_budgets(partition_ids, n, 0, variance_weighted, X_z, false);
  const Eigen::MatrixXd Z = expander.generate(counts, config.random_state);
  return whitener.inverse_transform(Z);
}

Eigen::MatrixXd KOLP::augment(int n, bool variance_weighted,
                              std::optional<int> /*unused_int*/) const {
  const Eigen::MatrixXd extra = expand(n, variance_weighted);
  // Sized from the rows actually returned, as expand promises only about n. expand has also made
  // the fitted check by this point.
  Eigen::MatrixXd out(X_orig.rows() + extra.rows(), X_orig.cols());
  out.topRows(X_orig.rows()) = X_orig;
  out.bottomRows(extra.rows()) = extra;
  return out;
}

Eigen::VectorXi KOLP::apply(const Eigen::MatrixXd& X) const {
  require_fitted(fitted);
  // Checked before transform, which would silently ignore columns beyond the fitted width.
  require_columns("apply", X, X_z.cols());
  return tree.apply(whitener.transform(X));
}

Eigen::MatrixXd KOLP::to_z(const Eigen::MatrixXd& X) const {
  require_fitted(fitted);
  require_columns("to_z", X, X_z.cols());
  return whitener.transform(X);
}

// The set both removes duplicates and sorts: ids 2, 0, 2 give {0, 2}.
std::vector<int> KOLP::unique_partitions() const {
  const std::set<int> ids(partition_ids.data(), partition_ids.data() + partition_ids.size());
  return std::vector<int>(ids.begin(), ids.end());
}

// Gathers per-partition sums in one pass over the rows, then turns them into means. A row (3, 4)
// adds 3.5 to the mean-|z| sum, 25 to the squared norms and 5 to the norms.
std::vector<PartitionInfo> KOLP::get_partitions() const {
  require_fitted(fitted);
  const Eigen::Index N = X_z.rows();
  const Eigen::Index d = X_z.cols();
  // maxCoeff needs at least one element; -1 makes P zero and the result empty.
  const int M = partition_ids.size() > 0 ? partition_ids.maxCoeff() : -1;
  const std::size_t P = static_cast<std::size_t>(M + 1);
  std::vector<int> count(P, 0);
  std::vector<double> sum_mean_abs(P, 0.0), sum_sq_norm(P, 0.0), sum_norm(P, 0.0);
  for (Eigen::Index i = 0; i < N; ++i) {
    const std::size_t p = static_cast<std::size_t>(partition_ids(i));
    double abs_sum = 0.0;
    double sq = 0.0;
    for (Eigen::Index j = 0; j < d; ++j) {
      const double z = X_z(i, j);
      abs_sum += std::abs(z);
      sq += z * z;
    }
    count[p] += 1;
    sum_mean_abs[p] += abs_sum / static_cast<double>(d);
    sum_sq_norm[p] += sq;
    sum_norm[p] += std::sqrt(sq);
  }
  std::vector<PartitionInfo> out;
  out.reserve(P);
  for (std::size_t p = 0; p < P; ++p) {
    // An id without rows keeps zeros and still gets a record, so that position p in the result is
    // always id p.
    PartitionInfo info{static_cast<int>(p), count[p], 0.0, 0.0};
    if (count[p] > 0) {
      const double c = static_cast<double>(count[p]);
      const double mean_norm = sum_norm[p] / c;
      info.mean_abs_z = sum_mean_abs[p] / c;
      // For two rows of norm 3 and 5: mean square 17, mean norm 4, variance 17 - 16 = 1.
      info.norm_variance = sum_sq_norm[p] / c - mean_norm * mean_norm;
    }
    out.push_back(info);
  }
  return out;
}

// Compares each query with every training row in standardised space, so the cost grows with m * N
// * d. A missing query cell sits at 0, the column mean, after transform.
Eigen::VectorXd KOLP::compute_novelty(const Eigen::MatrixXd& X) const {
  require_fitted(fitted);
  require_columns("compute_novelty", X, X_z.cols());
  const Eigen::MatrixXd Q = whitener.transform(X);
  const Eigen::Index N = X_z.rows();
  const Eigen::Index d = Q.cols();
  Eigen::VectorXd out(Q.rows());
  std::array<double, kNoveltyBlock> block{};
  for (Eigen::Index i = 0; i < Q.rows(); ++i) {
    double best = std::numeric_limits<double>::max();
    for (Eigen::Index start = 0; start < N; start += kNoveltyBlock) {
      // The last block may be short: N = 600 runs as 256, 256 and 88. Only the first len entries
      // are searched, since the rest still hold the previous block's distances.
      const Eigen::Index len = std::min(kNoveltyBlock, N - start);
      for (Eigen::Index b = 0; b < len; ++b) {
        double s = 0.0;
        for (Eigen::Index j = 0; j < d; ++j) {
          const double diff = X_z(start + b, j) - Q(i, j);
          s += diff * diff;
        }
        block[static_cast<std::size_t>(b)] = s;
      }
      const double block_min = *std::min_element(block.begin(), block.begin() + len);
      if (block_min < best) best = block_min;
    }
    // Squared distances have the same order as distances, so one root per query is enough.
    out(i) = std::sqrt(best);
  }
  return out;
}

// Reads only the shape of X. It makes the same call as a tree build with auto_tune on, so it shows
// the limits such a fit would use.
std::pair<int, int> KOLP::recommend_params(const Eigen::MatrixXd& X) {
  return PartitionTree::auto_tune_params(static_cast<int>(X.rows()), static_cast<int>(X.cols()),
                                         true);
}

}  // namespace kolp
