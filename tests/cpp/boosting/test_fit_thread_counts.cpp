// Whole fits at several compute thread counts give the same model bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "boosting/tarnel_classifier.hpp"
#include "boosting/tarnel_multiclass_classifier.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/tuning.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Selects the model class in fit_once; AbsoluteError shares the regressor with SquaredError and
// differs only in the loss text set by small_config.
enum class Kind { SquaredError, AbsoluteError, TwoClass, Multiclass };

// One row of the table at the end of the file: the model to fit and the settings that change which
// code a fit runs through.
struct FitCase {
  const char* name;
  Kind kind;
  const char* reduce_method;
  const char* generation_strategy;
  int sample_block_n;
};

// Everything a fit leaves that a caller can read, flattened to doubles.
struct FitResult {
  std::vector<std::vector<double>> parts;
  std::vector<std::string> names;

  // The other overloads end here, so names and parts grow together and index p means the same
  // quantity in both. Only the element count survives, not the matrix shape.
  void add(const std::string& name, const double* p, Eigen::Index n) {
    names.push_back(name);
    parts.emplace_back(p, p + n);
  }
  void add(const std::string& name, const std::vector<double>& v) { add(name, v.data(), static_cast<Eigen::Index>(v.size())); }
  void add(const std::string& name, const MatrixXd& m) { add(name, m.data(), m.size()); }
  void add(const std::string& name, const VectorXd& v) { add(name, v.data(), v.size()); }
  void add(const std::string& name, const Eigen::VectorXi& v) {
    // Every int fits a double exactly, so widening the ids cannot hide a difference between two
    // fits.
    std::vector<double> d(v.data(), v.data() + v.size());
    add(name, d);
  }
};

// Built once on first use and then shared by reference, so every fit in the process sees the same
// rows.
const MatrixXd& data_rows() {
  static const MatrixXd X = [] {
    // Sixteen columns: enough for a node's histograms to be shared out in two groups.
    MatrixXd M = test_support::normal_rows<std::mt19937_64>(700, 16, 31);
    // i runs 0, 50, ..., 650, which makes 14 pairs such as rows 0 and 1; the last write is to row
    // 651, inside the 700 rows.
    for (int i = 0; i < 700; i += 50) M.row(i + 1) = M.row(i);  // duplicate rows: ties
    return M;
  }();
  return X;
}

// The generator is seeded afresh on each call and drawn from in row order, so fit_once can rebuild
// the target for every fit and still get identical values.
VectorXd regression_target(const MatrixXd& X) {
  VectorXd y(X.rows());
  std::mt19937_64 gen(7);
  std::normal_distribution<double> noise(0.0, 0.3);
  for (Eigen::Index i = 0; i < X.rows(); ++i)
    y(i) = std::sin(2.0 * X(i, 0)) + X(i, 1) * X(i, 2) + 0.5 * std::fabs(X(i, 3)) + noise(gen);
  return y;
}

tarnel::TarnelConfig small_config(const FitCase& c) {
  tarnel::TarnelConfig cfg;
  cfg.n_rounds = 30;
  // With 30 rounds this gives refits at rounds 10 and 20, so rows are sampled again during the fit
  // and not only at its start.
  cfg.refit_interval = 10;
  cfg.min_train_samples = 900;  // a few synthetic rows at every step
  cfg.n_bins = 32;
  cfg.reduce_method = c.reduce_method;
  cfg.generation_strategy = c.generation_strategy;
  cfg.sample_block_n = c.sample_block_n;
  if (c.kind == Kind::AbsoluteError) cfg.loss = "absolute_error";
  return cfg;
}

// Collects what all three model classes inherit from TarnelBase. Some entries can be empty, such
// as train_predictions after a multiclass fit, which keeps its scores in train_predictions_multi.
void add_base_state(FitResult& r, const tarnel::TarnelBase& m) {
  r.add("train_predictions", m.train_predictions);
  r.add("rho_trace", m.rho_trace);
  r.add("yw_eff_trace", m.yw_eff_trace);
  r.add("partition_ids", m.partition_ids);
  r.add("X_z", m.X_z);
  const std::vector<double> noise = {m.last_noise_modulation(), m.init_noise_modulation(),
                                     static_cast<double>(m.n_init_reduced())};
  r.add("noise modulations and kept rows", noise);
}

// Runs one complete fit from data to predictions under whatever thread settings are in force; it
// sets none itself, so the caller must do that first. The order of the add calls is fixed for each
// kind, which lets two results be compared index by index.
FitResult fit_once(const FitCase& c) {
  const MatrixXd& X = data_rows();
  const VectorXd y = regression_target(X);
  const tarnel::TarnelConfig cfg = small_config(c);
  FitResult r;
  if (c.kind == Kind::Multiclass) {
    MatrixXd Y = MatrixXd::Zero(X.rows(), 3);
    // Cuts the target into three one-hot classes: above 1.0 is class 0, above 0.0 up to 1.0 is
    // class 1, the rest class 2. A target of exactly 1.0 goes to class 1 and exactly 0.0 to class
    // 2.
    for (Eigen::Index i = 0; i < X.rows(); ++i) Y(i, y(i) > 1.0 ? 0 : (y(i) > 0.0 ? 1 : 2)) = 1.0;
    tarnel::TarnelMulticlassClassifier model(cfg);
    model.fit(X, Y, VectorXd::Ones(3));
    add_base_state(r, model);
    r.add("predictions", model.predict_raw_multi(X));
    r.add("train_predictions_multi", model.train_predictions_multi);
    r.add("importances", model.feature_importances_multi());
    return r;
  }
  if (c.kind == Kind::TwoClass) {
    tarnel::TarnelClassifier model(cfg);
    // The comparison is strict, so a target of exactly 0.5 becomes label 0.
    const VectorXd labels = (y.array() > 0.5).cast<double>();
    model.fit_boosting(X, labels);
    add_base_state(r, model);
    r.add("predictions", model.predict_raw(X));
    r.add("importances", model.feature_importances());
    return r;
  }
  tarnel::TarnelRegressor model(cfg);
  model.fit_boosting(X, y);
  add_base_state(r, model);
  r.add("predictions", model.predict_raw(X));
  r.add("importances", model.feature_importances());
  return r;
}

class FitThreadCounts : public ::testing::TestWithParam<FitCase> {
 protected:
  // The settings are made through free functions and outlive any one model. Resetting them here
  // also covers a case that a failed ASSERT ended early, so the next case does not inherit its
  // thread count or work limits.
  void TearDown() override {
    kolp::set_compute_threads(0);
    kolp::set_parallel_histogram_work(0);
    kolp::set_parallel_level_work(0);
    kolp::set_parallel_route_rows(0);
    kolp::set_vector_histograms(true);
  }
};

TEST_P(FitThreadCounts, SameModelBitForBit) {
  const FitCase c = GetParam();
  // The reference fit: one thread and the scalar histogram fill.
  kolp::set_compute_threads(1);
  kolp::set_vector_histograms(false);
  // Must be computed before the loop lowers the work limits, so that the reference is the plain
  // serial path.
  const FitResult want = fit_once(c);
  kolp::set_vector_histograms(true);
  ASSERT_FALSE(want.parts.empty());
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. On a
  // two-core machine the loop simply runs 2 twice.
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const int threads : {2, hw}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    kolp::set_compute_threads(threads);
    // Even this fit's small nodes share their histogram fill out and send their rows on in chunks,
    // and its small levels search their nodes at once.
    kolp::set_parallel_histogram_work(1);
    kolp::set_parallel_level_work(1);
    kolp::set_parallel_route_rows(40);
    const FitResult got = fit_once(c);
    // Equal name lists also mean equally many parts, so got.parts[p] below stays in range.
    ASSERT_EQ(got.names, want.names);
    for (std::size_t p = 0; p < want.parts.size(); ++p) {
      SCOPED_TRACE(want.names[p]);
      ASSERT_EQ(got.parts[p].size(), want.parts[p].size());
      // data() of an empty vector may be null, and memcmp must not be given a null pointer even
      // for zero bytes.
      if (want.parts[p].empty()) continue;
      // Comparing bytes is stricter than ==: it tells 0.0 from -0.0, and it accepts a NaN only
      // when its bits are the same.
      EXPECT_EQ(std::memcmp(got.parts[p].data(), want.parts[p].data(), sizeof(double) * want.parts[p].size()), 0);
    }
  }
}

// Most rows change one setting against the first, so a failure points at that path. The name field
// becomes the test's suffix, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FitThreadCounts,
    ::testing::Values(FitCase{"squared_error", Kind::SquaredError, "variance", "epanechnikov", -1},
                      FitCase{"absolute_error", Kind::AbsoluteError, "variance", "epanechnikov", -1},
                      FitCase{"two_class", Kind::TwoClass, "variance", "epanechnikov", -1},
                      FitCase{"multiclass", Kind::Multiclass, "variance", "epanechnikov", -1},
                      FitCase{"centroid_fps", Kind::SquaredError, "centroid_fps", "epanechnikov", -1},
                      FitCase{"medoid_fps", Kind::SquaredError, "medoid_fps", "epanechnikov", -1},
                      FitCase{"stratified", Kind::SquaredError, "stratified", "epanechnikov", -1},
                      FitCase{"orthant_stratified", Kind::SquaredError, "orthant_stratified", "epanechnikov", -1},
                      FitCase{"multivariate_kde", Kind::SquaredError, "variance", "multivariate_kde", -1},
                      FitCase{"bootstrap", Kind::SquaredError, "variance", "bootstrap", -1},
                      FitCase{"copula", Kind::SquaredError, "variance", "copula", -1},
                      FitCase{"auto", Kind::SquaredError, "variance", "auto", -1},
                      FitCase{"simplex_mixup", Kind::SquaredError, "variance", "simplex_mixup", -1},
                      FitCase{"laplace", Kind::SquaredError, "variance", "laplace", -1},
                      FitCase{"block_mode", Kind::SquaredError, "variance", "epanechnikov", 300},
                      FitCase{"multiclass_block_mode", Kind::Multiclass, "stratified", "bootstrap", 300}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
