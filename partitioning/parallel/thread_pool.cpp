#include "partitioning/parallel/thread_pool.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <system_error>

namespace kolp {

ThreadPool::ThreadPool(int n) : generation_(fork_generation()) { start_workers(static_cast<std::size_t>(std::max(1, n))); }

void ThreadPool::start_workers(std::size_t count) {
  workers_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (const std::system_error& e) {
    // A joinable std::thread left behind would terminate the process when workers_ is destroyed, so
    // the workers already running are ended first. The system ran out of threads (or of storage for
    // their stacks): to the caller, storage that cannot be had.
    const std::size_t started = workers_.size();
    shut_down();
    throw StorageError("could not start " + std::to_string(count) + " worker threads (" + std::to_string(started) +
                       " started): " + e.what());
  } catch (...) {
    shut_down();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  if (generation_ != fork_generation()) {
    forget_parent_state();
    return;
  }
  shut_down();
}

void ThreadPool::forget_parent_state() noexcept {
  // The objects are written over, not destroyed: joining, detaching or destroying them would act on
  // threads and waiters that exist only in the parent. What they own is left behind.
  for (std::thread& worker : workers_) new (&worker) std::thread();
  workers_.clear();
  new (&tasks_) std::deque<std::function<void()>>();
  new (&mutex_) std::mutex();
  new (&cv_) std::condition_variable();
  stop_ = false;
}

void ThreadPool::restart_after_fork() {
  const std::size_t count = workers_.size();
  forget_parent_state();
  generation_ = fork_generation();
  start_workers(count);
}

void ThreadPool::shut_down() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ThreadPool::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // Queued work is drained before a stopped worker ends.
      if (stop_ && tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace kolp
