// Times default regressor fits on generated data and shows where the time goes: the fit itself, then
// its pieces (tree growth, the first re-sampling step, a refit step, and inside a step the
// partitioner, the noise estimate, the reduction and the expansion) timed one by one on the same data.
// A step is timed without the neighbours that a fit's earlier steps leave for its noise estimate, so
// the steps' share is an upper bound.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <pcg_random.hpp>

#include "boosting/training/ensemble_scores.hpp"
#include "boosting/neighbours/noise_estimate.hpp"
#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_config.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/kolp.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Smooth signal in five of the twenty columns plus noise.
void make_data(int n, int d, std::uint64_t seed, Eigen::MatrixXd& X, Eigen::VectorXd& y) {
  pcg64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  X.resize(n, d);
  y.resize(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) X(i, j) = g(rng);
  for (int i = 0; i < n; ++i) {
    y(i) = std::sin(2.0 * X(i, 0)) + X(i, 1) * X(i, 2) + 0.5 * std::fabs(X(i, 3)) + 0.3 * X(i, 4) * X(i, 4) +
           0.3 * g(rng);
  }
}

struct StepTimes {
  double total = 0.0;
  double partitioner = 0.0;  // fit of a new partitioner, or refit in place
  double noise = 0.0;
  double reduction = 0.0;
  double expansion = 0.0;  // synthetic rows and their neighbour targets
  int kept = 0;
  int synthetic = 0;
};

// One re-sampling step of a fresh model, then its pieces called one by one on the same inputs.
StepTimes time_step_once(const tarnel::TarnelConfig& cfg, const Eigen::MatrixXd& X,
                         const Eigen::VectorXd& first_target, const Eigen::VectorXd* refit_target) {
  tarnel::TarnelRegressor model(cfg);
  std::shared_ptr<kolp::KOLP> h;
  StepTimes t;
  tarnel::ResampleResult R;
  const double first = seconds([&] { R = model.do_resample(X, first_target, 0, h); });
  const Eigen::VectorXd& target = refit_target ? *refit_target : first_target;
  if (refit_target) {
    t.total = seconds([&] { R = model.do_resample(X, target, 20, h); });
    // The same refit once more on a twin in the state before it.
    auto twin = std::make_shared<kolp::KOLP>(h->config);
    twin->fit(X, first_target);
    t.partitioner = seconds([&] { twin->refit(target, cfg.y_weight); });
  } else {
    t.total = first;
    t.partitioner = seconds([&] {
      auto fresh = std::make_shared<kolp::KOLP>(h->config);
      fresh->fit(X, target);
    });
  }
  t.kept = static_cast<int>(R.indices.size());
  t.synthetic = R.n_expanded;
  t.noise = seconds([&] { tarnel::estimate_noise_modulation(h->X_z, target, 10, cfg.random_state); });
  t.reduction = seconds([&] {
    h->reduce_indices(t.kept, std::nullopt, cfg.reduce_method, cfg.variance_weighted, std::nullopt);
  });
  if (t.synthetic > 0) {
    t.expansion = seconds([&] {
      const Eigen::MatrixXd X_syn = h->expand(t.synthetic, cfg.variance_weighted, std::nullopt, cfg.generation_strategy);
      const Eigen::MatrixXd Z_ref = h->X_z(R.indices, Eigen::all);
      model.knn_assign_y(h->to_z(X_syn), Z_ref, R.y.head(t.kept));
    });
  }
  return t;
}

// The fastest of three runs of every piece: the least disturbed by other load on the machine.
StepTimes time_step(const tarnel::TarnelConfig& cfg, const Eigen::MatrixXd& X, const Eigen::VectorXd& first_target,
                    const Eigen::VectorXd* refit_target) {
  StepTimes best = time_step_once(cfg, X, first_target, refit_target);
  for (int rep = 1; rep < 3; ++rep) {
    const StepTimes t = time_step_once(cfg, X, first_target, refit_target);
    best.total = std::min(best.total, t.total);
    best.partitioner = std::min(best.partitioner, t.partitioner);
    best.noise = std::min(best.noise, t.noise);
    best.reduction = std::min(best.reduction, t.reduction);
    best.expansion = std::min(best.expansion, t.expansion);
  }
  return best;
}

void bench(int n, int d) {
  Eigen::MatrixXd X;
  Eigen::VectorXd y;
  make_data(n, d, 1234u + static_cast<std::uint64_t>(n), X, y);
  const tarnel::TarnelConfig cfg;

  tarnel::TarnelRegressor model(cfg);
  const double fit = seconds([&] { model.fit_boosting(X, y); });
  const int n_trees = static_cast<int>(model.trees.size());
  const int refits = cfg.refit_interval > 0 ? (cfg.n_rounds - 1) / cfg.refit_interval : 0;
  // Every re-sampled refit round appends to rho_trace (adaptive y_weight is on by default).
  const int resampled = static_cast<int>(model.rho_trace.size());

  // Pieces. A refit target as the fit meets it: the residuals at the final scores.
  const Eigen::VectorXd residual = y - model.predict_raw(X);
  const StepTimes first = time_step(cfg, X, y, nullptr);
  const StepTimes refit = time_step(cfg, X, y, &residual);

  // Trees: grow on a training set like the first step's and update both sets of scores as the fit
  // does: the training rows from the leaves, the block's other rows once per refit interval.
  tarnel::TarnelRegressor probe(cfg);
  std::shared_ptr<kolp::KOLP> h;
  const tarnel::ResampleResult R = probe.do_resample(X, y, 0, h);
  const kolp::BinCodes codes = model.binner.transform(R.X);
  Eigen::VectorXd F_train = Eigen::VectorXd::Constant(R.X.rows(), model.initial_prediction(R.y));
  Eigen::VectorXd F_block = Eigen::VectorXd::Constant(n, F_train(0));
  const std::vector<int> outside = tarnel::rows_outside(R.indices, n);
  const int sample_trees = 40;
  const int interval = cfg.refit_interval > 0 ? cfg.refit_interval : sample_trees;
  std::vector<tarnel::BoostedTree> grown;
  grown.reserve(sample_trees);
  Eigen::VectorXi ids;
  const double grow = seconds([&] {
    for (int r = 0; r < sample_trees; ++r) {
      const Eigen::VectorXd g = model.compute_gradients(R.y, F_train);
      kolp::PartitionTree tree = model.grow_tree(R.X, codes, g, cfg.random_state + r, &ids);
      tarnel::add_leaf_values(F_train, cfg.learning_rate, tree, ids);
      grown.push_back(tarnel::BoostedTree{std::move(tree), model.feature_indices, cfg.learning_rate});
      if ((r + 1) % interval == 0)
        tarnel::add_trees_for_rows(F_block, X, outside, grown, static_cast<std::size_t>(r + 1 - interval));
    }
  });
  const double per_tree = grow / sample_trees;
  const double trees_total = per_tree * n_trees;
  const double steps_total = first.total + refit.total * resampled;

  std::printf("n = %d x %d: fit %.2f s, %d trees, %d of %d refit rounds re-sampled, first step kept %d + %d synthetic rows\n",
              n, d, fit, n_trees, resampled, refits, model.n_init_reduced(), first.synthetic);
  std::printf("  %-28s %8.3f s  (%.3f ms per tree, %lld training rows)\n", "trees (growth and scores)", trees_total,
              1e3 * per_tree, static_cast<long long>(R.X.rows()));
  std::printf("  %-28s %8.3f s  (first %.3f s + %d refit steps x %.3f s)\n", "re-sampling steps", steps_total,
              first.total, resampled, refit.total);
  std::printf("  %-28s %8s    first step  refit step\n", "  per step:", "");
  std::printf("  %-28s %8s    %8.4f s  %8.4f s\n", "    partitioner fit / refit", "", first.partitioner, refit.partitioner);
  std::printf("  %-28s %8s    %8.4f s  %8.4f s\n", "    noise estimate, uncached", "", first.noise, refit.noise);
  std::printf("  %-28s %8s    %8.4f s  %8.4f s  (%d / %d rows kept)\n", "    reduction", "", first.reduction,
              refit.reduction, first.kept, refit.kept);
  std::printf("  %-28s %8s    %8.4f s  %8.4f s  (%d / %d synthetic rows)\n", "    expansion and targets", "",
              first.expansion, refit.expansion, first.synthetic, refit.synthetic);
  std::printf("  %-28s %8.3f s  (fit minus the two estimates above, which are timed apart from the fit)\n", "rest", fit - trees_total - steps_total);
  std::fflush(stdout);
}

}  // namespace

// Optional arguments: row counts to run instead of the three defaults.
int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 5000, 20000};
  if (argc > 1) {
    sizes.clear();
    for (int a = 1; a < argc; ++a) sizes.push_back(std::stoi(argv[a]));
  }
  std::printf("TarnelRegressor, TarnelConfig defaults (%d rounds, refit every %d), generated data\n",
              tarnel::TarnelConfig{}.n_rounds, tarnel::TarnelConfig{}.refit_interval);
  for (int n : sizes) bench(n, 20);
  return 0;
}
