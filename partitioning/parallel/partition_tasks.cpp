#include "partitioning/parallel/partition_tasks.hpp"

#include <cstddef>
#include <exception>
#include <future>
#include <vector>

namespace kolp {

namespace {

// A pool of another size is replaced; the old one drains and joins once the new one runs.
ThreadPool& pool_of(std::unique_ptr<ThreadPool>& pool, int n_threads) {
  if (!pool || pool->workers_.size() != static_cast<std::size_t>(n_threads)) {
    std::unique_ptr<ThreadPool> fresh(new ThreadPool(n_threads));
    pool.swap(fresh);
    fresh.reset();
  }
  return *pool;
}

// Waits for every future, in order; returns the first failure among them.
std::exception_ptr wait_all(std::vector<std::future<void>>& futures) {
  std::exception_ptr first_failure;
  for (std::future<void>& f : futures) {
    try {
      f.get();
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  return first_failure;
}

}  // namespace

void run_partition_tasks(std::unique_ptr<ThreadPool>& pool, int n_threads, int n_tasks,
                         const std::function<void(int)>& task) {
  if (n_threads <= 1) {
    for (int p = 0; p < n_tasks; ++p) task(p);
    return;
  }
  ThreadPool& workers = pool_of(pool, n_threads);
  std::vector<std::future<void>> futures;
  futures.reserve(static_cast<std::size_t>(n_tasks > 0 ? n_tasks : 0));
  std::exception_ptr submit_failure;
  try {
    for (int p = 0; p < n_tasks; ++p) futures.push_back(workers.submit([&task, p] { task(p); }));
  } catch (...) {
    submit_failure = std::current_exception();
  }
  const std::exception_ptr task_failure = wait_all(futures);
  if (task_failure) std::rethrow_exception(task_failure);
  if (submit_failure) std::rethrow_exception(submit_failure);
}

}  // namespace kolp
