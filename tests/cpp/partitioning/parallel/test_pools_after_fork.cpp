// The child of a fork inherits the pools but none of their workers: every pool must work there, and
// end there, without waiting for threads that are gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "boosting/tarnel_regressor.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/selection/reduce.hpp"
#include "partitioning/parallel/thread_pool.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

// Runs body in a forked child; true when it returned true within the time limit. A child that hangs
// is killed.
bool in_child(const std::function<bool()>& body) {
  // The workers of the pools just used finish their last frees and fall asleep first: the sanitizers'
  // allocator, unlike the C library's, keeps a lock that a worker held at the fork locked in the child.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int squares_on(kolp::ThreadPool& pool, int n) {
  std::vector<std::future<int>> futures;
  for (int i = 0; i < n; ++i) futures.push_back(pool.submit([](int k) { return k * k; }, i));
  int sum = 0;
  for (std::future<int>& f : futures) sum += f.get();
  return sum;
}

TEST(PoolsAfterFork, ThreadPoolRunsAndEndsInTheChild) {
  auto pool = std::make_unique<kolp::ThreadPool>(3);
  ASSERT_EQ(squares_on(*pool, 20), 2470);
  EXPECT_TRUE(in_child([&] {
    const bool ran = squares_on(*pool, 20) == 2470 && pool->workers_.size() == 3;
    pool.reset();
    return ran;
  }));
  // A child that only lets the pool go, never using it.
  EXPECT_TRUE(in_child([&] {
    pool.reset();
    return true;
  }));
  EXPECT_EQ(squares_on(*pool, 20), 2470);
}

TEST(PoolsAfterFork, ComputePoolRunsInTheChild) {
  kolp::set_compute_threads(3);
  std::vector<int> out(64, 0);
  kolp::parallel_for(64, [&](int t) { out[static_cast<std::size_t>(t)] = t + 1; });
  ASSERT_EQ(out[63], 64);
  EXPECT_TRUE(in_child([] {
    std::vector<int> slots(64, 0);
    kolp::parallel_for(64, [&](int t) { slots[static_cast<std::size_t>(t)] = 2 * t; });
    for (int t = 0; t < 64; ++t) {
      if (slots[static_cast<std::size_t>(t)] != 2 * t) return false;
    }
    // Another count replaces the child's own pool, which must end normally.
    kolp::set_compute_threads(2);
    std::atomic<int> sum{0};
    kolp::parallel_for(10, [&](int t) { sum += t; });
    return sum == 45;
  }));
  kolp::set_compute_threads(0);
}

TEST(PoolsAfterFork, ReduceAndFitInTheChildMatchTheParent) {
  const Eigen::MatrixXd X = test_support::normal_rows(300, 5, 3);
  Eigen::VectorXd y(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) y(i) = std::sin(X(i, 0)) + X(i, 1) * X(i, 2);
  tarnel::TarnelConfig cfg;
  cfg.n_rounds = 12;
  cfg.refit_interval = 4;
  cfg.min_train_samples = 400;  // synthetic rows, so the expander's pool is used
  cfg.n_bins = 16;

  Eigen::VectorXi ids(X.rows());
  for (Eigen::Index i = 0; i < ids.size(); ++i) ids(i) = static_cast<int>(i % 6);
  const std::vector<int> kept = kolp::reduce(X, ids, 90, kolp::ReductionMethod::VarianceOrdered, true, {}, 5, 4);

  auto model = std::make_unique<tarnel::TarnelRegressor>(cfg);
  model->fit_boosting(X, y);
  ASSERT_NE(model->geometry, nullptr);
  const Eigen::VectorXd predicted = model->predict_raw(X);

  EXPECT_TRUE(in_child([&] {
    if (kolp::reduce(X, ids, 90, kolp::ReductionMethod::VarianceOrdered, true, {}, 5, 4) != kept) return false;
    if (model->predict_raw(X) != predicted) return false;
    model->fit_boosting(X, y);  // refits the kept partitioner's expander on its inherited pool
    if (model->predict_raw(X) != predicted) return false;
    tarnel::TarnelRegressor other(cfg);
    other.fit_boosting(X, y);
    const bool same = other.predict_raw(X) == predicted;
    model.reset();
    return same;
  }));
  // A child that only deletes the fitted model.
  EXPECT_TRUE(in_child([&] {
    model.reset();
    return true;
  }));
}

}  // namespace
