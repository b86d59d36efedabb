/*
 * Checks how a call that runs numbered tasks chooses between the calling thread and a pool. At one
 * thread or fewer the tasks run in order on the caller and stop at the first exception; above that
 * each task runs once on a worker, failures or not, and the exception of the lowest failing index
 * is rethrown. The pool lives in a unique_ptr owned by the caller and filled or replaced by the
 * call, so the tests inspect that pointer afterwards.
 */
#include "partitioning/parallel/partition_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kolp::run_partition_tasks;
using kolp::ThreadPool;

struct TaskError : std::runtime_error {
  explicit TaskError(int p) : std::runtime_error("task " + std::to_string(p)), task(p) {}
  int task;
};

TEST(PartitionTasks, OneThreadRunsInOrderOnTheCallerAndStopsAtTheFirstFailure) {
  for (const int n_threads : {-2, 0, 1}) {
    SCOPED_TRACE(n_threads);
    std::unique_ptr<ThreadPool> pool;
    std::vector<int> ran;
    const std::thread::id caller = std::this_thread::get_id();
    bool on_caller = true;
    try {
      run_partition_tasks(pool, n_threads, 6, [&](int p) {
        on_caller = on_caller && std::this_thread::get_id() == caller;
        ran.push_back(p);
        // Task 4 would fail as well, but the run ends at task 2, so ran holds 0, 1, 2 and nothing
        // later.
        if (p == 2 || p == 4) throw TaskError(p);
      });
      ADD_FAILURE() << "no exception";
    } catch (const TaskError& e) {
      EXPECT_EQ(e.task, 2);
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(on_caller);
    EXPECT_EQ(pool, nullptr);
  }
}

TEST(PartitionTasks, PoolRunsEveryTaskAndRethrowsTheLowestFailure) {
  std::unique_ptr<ThreadPool> pool;
  constexpr int kTasks = 12;
  std::vector<std::atomic<int>> runs(kTasks);
  std::atomic<bool> later_failed{false};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  try {
    run_partition_tasks(pool, 3, kTasks, [&](int p) {
      if (std::this_thread::get_id() == caller) on_caller = true;
      ++runs[static_cast<std::size_t>(p)];
      // Task 2 fails only after task 9 has: the order of failing is not the order rethrown.
      if (p == 9) {
        // Set before the throw because task 2 spins on this flag; with three workers, one can spin
        // while the others get as far as task 9.
        later_failed = true;
        throw TaskError(p);
      }
      if (p == 2) {
        while (!later_failed) std::this_thread::yield();
        throw TaskError(p);
      }
    });
    ADD_FAILURE() << "no exception";
  } catch (const TaskError& e) {
    EXPECT_EQ(e.task, 2);
  }
  for (int p = 0; p < kTasks; ++p) EXPECT_EQ(runs[static_cast<std::size_t>(p)], 1) << p;
  EXPECT_FALSE(on_caller);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->workers_.size(), 3u);
}

TEST(PartitionTasks, EveryTaskHasEndedWhenTheCallReturns) {
  std::unique_ptr<ThreadPool> pool;
  std::atomic<int> ended{0};
  run_partition_tasks(pool, 4, 40, [&](int p) {
    // Tasks 0, 3, ..., 39 take longer, so a call that returned early would probably find the count
    // below 40.
    if (p % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ended;
  });
  EXPECT_EQ(ended, 40);
}

TEST(PartitionTasks, PoolIsRemadeOnlyForAnotherThreadCount) {
  std::unique_ptr<ThreadPool> pool;
  const auto noop = [](int) {};
  run_partition_tasks(pool, 2, 3, noop);
  const ThreadPool* first = pool.get();
  run_partition_tasks(pool, 2, 5, noop);
  EXPECT_EQ(pool.get(), first);
  // A serial run leaves the pool as it is.
  run_partition_tasks(pool, 1, 5, noop);
  EXPECT_EQ(pool.get(), first);
  run_partition_tasks(pool, 5, 5, noop);
  ASSERT_NE(pool, nullptr);
  // The size is compared, not the address: a new pool may be given the storage of the one just
  // freed.
  EXPECT_EQ(pool->workers_.size(), 5u);
}

}  // namespace
