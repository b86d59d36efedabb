#include "boosting/boosting_loop.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <limits>
#include <locale>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/objectives.hpp"
#include "partitioning/compute_pool.hpp"
#include "partitioning/kolp.hpp"
#include "partitioning/lcg.hpp"

namespace tarnel {

namespace {

// F(i) = F(i) + weight_t * tree t's prediction for row i of X, for trees first .. last - 1 in order and
// for the rows named in rows (every row of X when rows is null). Blocks of rows small enough to stay
// in cache through all the trees, spread over the compute pool; each row still adds its trees in
// training order.
void add_tree_scores(Eigen::Ref<Eigen::VectorXd> F, const Eigen::MatrixXd& X, const std::vector<int>* rows,
                     const std::vector<BoostedTree>& trees, std::size_t first, std::size_t last) {
  constexpr Eigen::Index kBlockRows = 512;
  const Eigen::Index n = rows ? static_cast<Eigen::Index>(rows->size()) : X.rows();
  if (n == 0 || first >= last) return;
  const Eigen::Index n_blocks = (n + kBlockRows - 1) / kBlockRows;
  kolp::parallel_for(static_cast<int>(n_blocks), [&](int b) {
    const Eigen::Index r0 = b * kBlockRows;
    const Eigen::Index len = std::min(kBlockRows, n - r0);
    const auto row = [&](Eigen::Index j) { return rows ? Eigen::Index{(*rows)[static_cast<std::size_t>(r0 + j)]} : r0 + j; };
    Eigen::MatrixXd Xb;
    if (rows) {
      Xb.resize(len, X.cols());
      for (Eigen::Index c = 0; c < X.cols(); ++c)
        for (Eigen::Index j = 0; j < len; ++j) Xb(j, c) = X(row(j), c);
    } else {
      Xb = X.middleRows(r0, len);
    }
    Eigen::VectorXd leaf;
    for (std::size_t t = first; t < last; ++t) {
      trees[t].tree.predict_into(Xb, leaf);
      const double w = trees[t].weight;
      for (Eigen::Index j = 0; j < len; ++j) {
        const Eigen::Index i = row(j);
        F(i) = F(i) + w * leaf(j);
      }
    }
  });
}

bool all_finite(const double* p, Eigen::Index n) {
  std::atomic<bool> finite{true};
  kolp::parallel_for_ranges(n, kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      if (!std::isfinite(p[i])) {
        finite.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return finite.load(std::memory_order_relaxed);
}

std::string entry_text(const Eigen::Ref<const Eigen::MatrixXd>& M, Eigen::Index i, Eigen::Index j) {
  const std::string at = M.cols() == 1 ? "row " + std::to_string(i) :
                                         "row " + std::to_string(i) + ", column " + std::to_string(j);
  return at + " (" + number_text(M(i, j)) + ")";
}

std::string first_entry_failing(const Eigen::Ref<const Eigen::MatrixXd>& M, const std::function<bool(double)>& ok) {
  // Columns are scanned in storage order; the first failing row is then looked up across them.
  Eigen::Index best_i = -1;
  Eigen::Index best_j = -1;
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    const Eigen::Index limit = best_i < 0 ? M.rows() : best_i;
    for (Eigen::Index i = 0; i < limit; ++i) {
      if (!ok(M(i, j))) {
        best_i = i;
        best_j = j;
        break;
      }
    }
  }
  return best_i < 0 ? std::string() : entry_text(M, best_i, best_j);
}

}  // namespace

std::string number_text(double v) {
  // The shortest text that reads back as the same double.
  std::string text;
  for (int digits = 1; digits <= 17; ++digits) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::setprecision(digits) << v;
    text = out.str();
    if (!std::isfinite(v) || std::strtod(text.c_str(), nullptr) == v) break;
  }
  return text;
}

void require_entries(const char* arg, const Eigen::Ref<const Eigen::MatrixXd>& M,
                     const std::function<bool(double)>& ok, const char* what) {
  const std::string at = first_entry_failing(M, ok);
  if (!at.empty()) throw std::invalid_argument(std::string("Input ") + arg + " contains " + what + " at " + at);
}

// p(j) = the value of leaf ids(j): a tree's predictions for the rows it was built on, without a traversal.
void leaf_values(const kolp::PartitionTree& tree, const Eigen::VectorXi& ids, Eigen::VectorXd& p) {
  std::vector<double> value(static_cast<std::size_t>(tree.n_leaves), 0.0);
  for (const kolp::PartitionNode& node : tree.nodes) {
    if (node.is_leaf) value[static_cast<std::size_t>(node.leaf_id)] = node.value;
  }
  p.resize(ids.size());
  kolp::parallel_for_ranges(ids.size(), kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t j = begin; j < end; ++j) p(j) = value[static_cast<std::size_t>(ids(j))];
  });
}

std::vector<int> rows_outside(const Eigen::VectorXi& idx, Eigen::Index bs) {
  std::vector<char> kept(static_cast<std::size_t>(bs), 0);
  for (Eigen::Index j = 0; j < idx.size(); ++j) kept[static_cast<std::size_t>(idx(j))] = 1;
  std::vector<int> rows;
  for (Eigen::Index i = 0; i < bs; ++i) {
    if (!kept[static_cast<std::size_t>(i)]) rows.push_back(static_cast<int>(i));
  }
  return rows;
}

void add_trees_for_rows(Eigen::Ref<Eigen::VectorXd> F, const Eigen::MatrixXd& Xb, const std::vector<int>& rows,
                        const std::vector<BoostedTree>& trees, std::size_t first) {
  add_tree_scores(F, Xb, &rows, trees, first, trees.size());
}

std::int32_t wrapping_sum(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t tree_seed(std::int32_t random_state, int r, int k, int n_outputs) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(random_state) + static_cast<std::uint32_t>(k) +
                                   static_cast<std::uint32_t>(n_outputs) * static_cast<std::uint32_t>(r));
}

void require_max_depth(const char* where, int max_depth) {
  if (max_depth < 0 || max_depth > kMaxDepthLimit) {
    throw std::invalid_argument(std::string(where) + ": max_depth is " + std::to_string(max_depth) +
                                ", must be in 0 .. " + std::to_string(kMaxDepthLimit));
  }
}

void require_fit_input(const char* where, const Eigen::MatrixXd& X, const TarnelConfig& cfg) {
  if (X.rows() == 0) {
    throw std::invalid_argument(std::string(where) + ": X has no rows (0 x " + std::to_string(X.cols()) + ")");
  }
  if (X.rows() > INT_MAX || X.cols() > INT_MAX) {
    throw std::invalid_argument(std::string(where) + ": X is " + std::to_string(X.rows()) + " x " +
                                std::to_string(X.cols()) + ", at most " + std::to_string(INT_MAX) +
                                " rows and columns");
  }
  require_max_depth(where, cfg.max_depth);
  if (cfg.n_rounds < 0) {
    throw std::length_error(std::string(where) + ": n_rounds is " + std::to_string(cfg.n_rounds) +
                            ", must be >= 0");
  }
  if (!std::isfinite(cfg.learning_rate)) {
    throw std::invalid_argument(std::string(where) + ": learning_rate is " + number_text(cfg.learning_rate) +
                                ", must be finite");
  }
  // NaN marks a missing cell; an infinity would turn the standardised space into NaN.
  require_entries("X", X, [](double v) { return !std::isinf(v); }, "infinity");
}

void require_finite_entries(const char* arg, const Eigen::Ref<const Eigen::MatrixXd>& M) {
  require_entries(arg, M, [](double v) { return std::isfinite(v); }, "a non-finite value");
}

bool all_finite(const Eigen::MatrixXd& M) { return all_finite(M.data(), M.size()); }

bool all_finite(const Eigen::VectorXd& v) { return all_finite(v.data(), v.size()); }

void zero_if_not_finite(Eigen::VectorXd& g) {
  if (!all_finite(g)) g.setZero();
}

void add_scaled(Eigen::Ref<Eigen::VectorXd> F, double w, const Eigen::VectorXd& p) {
  kolp::parallel_for_ranges(F.size(), kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t j = begin; j < end; ++j) F(j) = F(j) + w * p(j);
  });
}

Eigen::VectorXd scores_over_trees(double base, const std::vector<BoostedTree>& trees, std::size_t count,
                                  const Eigen::MatrixXd& X) {
  Eigen::VectorXd out = Eigen::VectorXd::Constant(X.rows(), base);
  if (X.rows() == 0) {
    // No block to run, but a tree that cannot predict must still say so.
    Eigen::VectorXd leaf;
    for (std::size_t t = 0; t < count; ++t) trees[t].tree.predict_into(X, leaf);
    return out;
  }
  add_tree_scores(out, X, nullptr, trees, 0, count);
  return out;
}

BlockSchedule::BlockSchedule(const TarnelConfig& cfg, int n)
    : block_mode(cfg.sample_block_n > 0 && cfg.sample_block_n < n),
      n(n),
      bs(block_mode ? cfg.sample_block_n : n),
      random_state(cfg.random_state) {
  if (!block_mode) return;
  n_blocks = n / bs - (cfg.leave_last_block_out ? 1 : 0);
  if (n_blocks < 2) n_blocks = 1;
  TarnelBase::shuffle_block_order(order, n, random_state);
}

void BlockSchedule::advance() {
  if (++i < n_blocks) return;
  i = 0;
  ++epoch;
  TarnelBase::shuffle_block_order(order, n, static_cast<std::int64_t>(random_state) + epoch);
}

void load_block_rows(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<int>& order, int i, int bs,
                     Eigen::MatrixXd& Xb) {
  const std::int64_t first = static_cast<std::int64_t>(i) * bs;
  if (i < 0 || bs < 0 || first + bs > static_cast<std::int64_t>(order.size())) {
    throw std::invalid_argument("load_block: block " + std::to_string(i) + " of " + std::to_string(bs) +
                                " rows is outside an order of " + std::to_string(order.size()) + " rows");
  }
  for (int r = 0; r < bs; ++r) {
    const int s = order[static_cast<std::size_t>(first + r)];
    if (s < 0 || s >= X.rows()) {
      throw std::invalid_argument("load_block: order names row " + std::to_string(s) + " of " +
                                  std::to_string(X.rows()));
    }
  }
  Xb.resize(bs, X.cols());
  for (int r = 0; r < bs; ++r) Xb.row(r) = X.row(order[static_cast<std::size_t>(first + r)]);
}

bool converged(std::vector<double>& history, const Eigen::VectorXd& g, double tol) {
  if (!(tol > 0.0)) return false;
  double sum = 0.0;
  for (Eigen::Index j = 0; j < g.size(); ++j) sum += std::fabs(g(j));
  const double m = sum / static_cast<double>(g.size());
  history.push_back(m);
  if (history.size() < 3) return false;
  const double h = history[history.size() - 3];
  // A NaN ratio never stops; a rising statistic (a negative ratio) does.
  return tol > (h - m) / (h + 1e-12);
}

bool finite_result(const ResampleResult& R) {
  // Kept rows are rows of the data, whose NaN cells are missing values; only what the step made must be
  // finite.
  if (!all_finite(R.y)) return false;
  const Eigen::Index s = R.n_expanded;
  const Eigen::Index first = R.X.rows() - s;
  for (Eigen::Index j = 0; j < R.X.cols(); ++j) {
    if (!all_finite(R.X.col(j).data() + first, s)) return false;
  }
  return true;
}

ResampleResult first_resample(TarnelBase& model, const Eigen::MatrixXd& Xb, const Eigen::VectorXd& target,
                              std::shared_ptr<kolp::KOLP>& partitioner, NeighbourCache* neighbours) {
  ResampleResult R = model.do_resample(Xb, target, 0, partitioner, neighbours);
  if (!finite_result(R)) {
    // There is no earlier training set to keep: the block itself is the training set.
    R.X = Xb;
    R.y = target;
    R.indices = Eigen::VectorXi::LinSpaced(Xb.rows(), 0, static_cast<int>(Xb.rows()) - 1);
    R.n_expanded = 0;
  }
  model.last_noise_modulation_ = model.init_noise_modulation_ = R.noise_modulation;
  model.n_init_reduced_ = static_cast<int>(R.indices.size());
  return R;
}

namespace {

// The noise guard applies to a block of this many rows.
bool noise_guarded(const TarnelConfig& cfg, Eigen::Index block_rows) {
  const bool expansion_low = cfg.auto_expand && block_rows < cfg.min_train_samples;
  return cfg.noise_guard && cfg.auto_noise && expansion_low;
}

// The skip looks at the latest step's noise modulation, a discarded step's included.
bool refit_skipped(const TarnelBase& model, Eigen::Index block_rows, bool block_mode) {
  return !block_mode && noise_guarded(model.cfg, block_rows) && model.cfg.refit_noise_floor > model.last_noise_modulation_;
}

}  // namespace

bool refit_resample(TarnelBase& model, const Eigen::MatrixXd& Xb, const Eigen::VectorXd& target, int r,
                    bool block_mode, std::shared_ptr<kolp::KOLP>& partitioner, ResampleResult& R,
                    NeighbourCache* neighbours) {
  const TarnelConfig& cfg = model.cfg;
  if (refit_skipped(model, Xb.rows(), block_mode)) return false;
  R = model.do_resample(Xb, target, r, partitioner, neighbours);
  model.last_noise_modulation_ = R.noise_modulation;
  const bool noisy = noise_guarded(cfg, Xb.rows()) && cfg.refit_noise_floor > R.noise_modulation;
  return finite_result(R) && !noisy;
}

void search_next_neighbours(const TarnelBase& model, int r, bool block_mode,
                            const std::shared_ptr<kolp::KOLP>& partitioner, NeighbourCache& neighbours) {
  const TarnelConfig& cfg = model.cfg;
  // A block change brings new rows and a new partitioner.
  if (block_mode || !cfg.auto_noise || cfg.refit_interval <= 0 || !partitioner || !partitioner->fitted) return;
  const std::int64_t next = (static_cast<std::int64_t>(r) / cfg.refit_interval + 1) * cfg.refit_interval;
  if (next >= cfg.n_rounds || refit_skipped(model, partitioner->X_z.rows(), block_mode)) return;
  search_neighbours_ahead(std::shared_ptr<const Eigen::MatrixXd>(partitioner, &partitioner->X_z), kNoiseNeighbours,
                          wrapping_sum(cfg.random_state, static_cast<std::int32_t>(next)), neighbours);
}

kolp::BinCodes training_codes(const kolp::Binner& binner, const kolp::BinCodes& block_codes,
                              const Eigen::MatrixXd& X_train, const Eigen::VectorXi& idx) {
  // Binning is row by row, so gathered codes equal those of binning all of X_train.
  const Eigen::Index k = idx.size();
  const Eigen::Index s = X_train.rows() - k;
  kolp::BinCodes codes(X_train.rows(), block_codes.cols());
  const Eigen::Index width = block_codes.cols();
  kolp::parallel_for_ranges(k, kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t j = begin; j < end; ++j)
      std::copy_n(block_codes.data() + idx(j) * width, width, codes.data() + j * width);
  });
  if (s > 0) codes.bottomRows(s) = binner.transform(X_train.bottomRows(s));
  return codes;
}

void begin_fit(TarnelBase& model, const Eigen::MatrixXd& X, const Eigen::MatrixXd& Xb) {
  model.convergence_round_ = -1;
  model.rho_trace.clear();
  model.yw_eff_trace.clear();
  model.refit_history.clear();
  model.n_train_ = static_cast<int>(X.rows());
  model.feature_indices.resize(static_cast<std::size_t>(X.cols()));
  std::iota(model.feature_indices.begin(), model.feature_indices.end(), 0);

  model.binner.fit(X, model.cfg.n_bins);
  model.X_binned = model.binner.transform(Xb);
  model.bin_edges = kolp::split_thresholds(model.binner);
}

bool keep_partitioner(TarnelBase& model, const std::shared_ptr<kolp::KOLP>& partitioner) {
  if (!partitioner || !partitioner->fitted) return false;
  model.geometry = partitioner;
  model.X_z = partitioner->X_z;
  model.partition_ids = partitioner->partition_ids;
  return true;
}

void TarnelBase::shuffle_block_order(std::vector<int>& order, int n, std::int64_t seed) {
  order.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  std::iota(order.begin(), order.end(), 0);
  std::uint64_t state = static_cast<std::uint64_t>(seed) * kolp::kLcgMultiplier + kolp::kLcgIncrement;
  for (int j = 0; j + 1 < n; ++j) {
    std::uint64_t u = kolp::lcg_next(state);
    const std::uint64_t m = static_cast<std::uint64_t>(n - j);
    if (u >= m) u %= m;
    std::swap(order[static_cast<std::size_t>(j)], order[static_cast<std::size_t>(j) + u]);
  }
}

void TarnelBase::load_block(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<int>& order, int i,
                            int bs, Eigen::MatrixXd& Xb, Eigen::VectorXd& yb) {
  if (y.size() != X.rows()) {
    throw std::invalid_argument("load_block: X has " + std::to_string(X.rows()) + " rows, y has " +
                                std::to_string(y.size()) + " entries");
  }
  load_block_rows(X, order, i, bs, Xb);  // checks the block and its row numbers
  const std::int64_t first = static_cast<std::int64_t>(i) * bs;
  yb.resize(bs);
  for (int r = 0; r < bs; ++r) yb(r) = y(order[static_cast<std::size_t>(first + r)]);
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
                                          std::int32_t seed, Eigen::VectorXi* leaf_ids,
                                          const kolp::CodeGroups* groups) const {
  require_max_depth("grow_tree", cfg.max_depth);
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

  Eigen::VectorXi ids = tree.build(X, codes, feature_indices, {}, g, k, groups);
  if (leaf_ids) *leaf_ids = std::move(ids);
  // Nothing reads the table after the build: a stored tree keeps only its nodes.
  std::vector<Eigen::VectorXd>().swap(tree.threshold_table);
  std::vector<int>().swap(tree.table_features);
  tree.table_valid = false;
  return tree;
}

namespace {

// rows x K scores of X: every column's starting score plus its trees, as the loop accumulates them.
Eigen::MatrixXd scores_of(const Objective& objective, const Eigen::VectorXd& base, const Eigen::MatrixXd& X) {
  Eigen::MatrixXd out(X.rows(), objective.n_outputs());
  for (int k = 0; k < objective.n_outputs(); ++k) {
    const std::vector<BoostedTree>& list = objective.trees(k);
    out.col(k) = scores_over_trees(base(k), list, list.size(), X);
  }
  return out;
}

// The values of a new training set (kept rows idx of the block, then n_syn synthetic rows of X_train):
// the step's own targets when the objective trains on them, otherwise every column of source, the kept
// rows' entries gathered and the synthetic rows' assigned from their neighbours in the partitioner's space.
Eigen::MatrixXd training_values(const TarnelBase& model, const Objective& objective, ResampleResult& R,
                                const Objective::Targets& source, const kolp::KOLP* partitioner,
                                const Eigen::VectorXi& idx, const Eigen::MatrixXd& X_train, int n_syn) {
  if (objective.trains_on_step_targets()) return std::move(R.y);
  const Eigen::Index n_kept = idx.size();
  Eigen::MatrixXd T(X_train.rows(), source.cols());
  for (Eigen::Index j = 0; j < n_kept; ++j) T.row(j) = source.row(idx(j));
  if (n_syn > 0) {
    Eigen::MatrixXd Z_ref(n_kept, partitioner->X_z.cols());
    for (Eigen::Index j = 0; j < n_kept; ++j) Z_ref.row(j) = partitioner->X_z.row(idx(j));
    const Eigen::MatrixXd Z_syn = partitioner->to_z(X_train.bottomRows(n_syn));
    for (Eigen::Index k = 0; k < T.cols(); ++k) {
      const Eigen::VectorXd y_ref = T.col(k).head(n_kept);
      T.col(k).tail(n_syn) = model.knn_assign_y(Z_syn, Z_ref, y_ref);
    }
  }
  return T;
}

}  // namespace

BoostingEnd run_boosting(TarnelBase& model, const Objective& objective, const Eigen::MatrixXd& X,
                         const Objective::Targets& Y, const StopCheck& stop_check) {
  const TarnelConfig& cfg = model.cfg;
  require_fit_input(objective.where(), X, cfg);
  objective.check_targets(Y);
  objective.reset_outputs();

  // Setup.
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  const int K = objective.n_outputs();
  BlockSchedule blocks(cfg, n);
  const bool block_mode = blocks.block_mode;
  const int bs = blocks.bs;
  Eigen::MatrixXd X_block;
  Eigen::MatrixXd Y_block;
  const auto load_next_block = [&] {
    load_block_rows(X, blocks.order, blocks.i, bs, X_block);
    load_block_rows(Y, blocks.order, blocks.i, bs, Y_block);
  };
  if (block_mode) load_next_block();
  // Outside block mode the block is X and Y themselves.
  const Eigen::MatrixXd& Xb = block_mode ? X_block : X;
  const auto block_targets = [&]() -> Objective::Targets { return block_mode ? Objective::Targets(Y_block) : Y; };

  begin_fit(model, X, Xb);

  const double lr = cfg.learning_rate;
  Eigen::VectorXd p_train;
  Eigen::VectorXd p_block;
  Eigen::VectorXi leaf_ids;
  Eigen::VectorXd base;
  Eigen::MatrixXd F_block;
  const auto base_rows = [&](Eigen::Index rows) {
    Eigen::MatrixXd F(rows, K);
    for (int k = 0; k < K; ++k) F.col(k).setConstant(base(k));
    return F;
  };
  // One tree per column, all on the round's training set; also_block adds them to the block's scores.
  const auto grow_round = [&](int r, const Eigen::MatrixXd& X_t, const kolp::BinCodes& codes,
                              const kolp::CodeGroups& groups, const Objective::Targets& Y_t, Eigen::MatrixXd& F_t,
                              bool also_block) {
    for (int k = 0; k < K; ++k) {
      if (k > 0 && stop_check) stop_check();
      Eigen::VectorXd g = objective.gradients(Y_t, F_t, k);
      zero_if_not_finite(g);
      BoostedTree bt{model.grow_tree(X_t, codes, g, tree_seed(cfg.random_state, r, k, K), &leaf_ids, &groups),
                     model.feature_indices, lr};
      leaf_values(bt.tree, leaf_ids, p_train);
      add_scaled(F_t.col(k), lr, p_train);
      if (also_block) {
        bt.tree.predict_into(Xb, p_block);
        add_scaled(F_block.col(k), lr, p_block);
      }
      objective.trees(k).push_back(std::move(bt));
    }
  };

  if (objective.boosts_plainly(d)) {
    base = objective.initial_scores(block_targets());
    F_block = base_rows(bs);
    const kolp::CodeGroups groups(model.X_binned, Xb.rows(), model.feature_indices.size());
    for (int r = 0; r < cfg.n_rounds; ++r) {
      if (stop_check) stop_check();
      grow_round(r, Xb, model.X_binned, groups, block_targets(), F_block, false);
    }
    model.fitted = true;
    return {block_mode, false, Eigen::MatrixXd()};
  }

  if (objective.scores_from_block()) {
    base = objective.initial_scores(block_targets());
    F_block = base_rows(bs);
  }
  // The first step works on the first column's targets; one training set serves every column.
  std::shared_ptr<kolp::KOLP> partitioner;
  // The noise estimates of the steps on one partitioner's rows share their neighbours.
  NeighbourCache neighbours;
  ResampleResult R = first_resample(model, Xb, block_targets().col(0), partitioner, &neighbours);
  // Round of the step whose next step's neighbours are still to be searched for, or -1.
  int search_after = 0;
  Eigen::MatrixXd X_train = std::move(R.X);
  Eigen::VectorXi idx = std::move(R.indices);
  int n_syn = R.n_expanded;
  Eigen::MatrixXd Y_train = training_values(model, objective, R, block_targets(), partitioner.get(), idx, X_train, n_syn);
  if (!objective.scores_from_block()) {
    base = objective.initial_scores(Y_train);
    F_block = base_rows(bs);
  }
  Eigen::MatrixXd F_train = base_rows(X_train.rows());

  // Codes are rebuilt only when X_train changes, and then its kept rows are rows of the current block.
  // After a discard at a block change the earlier codes still describe the kept training rows.
  bool codes_dirty = true;
  kolp::BinCodes codes_train;
  kolp::CodeGroups groups_train;
  // The kept training rows are rows idx of the current block: their block scores are their training ones,
  // and the block's other rows add the trees only when the block scores are read. Until then F_block
  // holds the first `caught_up` rounds' trees for those rows.
  bool kept_in_block = true;
  std::vector<int> outside = rows_outside(idx, bs);
  std::size_t caught_up = 0;
  const auto catch_up = [&] {
    const std::size_t rounds = objective.trees(0).size();
    if (kept_in_block) {
      for (int k = 0; k < K; ++k) {
        add_trees_for_rows(F_block.col(k), Xb, outside, objective.trees(k), caught_up);
        for (Eigen::Index j = 0; j < idx.size(); ++j) F_block(idx(j), k) = F_train(j, k);
      }
    }
    caught_up = rounds;
  };
  // Kept rows from the block's scores, synthetic rows through the trees.
  const auto refresh_train_scores = [&] {
    const Eigen::Index n_kept = idx.size();
    Eigen::MatrixXd F(n_syn == 0 ? n_kept : X_train.rows(), K);
    for (Eigen::Index j = 0; j < n_kept; ++j) F.row(j) = F_block.row(idx(j));
    if (n_syn > 0) F.bottomRows(n_syn) = scores_of(objective, base, X_train.bottomRows(n_syn));
    F_train = std::move(F);
  };

  for (int r = 0; r < cfg.n_rounds; ++r) {
    if (stop_check) stop_check();
    if (cfg.refit_interval > 0 && r > 0 && r % cfg.refit_interval == 0) {
      if (block_mode) {
        blocks.advance();
        load_next_block();
        model.X_binned = model.binner.transform(Xb);
        partitioner.reset();  // its rows were the old block's
        F_block = scores_of(objective, base, Xb);
        kept_in_block = false;
      }
      catch_up();
      const Eigen::MatrixXd G_block = objective.block_gradients(block_targets(), F_block);
      const Eigen::VectorXd target = objective.resample_target(G_block);
      if (converged(model.refit_history, target, cfg.convergence_tol)) {
        model.convergence_round_ = r;
        break;
      }
      // A skipped or discarded step keeps the training set; its running scores F_train are then already
      // those through all trees so far, so refreshing them would recompute the same values.
      // A training set of real rows of this block alone can be gathered again: it need not stay alive
      // while the step builds the next one.
      const bool regather = n_syn == 0 && kept_in_block;
      if (regather) X_train = Eigen::MatrixXd();
      const bool resampled = refit_resample(model, Xb, target, r, block_mode, partitioner, R, &neighbours);
      search_after = r;
      if (resampled) {
        X_train = std::move(R.X);
        idx = std::move(R.indices);
        n_syn = R.n_expanded;
        const Eigen::MatrixXd G_train =
            training_values(model, objective, R, G_block, partitioner.get(), idx, X_train, n_syn);
        refresh_train_scores();
        Y_train = objective.targets_from_gradients(G_train, F_train);
        codes_dirty = true;
        kept_in_block = true;
        outside = rows_outside(idx, bs);
      } else if (regather) {
        X_train = Xb(idx, Eigen::all);
      }
    }

    // The round's trees share one set of codes.
    if (codes_dirty) {
      codes_train = training_codes(model.binner, model.X_binned, X_train, idx);
      groups_train = kolp::CodeGroups(codes_train, X_train.rows(), model.feature_indices.size());
      codes_dirty = false;
    }
    // Only now: the search would have taken the pool's workers from the codes and groups.
    if (search_after >= 0) {
      search_next_neighbours(model, search_after, block_mode, partitioner, neighbours);
      search_after = -1;
    }
    grow_round(r, X_train, codes_train, groups_train, Y_train, F_train, !kept_in_block);
    if (!kept_in_block) caught_up = objective.trees(0).size();
  }
  // In block mode only a model that keeps the final block's scores reads them once more.
  if (!block_mode || objective.keeps_block_scores()) catch_up();
  // A search ahead for a step the fit never reached stops here.
  neighbours.clear();

  model.fitted = true;
  // The training set is done with: free it before the partitioner's rows are copied into the model.
  X_train = Eigen::MatrixXd();
  Y_train = Eigen::MatrixXd();
  F_train = Eigen::MatrixXd();
  codes_train = kolp::BinCodes();
  groups_train = kolp::CodeGroups();
  const bool kept = keep_partitioner(model, partitioner);
  return {block_mode, kept, std::move(F_block)};
}

void TarnelBase::fit_boosting(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const StopCheck& stop_check) {
  if (y.size() != X.rows()) {
    throw std::invalid_argument("fit_boosting: X has " + std::to_string(X.rows()) + " rows, y has " +
                                std::to_string(y.size()) + " entries");
  }
  const BoostingEnd end = run_boosting(*this, SingleOutputObjective(*this), X, y, stop_check);
  if (end.kept_partitioner) {
    // Outside block mode the block is X, whose running scores are its predictions over all trees.
    train_predictions = end.block_mode ? predict_from_trees(X, -1) : Eigen::VectorXd(end.block_scores.col(0));
  }
}

}  // namespace tarnel
