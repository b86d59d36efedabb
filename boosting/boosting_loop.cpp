#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/tarnel_base.hpp"
#include "partitioning/kolp.hpp"

namespace tarnel {

namespace {

constexpr std::uint64_t kLcgMul = 6364136223846793005ULL;
constexpr std::uint64_t kLcgInc = 1442695040888963407ULL;
// 2 << max_depth must stay below the tree's leaf-limit bound of 2^30.
constexpr int kMaxDepthLimit = 28;

std::int32_t wrapping_sum(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

bool all_finite(const double* p, Eigen::Index n) {
  for (Eigen::Index i = 0; i < n; ++i) {
    if (!std::isfinite(p[i])) return false;
  }
  return true;
}

// A gradient with a NaN or infinite entry grows a tree on zeros instead.
void zero_if_not_finite(Eigen::VectorXd& g) {
  if (!all_finite(g.data(), g.size())) g.setZero();
}

// F(j) = F(j) + w * p(j), product first: the same additions as predict_from_trees.
void add_scaled(Eigen::VectorXd& F, double w, const Eigen::VectorXd& p) {
  for (Eigen::Index j = 0; j < F.size(); ++j) F(j) = F(j) + w * p(j);
}

// Codes of the training rows: the kept rows (rows idx of the current block) gathered from the block's
// codes, the synthetic rows binned; the same codes as binning all of X_train.
kolp::BinCodes training_codes(const kolp::Binner& binner, const kolp::BinCodes& block_codes, const Eigen::MatrixXd& X_train,
                              const Eigen::VectorXi& idx) {
  const Eigen::Index k = idx.size();
  const Eigen::Index s = X_train.rows() - k;
  kolp::BinCodes codes(X_train.rows(), block_codes.cols());
  for (Eigen::Index j = 0; j < k; ++j) codes.row(j) = block_codes.row(idx(j));
  if (s > 0) codes.bottomRows(s) = binner.transform(X_train.bottomRows(s));
  return codes;
}

}  // namespace

void TarnelBase::shuffle_block_order(std::vector<int>& order, int n, std::int64_t seed) {
  order.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  std::iota(order.begin(), order.end(), 0);
  std::uint64_t state = static_cast<std::uint64_t>(seed) * kLcgMul + kLcgInc;
  for (int j = 0; j + 1 < n; ++j) {
    state = state * kLcgMul + kLcgInc;
    std::uint64_t u = state >> 33;
    const std::uint64_t m = static_cast<std::uint64_t>(n - j);
    if (u >= m) u %= m;
    std::swap(order[static_cast<std::size_t>(j)], order[static_cast<std::size_t>(j) + u]);
  }
}

void TarnelBase::load_block(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<int>& order, int i,
                            int bs, Eigen::MatrixXd& Xb, Eigen::VectorXd& yb) {
  const std::int64_t first = static_cast<std::int64_t>(i) * bs;
  if (i < 0 || bs < 0 || first + bs > static_cast<std::int64_t>(order.size())) {
    throw std::invalid_argument("load_block: block " + std::to_string(i) + " of " + std::to_string(bs) +
                                " rows is outside an order of " + std::to_string(order.size()) + " rows");
  }
  if (y.size() != X.rows()) {
    throw std::invalid_argument("load_block: X has " + std::to_string(X.rows()) + " rows, y has " +
                                std::to_string(y.size()) + " entries");
  }
  Xb.resize(bs, X.cols());
  yb.resize(bs);
  for (int r = 0; r < bs; ++r) {
    const int s = order[static_cast<std::size_t>(first + r)];
    if (s < 0 || s >= X.rows()) {
      throw std::invalid_argument("load_block: order names row " + std::to_string(s) + " of " +
                                  std::to_string(X.rows()));
    }
    Xb.row(r) = X.row(s);
    yb(r) = y(s);
  }
}

void TarnelBase::refresh_train_predictions(const Eigen::MatrixXd& X_train, const Eigen::VectorXi& idx, int n_syn,
                                           const Eigen::VectorXd& F_block, Eigen::VectorXd& F_train) const {
  const Eigen::Index k = idx.size();
  if (n_syn < 0 || (n_syn > 0 && k + n_syn != X_train.rows())) {
    throw std::invalid_argument("refresh_train_predictions: X_train has " + std::to_string(X_train.rows()) +
                                " rows, idx " + std::to_string(k) + " and n_syn " + std::to_string(n_syn));
  }
  for (Eigen::Index j = 0; j < k; ++j) {
    if (idx(j) < 0 || idx(j) >= F_block.size()) {
      throw std::invalid_argument("refresh_train_predictions: idx names row " + std::to_string(idx(j)) + " of a block of " +
                                  std::to_string(F_block.size()));
    }
  }
  F_train.resize(n_syn == 0 ? k : X_train.rows());
  for (Eigen::Index j = 0; j < k; ++j) F_train(j) = F_block(idx(j));
  if (n_syn > 0) F_train.tail(n_syn) = predict_from_trees(X_train.bottomRows(n_syn), -1);
}

kolp::PartitionTree TarnelBase::grow_tree(const Eigen::MatrixXd& X, const kolp::BinCodes& codes, const Eigen::VectorXd& g,
                                          std::int32_t seed) const {
  if (cfg.max_depth < 0 || cfg.max_depth > kMaxDepthLimit) {
    throw std::invalid_argument("grow_tree: max_depth is " + std::to_string(cfg.max_depth) + ", must be in 0 .. " +
                                std::to_string(kMaxDepthLimit));
  }
  kolp::PartitionTree tree;
  // Every boosting tree splits at the model binner's edges.
  tree.threshold_table = bin_edges;
  tree.table_features = feature_indices;
  tree.n_bins = cfg.n_bins;
  tree.table_valid = true;

  kolp::KOLPConfig k;
  k.n_partitions = static_cast<std::int32_t>(static_cast<std::uint32_t>(2) << cfg.max_depth);
  k.min_samples_leaf = cfg.min_samples_leaf;
  k.max_depth = cfg.max_depth;
  k.n_bins = cfg.n_bins;
  k.n_threads = 4;
  k.random_state = seed;
  k.y_weight = 0.0f;
  k.blend_cross_term = false;
  k.auto_tune = false;
  k.bandwidth = "auto";
  k.split_strategy = kolp::SplitStrategy::Random;
  k.target_kind = kolp::TargetKind::Pairwise;
  k.generation_strategy = kolp::GenerationStrategy::Epanechnikov;

  tree.build(X, codes, feature_indices, {}, g, k);
  return tree;
}

void TarnelBase::fit_boosting(const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
  if (y.size() != X.rows()) {
    throw std::invalid_argument("fit_boosting: X has " + std::to_string(X.rows()) + " rows, y has " +
                                std::to_string(y.size()) + " entries");
  }
  if (X.rows() == 0) {
    throw std::invalid_argument("fit_boosting: X has no rows (0 x " + std::to_string(X.cols()) + ")");
  }
  if (X.rows() > INT_MAX || X.cols() > INT_MAX) {
    throw std::invalid_argument("fit_boosting: X is " + std::to_string(X.rows()) + " x " + std::to_string(X.cols()) +
                                ", at most " + std::to_string(INT_MAX) + " rows and columns");
  }
  if (cfg.max_depth < 0 || cfg.max_depth > kMaxDepthLimit) {
    throw std::invalid_argument("fit_boosting: max_depth is " + std::to_string(cfg.max_depth) + ", must be in 0 .. " +
                                std::to_string(kMaxDepthLimit));
  }

  // Setup.
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  const bool block_mode = cfg.sample_block_n > 0 && cfg.sample_block_n < n;
  const int bs = block_mode ? cfg.sample_block_n : n;
  int n_blocks = 1;
  std::vector<int> order;
  int i = 0;
  std::int64_t e = 0;
  Eigen::MatrixXd X_block;
  Eigen::VectorXd y_block;
  if (block_mode) {
    n_blocks = n / bs - (cfg.leave_last_block_out ? 1 : 0);
    if (n_blocks < 2) n_blocks = 1;
    shuffle_block_order(order, n, cfg.random_state);
    load_block(X, y, order, i, bs, X_block, y_block);
  }
  // Outside block mode the block is X and y themselves.
  const Eigen::MatrixXd& Xb = block_mode ? X_block : X;
  const Eigen::VectorXd& yb = block_mode ? y_block : y;

  trees.clear();
  if (cfg.n_rounds < 0) {
    throw std::length_error("fit_boosting: n_rounds is " + std::to_string(cfg.n_rounds) + ", cannot reserve the trees");
  }
  trees.reserve(static_cast<std::size_t>(cfg.n_rounds));
  convergence_round_ = -1;
  rho_trace.clear();
  yw_eff_trace.clear();
  refit_history.clear();
  n_train_ = n;
  feature_indices.resize(static_cast<std::size_t>(d));
  std::iota(feature_indices.begin(), feature_indices.end(), 0);

  binner.fit(X, cfg.n_bins);
  X_binned = binner.transform(Xb);
  bin_edges = binner.edges;

  const double lr = cfg.learning_rate;
  Eigen::VectorXd p_train;
  Eigen::VectorXd p_block;

  if (cfg.d_geom_threshold > 0 && d <= cfg.d_geom_threshold) {
    base_score = initial_prediction(yb);
    Eigen::VectorXd F_block = Eigen::VectorXd::Constant(bs, base_score);
    for (int r = 0; r < cfg.n_rounds; ++r) {
      Eigen::VectorXd g = compute_gradients(yb, F_block);
      zero_if_not_finite(g);
      BoostedTree bt{grow_tree(Xb, X_binned, g, wrapping_sum(cfg.random_state, r)), feature_indices, lr};
      bt.tree.predict_into(Xb, p_block);
      add_scaled(F_block, lr, p_block);
      trees.push_back(std::move(bt));
    }
    fitted = true;
    return;
  }

  std::shared_ptr<kolp::KOLP> partitioner;
  ResampleResult R = do_resample(Xb, yb, 0, partitioner);
  Eigen::MatrixXd X_train = std::move(R.X);
  Eigen::VectorXd y_train = std::move(R.y);
  Eigen::VectorXi idx = std::move(R.indices);
  int n_syn = R.n_expanded;
  double noise = R.noise_modulation;
  last_noise_modulation_ = init_noise_modulation_ = noise;
  n_init_reduced_ = static_cast<int>(idx.size());

  base_score = initial_prediction(y_train);
  Eigen::VectorXd F_train = Eigen::VectorXd::Constant(X_train.rows(), base_score);
  Eigen::VectorXd F_block = Eigen::VectorXd::Constant(bs, base_score);
  const bool expansion_low = cfg.auto_expand && bs < cfg.min_train_samples;
  const bool guard = cfg.noise_guard && cfg.auto_noise && expansion_low;
  // Codes are rebuilt only when X_train changes, and then its kept rows are rows of the current block.
  // After a discard at a block change the earlier codes still describe the kept training rows.
  bool codes_dirty = true;
  kolp::BinCodes codes_train;

  for (int r = 0; r < cfg.n_rounds; ++r) {
    if (cfg.refit_interval > 0 && r > 0 && r % cfg.refit_interval == 0) {
      if (block_mode) {
        if (++i >= n_blocks) {
          i = 0;
          ++e;
          shuffle_block_order(order, n, static_cast<std::int64_t>(cfg.random_state) + e);
        }
        load_block(X, y, order, i, bs, X_block, y_block);
        X_binned = binner.transform(Xb);
        partitioner.reset();
        F_block = predict_from_trees(Xb, -1);
      }
      const Eigen::VectorXd g_block = compute_gradients(yb, F_block);

      if (cfg.convergence_tol > 0.0) {
        double sum = 0.0;
        for (Eigen::Index j = 0; j < g_block.size(); ++j) sum += std::fabs(g_block(j));
        const double m = sum / static_cast<double>(g_block.size());
        refit_history.push_back(m);
        if (refit_history.size() >= 3) {
          const double h = refit_history[refit_history.size() - 3];
          if (cfg.convergence_tol > (h - m) / (h + 1e-12)) {
            convergence_round_ = r;
            break;
          }
        }
      }

      // Skip by the noise guard (outside block mode only), or re-sample. A skipped round or a discarded
      // result keeps the training set; its running scores F_train are then already those through all
      // trees so far, so refreshing them would recompute the same values.
      if (block_mode || !guard || !(cfg.refit_noise_floor > noise)) {
        R = do_resample(Xb, g_block, r, partitioner);
        noise = last_noise_modulation_ = R.noise_modulation;
        const bool discard = !all_finite(R.X.data(), R.X.size()) || !all_finite(R.y.data(), R.y.size()) ||
                             (guard && cfg.refit_noise_floor > R.noise_modulation);
        if (!discard) {
          X_train = std::move(R.X);
          idx = std::move(R.indices);
          n_syn = R.n_expanded;
          refresh_train_predictions(X_train, idx, n_syn, F_block, F_train);
          y_train = targets_from_gradients(R.y, F_train);
          codes_dirty = true;
        }
      }
    }

    Eigen::VectorXd g = compute_gradients(y_train, F_train);
    zero_if_not_finite(g);
    if (codes_dirty) {
      codes_train = training_codes(binner, X_binned, X_train, idx);
      codes_dirty = false;
    }
    BoostedTree bt{grow_tree(X_train, codes_train, g, wrapping_sum(cfg.random_state, r)), feature_indices, lr};
    bt.tree.predict_into(X_train, p_train);
    add_scaled(F_train, lr, p_train);
    bt.tree.predict_into(Xb, p_block);
    add_scaled(F_block, lr, p_block);
    trees.push_back(std::move(bt));
  }

  fitted = true;
  if (partitioner && partitioner->fitted) {
    geometry = partitioner;
    X_z = partitioner->X_z;
    partition_ids = partitioner->partition_ids;
    // Outside block mode the block is X, whose running scores are its predictions over all trees.
    train_predictions = block_mode ? predict_from_trees(X, -1) : F_block;
  }
}

}  // namespace tarnel
