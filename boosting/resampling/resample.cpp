#include "boosting/resampling/resample.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/config_texts.hpp"
#include "boosting/input_checks.hpp"
#include "boosting/neighbours/knn_assign.hpp"
#include "boosting/neighbours/noise_estimate.hpp"
#include "boosting/training/seeds.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/geometry/geometric_targets.hpp"
#include "partitioning/kolp.hpp"
#include "partitioning/common/nan_order.hpp"
#include "partitioning/common/storage_error.hpp"
#include "partitioning/selection/stratified_selection.hpp"
#include "partitioning/common/shape_errors.hpp"
#include "partitioning/common/trunc_to_int.hpp"

namespace tarnel {

namespace {

constexpr int kKeepFloor = 10;  // no step keeps fewer rows (unless it has fewer)
constexpr int kMinStumpRows = 6;  // a stump needs 3 rows on either side
constexpr int kMinStumpSide = 3;

using kolp::trunc_to_int;

kolp::KOLPConfig partitioner_config(const TarnelConfig& cfg, std::int32_t seed) {
  kolp::KOLPConfig k;
  k.n_partitions = cfg.kolp_n_partitions > 0 ? cfg.kolp_n_partitions : 50;
  k.min_samples_leaf = cfg.kolp_min_samples_leaf > 0 ? cfg.kolp_min_samples_leaf : 20;
  k.max_depth = 10;
  k.n_bins = 16;
  k.n_threads = 4;
  k.random_state = seed;
  k.y_weight = static_cast<float>(cfg.y_weight);
  k.blend_cross_term = cfg.blend_cross_term;
  k.auto_tune = !(cfg.kolp_n_partitions > 0);
  k.bandwidth = cfg.bandwidth > 0.0 ? std::to_string(cfg.bandwidth) : std::string("auto");
  k.split_strategy = kolp::SplitStrategy::Exhaustive;
  k.target_kind = partitioner_from_text(cfg.partitioner);
  k.generation_strategy = generation_strategy_from_text(cfg.generation_strategy);
  return k;
}

// Rows ahead whose values a gather of kept rows asks for before it copies them.
constexpr int kGatherAhead = 32;

// Keep count of a kept fraction f of n rows; a NaN fraction keeps the minimum.
int keep_count(double f, int n) {
  return std::max(trunc_to_int(f * static_cast<double>(n)), kKeepFloor);
}

// Element of 0-based ascending rank r of a (a is reordered).
double order_statistic(std::vector<double>& a, std::size_t r) {
  std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(r), a.end(), kolp::nan_last_less);
  return a[r];
}

int max_id(const Eigen::VectorXi& a, int start) { return a.size() > 0 ? std::max(start, a.maxCoeff()) : start; }

// Moves every partition's synthetic targets by one amount so that their mean is the kept rows' mean;
// synthetic rows of a partition without kept rows keep their targets.
void correct_partition_means(const Eigen::VectorXi& kept_ids, const Eigen::VectorXd& t_kept,
                             const Eigen::VectorXi& syn_ids, Eigen::VectorXd& y_syn) {
  const int top = max_id(syn_ids, max_id(kept_ids, -1));
  if (top < 0) return;
  const std::size_t P = static_cast<std::size_t>(top) + 1;
  std::vector<double> kept_sum(P, 0.0), syn_sum(P, 0.0);
  std::vector<int> kept_count(P, 0), syn_count(P, 0);
  for (Eigen::Index i = 0; i < kept_ids.size(); ++i) {
    const int p = kept_ids(i);
    if (p < 0) continue;
    kept_sum[static_cast<std::size_t>(p)] += t_kept(i);
    kept_count[static_cast<std::size_t>(p)] += 1;
  }
  for (Eigen::Index j = 0; j < syn_ids.size(); ++j) {
    const int p = syn_ids(j);
    if (p < 0) continue;
    syn_sum[static_cast<std::size_t>(p)] += y_syn(j);
    syn_count[static_cast<std::size_t>(p)] += 1;
  }
  for (Eigen::Index j = 0; j < syn_ids.size(); ++j) {
    const int p = syn_ids(j);
    if (p < 0) continue;
    const std::size_t q = static_cast<std::size_t>(p);
    if (kept_count[q] == 0 || syn_count[q] == 0) continue;
    y_syn(j) += kept_sum[q] / kept_count[q] - syn_sum[q] / syn_count[q];
  }
}

struct PartitionStump {
  int feature = -1;
  double threshold = 0.0;
  double left_value = 0.0;
  double right_value = 0.0;
};

// Adds to every synthetic target the leaf of a one-split stump fitted, per partition, on the step
// target of all the partition's training rows; lambda shrinks both leaves toward 0.
void correct_partition_residuals(const Eigen::MatrixXd& X_z, const Eigen::VectorXi& ids, const Eigen::VectorXd& t,
                                 const Eigen::MatrixXd& Z_syn, const Eigen::VectorXi& syn_ids, double lambda,
                                 Eigen::VectorXd& y_syn) {
  if (!(lambda > 0.0) || y_syn.size() == 0) return;
  const int top = max_id(ids, -1);
  if (top < 0) return;
  std::vector<std::vector<int>> groups(static_cast<std::size_t>(top) + 1);
  for (Eigen::Index r = 0; r < ids.size(); ++r) {
    if (ids(r) >= 0) groups[static_cast<std::size_t>(ids(r))].push_back(static_cast<int>(r));
  }

  std::vector<PartitionStump> stumps(groups.size());
  std::vector<std::pair<double, double>> pairs;
  const auto pair_less = [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
    if (kolp::nan_last_less(a.first, b.first)) return true;
    if (kolp::nan_last_less(b.first, a.first)) return false;
    return kolp::nan_last_less(a.second, b.second);
  };
  for (std::size_t p = 0; p < groups.size(); ++p) {
    const std::vector<int>& rows = groups[p];
    const int n_g = static_cast<int>(rows.size());
    if (n_g < kMinStumpRows) continue;
    PartitionStump best;
    double best_score = -1.0;
    for (Eigen::Index j = 0; j < X_z.cols(); ++j) {
      pairs.clear();
      for (int r : rows) pairs.emplace_back(X_z(r, j), t(r));
      std::sort(pairs.begin(), pairs.end(), pair_less);
      double S = 0.0;
      for (const auto& pr : pairs) S += pr.second;
      double SL = 0.0;
      for (int i = 0; i < kMinStumpSide - 1; ++i) SL += pairs[static_cast<std::size_t>(i)].second;
      for (int nL = kMinStumpSide; nL <= n_g - kMinStumpSide; ++nL) {
        SL += pairs[static_cast<std::size_t>(nL - 1)].second;
        const int nR = n_g - nL;
        const double SR = S - SL;
        const double score = SL * SL / nL + SR * SR / nR;
        if (score > best_score) {
          best_score = score;
          best.feature = static_cast<int>(j);
          best.threshold = pairs[static_cast<std::size_t>(nL - 1)].first;
          best.left_value = SL / (nL + lambda);
          best.right_value = SR / (nR + lambda);
        }
      }
    }
    if (best.feature >= 0) stumps[p] = best;
  }

  for (Eigen::Index j = 0; j < y_syn.size(); ++j) {
    const int p = syn_ids(j);
    if (p < 0 || static_cast<std::size_t>(p) >= stumps.size()) continue;
    const PartitionStump& s = stumps[static_cast<std::size_t>(p)];
    if (s.feature < 0) continue;
    const double z = Z_syn(j, s.feature);
    y_syn(j) += z <= s.threshold ? s.left_value : s.right_value;
  }
}

}  // namespace

int resample_keep_count(const TarnelConfig& cfg, const Eigen::VectorXd& target, double m) {
  if (target.size() > INT_MAX) {
    throw std::invalid_argument("resample_keep_count: target has " + std::to_string(target.size()) +
                                " entries, at most " + std::to_string(INT_MAX));
  }
  const int n = static_cast<int>(target.size());
  // A noisier target keeps more rows.
  const double r = cfg.reduce_ratio;
  const double f_raw = (1.0 - r) * (1.0 - m) + r;
  const double f = f_raw > 1.0 ? 1.0 : f_raw;
  if (!(cfg.adaptive_reduce_ratio && n > kKeepFloor)) return keep_count(f, n);
  // A heavy tail of |target| keeps up to 0.15 more of the rows.
  std::vector<double> a(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) a[static_cast<std::size_t>(i)] = std::fabs(target(i));
  const double med = order_statistic(a, static_cast<std::size_t>(n / 2));
  const double q = order_statistic(a, static_cast<std::size_t>(trunc_to_int(0.9 * n)));
  const double x = (q / (med + 1e-12) - 1.5) / 20.0;
  const double b = x < 0.0 ? 0.0 : std::min(0.15, x);
  const double fb = f + b;
  return keep_count(fb > 1.0 ? 1.0 : fb, n);
}

int auto_expand_total(const TarnelConfig& cfg, int n) {
  const int mts = cfg.min_train_samples;
  if (!(cfg.auto_expand && n < mts && cfg.expand_ratio == 0.0)) return 0;
  // 5 n in 64 bits: with more than 429,496,729 rows the cap of min_train_samples still holds.
  const std::int64_t T0 = n >= 200 ? std::int64_t{5} * n : 1000;
  return static_cast<int>(std::min<std::int64_t>(T0, mts));
}

int auto_expand_count(const TarnelConfig& cfg, int n, int k, double m) {
  const int T = auto_expand_total(cfg, n);
  if (T == 0 || k >= cfg.min_train_samples) return 0;
  // The floor 0.1 keeps some expansion however noisy the target.
  const int s = trunc_to_int(static_cast<double>(T - k) * std::max(0.1, m));
  return s > 0 ? s : 0;
}

int ratio_expand_count(const TarnelConfig& cfg, int n, double m) {
  if (!(cfg.expand_ratio > 0.0)) return 0;
  const double asked = cfg.expand_ratio * n * std::max(0.1, m);
  // More rows than an int counts cannot be stored either: the same failure as a count that fits but
  // whose rows do not.
  if (!(asked < 2147483648.0)) {
    throw kolp::StorageError("expand_ratio is " + number_text(cfg.expand_ratio) + ": " +
                             number_text(std::trunc(asked)) + " synthetic rows asked, at most " +
                             std::to_string(INT_MAX) + " can be stored");
  }
  const int s = trunc_to_int(asked);
  return s > 0 ? s : 0;
}

std::int64_t max_training_rows(const TarnelConfig& cfg, int n) {
  // Kept rows are at most n; the automatic rule fills up to its total, a ratio adds at most
  // expand_ratio * n rows (the noise modulation is at most 1), and expand never returns more than asked.
  std::int64_t rows = std::max(n, auto_expand_total(cfg, n));
  if (cfg.expand_ratio > 0.0) {
    const double asked = std::trunc(cfg.expand_ratio * n);
    rows = std::max<std::int64_t>(rows, n + static_cast<std::int64_t>(std::min(asked, double{INT_MAX})));
  }
  return rows;
}

namespace {

void require_step_input(const Eigen::MatrixXd& X, const Eigen::VectorXd& target,
                        const std::shared_ptr<kolp::KOLP>& geometry) {
  if (target.size() != X.rows()) {
    throw std::invalid_argument(
        kolp::size_mismatch("do_resample", "target", target.size(), "entries", "X", X.rows(), "rows"));
  }
  if (X.rows() > INT_MAX) {
    throw std::invalid_argument("do_resample: X has " + std::to_string(X.rows()) + " rows, at most " +
                                std::to_string(INT_MAX));
  }
  if (geometry && geometry->fitted &&
      (geometry->X_z.rows() != X.rows() || geometry->X_z.cols() != X.cols() ||
       geometry->geom_target.size() != X.rows())) {
    throw std::invalid_argument("do_resample: the partitioner was fitted on " + std::to_string(geometry->X_z.rows()) +
                                " x " + std::to_string(geometry->X_z.cols()) + " rows, X is " +
                                std::to_string(X.rows()) + " x " + std::to_string(X.cols()));
  }
}

// The noise modulation of target on the partitioner's rows, 1 without auto_noise.
double step_noise(const TarnelConfig& cfg, const kolp::KOLP& on, const Eigen::VectorXd& target, std::int32_t seed,
                  NeighbourCache* neighbours) {
  if (!cfg.auto_noise) return 1.0;
  return neighbours ? estimate_noise_modulation(on.X_z, target, kNoiseNeighbours, seed, *neighbours)
                    : estimate_noise_modulation(on.X_z, target, kNoiseNeighbours, seed);
}

// Refits the fit's partitioner in place on its rows for target: with y_weight scaled by target's
// correlation with the geometric target when adaptive (its |rho| and the weight appended to the traces),
// the geometric target made selective when asked, and target coupled to it by y_geom_coupling.
void refit_partitioner(const TarnelConfig& cfg, kolp::KOLP& P, const Eigen::VectorXd& target,
                       std::vector<double>& rho_trace, std::vector<double>& yw_eff_trace) {
  const int n = static_cast<int>(target.size());
  double yw = cfg.y_weight;
  double mu = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) mu += target(i);
  mu /= n;
  double ss = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) ss += (target(i) - mu) * (target(i) - mu);
  const double v = ss / n;
  const bool varies = v > 1e-20 && n >= 2;

  if (cfg.adaptive_y_weight && varies) {
    const Eigen::VectorXd& g = P.geom_target;
    double cov = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) cov += (target(i) - mu) * g(i);
    const double c = cov / ((n - 1) * std::sqrt(v));
    const double rho = std::isnan(c) ? 1.0 : std::fabs(std::min(std::max(c, -1.0), 1.0));
    rho_trace.push_back(rho);
    yw = rho * cfg.y_weight;
    yw_eff_trace.push_back(yw);
  }
  if (cfg.selective_target) {
    P.geom_target = kolp::compute_selective_target(P.X_z, target, cfg.selective_k_pairs);
  }
  Eigen::VectorXd coupled = target;
  const double c2 = cfg.y_geom_coupling;
  if (c2 > 0.0 && varies) {
    const double sigma = std::sqrt(v);
    const Eigen::VectorXd& g = P.geom_target;
    for (Eigen::Index i = 0; i < n; ++i) {
      coupled(i) = ((target(i) - mu) / sigma * (1.0 - c2) + g(i) * c2) * sigma + mu;
    }
  }
  P.refit(std::move(coupled), yw);
}

// The kept rows of the step, as row numbers of the partitioner's rows.
std::vector<int> kept_rows(const TarnelConfig& cfg, const kolp::KOLP& P, const Eigen::VectorXd& target, int keep,
                           std::int32_t seed) {
  const ReduceMethod reduce = reduce_method_from_text(cfg.reduce_method);
  return reduce.orthant_stratified
             ? kolp::orthant_stratified(P.X_z, target, keep, seed)
             : P.reduce_indices(keep, std::nullopt, reduce.partitioner_method, cfg.variance_weighted, std::nullopt);
}

// Synthetic rows while the data set of n rows is small, or always at a fixed ratio; k  kept rows,
// m  noise modulation. The generative model is the partitioner's own, from its configuration.
Eigen::MatrixXd synthetic_rows(const TarnelConfig& cfg, const kolp::KOLP& P, int n, int k, double m) {
  Eigen::MatrixXd X_syn;
  const int s_auto = auto_expand_count(cfg, n, k, m);
  if (s_auto > 0) X_syn = P.expand(s_auto, cfg.variance_weighted);
  // The ratio stands in whenever the automatic rule yields nothing, also when expand returned no rows.
  if (X_syn.rows() == 0) {
    const int s_ratio = ratio_expand_count(cfg, n, m);
    if (s_ratio > 0) X_syn = P.expand(s_ratio, cfg.variance_weighted);
  }
  return X_syn;
}

// The first idx.size() rows of out.X and entries of out.y become rows idx of X and their targets.
void gather_kept(const Eigen::MatrixXd& X, const Eigen::VectorXd& target, const std::vector<int>& idx,
                 ResampleResult& out) {
  const int k = static_cast<int>(idx.size());
  // Column by column, one per task on the compute pool: a row of a column-major matrix is spread
  // over every column. The targets are one more column.
  const int d = static_cast<int>(X.cols());
  kolp::parallel_for(d + 1, [&](int j) {
    const double* from = j < d ? X.col(j).data() : target.data();
    double* to = j < d ? out.X.col(j).data() : out.y.data();
    // The kept rows lie anywhere in the column: the lines of those a few on are asked for ahead.
    for (int i = 0; i < k; ++i) {
      if (i + kGatherAhead < k) __builtin_prefetch(from + idx[static_cast<std::size_t>(i + kGatherAhead)]);
      to[i] = from[idx[static_cast<std::size_t>(i)]];
    }
  });
}

// The targets of synthetic rows X_syn: their kept neighbours' targets t_kept (idx  the kept rows), then
// the partition corrections asked for; the residual one only on a refitted partitioner, whose rows'
// step target is target.
Eigen::VectorXd synthetic_targets(const TarnelConfig& cfg, const kolp::KOLP& P, bool refitted,
                                  const std::vector<int>& idx, const Eigen::VectorXd& t_kept,
                                  const Eigen::MatrixXd& X_syn, const Eigen::VectorXd& target,
                                  Eigen::MatrixXd& knn_distances) {
  const Eigen::MatrixXd Z_ref = P.X_z(idx, Eigen::all);
  const Eigen::MatrixXd Z_syn = P.to_z(X_syn);
  Eigen::VectorXd y_syn = knn_assign(Z_syn, Z_ref, t_kept, knn_distances);
  const bool residuals = refitted && cfg.residual_correct_lambda > 0.0;
  if (cfg.syn_partition_correct || residuals) {
    const Eigen::VectorXi syn_ids = P.apply(X_syn);
    if (cfg.syn_partition_correct) {
      const Eigen::VectorXi kept_ids = P.partition_ids(idx);
      correct_partition_means(kept_ids, t_kept, syn_ids, y_syn);
    }
    if (residuals) {
      correct_partition_residuals(P.X_z, P.partition_ids, target, Z_syn, syn_ids, cfg.residual_correct_lambda, y_syn);
    }
  }
  return y_syn;
}

}  // namespace

ResampleResult resample_step(const TarnelConfig& cfg, const Eigen::MatrixXd& X, const Eigen::VectorXd& target,
                             int round, std::shared_ptr<kolp::KOLP>& geometry, NeighbourCache* neighbours,
                             std::vector<double>& rho_trace, std::vector<double>& yw_eff_trace,
                             Eigen::MatrixXd& knn_distances) {
  require_step_input(X, target, geometry);
  const bool had_partitioner = geometry && geometry->fitted;
  const int n = static_cast<int>(X.rows());
  const std::int32_t seed = wrapping_sum(cfg.random_state, round);
  const kolp::KOLPConfig kcfg = partitioner_config(cfg, seed);

  // Partitioner: a new one, or the fit's own refitted in place on the same rows.
  double m = 1.0;
  std::shared_ptr<kolp::KOLP> P;
  if (!had_partitioner) {
    // New rows for the noise estimate's neighbours too.
    if (neighbours) neighbours->clear();
    auto fresh = std::make_shared<kolp::KOLP>(kcfg);
    fresh->fit(X, target);
    geometry = fresh;
    P = std::move(fresh);
    m = step_noise(cfg, *P, target, seed, neighbours);
  } else {
    P = geometry;
    // The noise estimate reads the rows and the target alone, which the refit leaves as they are:
    // it runs on a worker beside the refit and what leads up to it.
    kolp::BackgroundTasks noise;
    noise.start(1, [&](int) { m = step_noise(cfg, *P, target, seed, neighbours); });
    refit_partitioner(cfg, *P, target, rho_trace, yw_eff_trace);
    noise.wait();
  }

  const std::vector<int> idx = kept_rows(cfg, *P, target, resample_keep_count(cfg, target, m), seed);
  const int k = static_cast<int>(idx.size());
  const Eigen::MatrixXd X_syn = synthetic_rows(cfg, *P, n, k, m);
  const Eigen::Index s = X_syn.rows();

  ResampleResult out;
  out.indices = Eigen::Map<const Eigen::VectorXi>(idx.data(), k);
  out.noise_modulation = m;
  out.n_expanded = static_cast<int>(s);
  out.X.resize(k + s, X.cols());
  out.y.resize(k + s);
  gather_kept(X, target, idx, out);
  if (s > 0) {
    out.X.bottomRows(s) = X_syn;
    const Eigen::VectorXd t_kept = out.y.head(k);
    out.y.tail(s) = synthetic_targets(cfg, *P, had_partitioner, idx, t_kept, X_syn, target, knn_distances);
  }
  return out;
}

}  // namespace tarnel
