#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "partitioning/common/storage_error.hpp"
#include "partitioning/parallel/fork_generation.hpp"

namespace kolp {

// Fixed set of worker threads fed from one first-in-first-out queue. Tasks
// queued before destruction all run; a task's exception travels through its
// future. Owners hold it through std::unique_ptr and compare workers_.size()
// with the count they want. In the child of a fork the pool starts its workers afresh on the next
// submit, and its destruction leaves the parent's threads alone.
class ThreadPool {
 public:
  // n  worker count; 0 or negative gives one worker. Throws StorageError (a std::bad_alloc) naming the
  // count when the system cannot start them all, and leaves no thread behind.
  explicit ThreadPool(int n);
  // Stops the pool, runs every queued task and joins the workers.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues f(args...) with copies of the arguments; returns the future of its result.
  template <class F, class... Args>
  auto submit(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>> {
    using Result = std::invoke_result_t<F, Args...>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        std::bind(std::forward<F>(f), std::forward<Args>(args)...));
    std::future<Result> result = task->get_future();
    if (generation_ != fork_generation()) restart_after_fork();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) throw std::runtime_error("ThreadPool is stopped");
      tasks_.emplace_back([task]() { (*task)(); });
    }
    cv_.notify_one();
    return result;
  }

  std::vector<std::thread> workers_;  // creation order

 private:
  void worker_loop();
  // Starts count workers, or none: on a failure the started ones are ended.
  void start_workers(std::size_t count);
  // Sets stop_, wakes every worker and joins those started.
  void shut_down() noexcept;
  // Forgets the threads, lock and queue inherited from the parent, which may be held or half-changed
  // by a thread that is gone, and starts as many workers as before.
  void restart_after_fork();
  void forget_parent_state() noexcept;

  std::deque<std::function<void()>> tasks_;  // oldest first
  std::mutex mutex_;                         // guards tasks_ and stop_
  std::condition_variable cv_;
  bool stop_ = false;
  unsigned generation_ = 0;  // fork_generation() when the workers were started
};

}  // namespace kolp
