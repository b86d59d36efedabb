#include "partitioning/compute_pool.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kolp {
namespace {

// One parallel_for call. It lives on the caller's stack, which waits until done == n.
struct Job {
  detail::TaskCall call;
  void* context;
  int n;
  int next = 0;  // first task nobody has taken yet
  int done = 0;
  int failed_task = INT_MAX;
  std::exception_ptr failure;  // of failed_task, the lowest task that threw
  std::condition_variable finished;
};

// Set on the pool's own workers, so that a task calling parallel_for runs its tasks inline
// instead of waiting for workers that may all be busy waiting themselves.
thread_local bool t_is_worker = false;

class ComputePool {
 public:
  explicit ComputePool(int n_workers) {
    workers_.reserve(static_cast<std::size_t>(n_workers));
    try {
      for (int i = 0; i < n_workers; ++i) workers_.emplace_back([this] { worker_loop(); });
    } catch (...) {
      shut_down();
      throw;
    }
  }

  ~ComputePool() { shut_down(); }

  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  int n_workers() const { return static_cast<int>(workers_.size()); }

  void run(Job& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(&job);
    lock.unlock();
    // The caller takes tasks too, so n - 1 helpers at most are worth waking.
    const int helpers = std::min(job.n - 1, n_workers());
    if (helpers >= n_workers()) {
      wake_.notify_all();
    } else {
      for (int i = 0; i < helpers; ++i) wake_.notify_one();
    }
    lock.lock();
    while (job.next < job.n) {
      const int task = take(job);
      lock.unlock();
      execute(job, task);
      lock.lock();
      ++job.done;
    }
    // Workers still running tasks of this job notify under the lock, so job outlives them.
    job.finished.wait(lock, [&job] { return job.done == job.n; });
  }

 private:
  // Under mutex_: claims the next task of job, unlisting the job once all are claimed.
  int take(Job& job) {
    const int task = job.next++;
    if (job.next == job.n) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    return task;
  }

  void execute(Job& job, int task) {
    try {
      job.call(job.context, task);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (task < job.failed_task) {
        job.failed_task = task;
        job.failure = std::current_exception();
      }
    }
  }

  void worker_loop() {
    t_is_worker = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job& job = *jobs_.front();
      const int task = take(job);
      lock.unlock();
      execute(job, task);
      lock.lock();
      if (++job.done == job.n) job.finished.notify_one();
    }
  }

  void shut_down() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;              // guards jobs_, stop_ and every listed job's counters
  std::condition_variable wake_;  // workers wait here for a job or the stop
  std::deque<Job*> jobs_;         // jobs with unclaimed tasks, oldest first
  bool stop_ = false;
};

std::mutex g_mutex;  // guards g_threads and g_pool
int g_threads = 0;   // 0: the hardware concurrency
std::shared_ptr<ComputePool> g_pool;

int hardware_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min<unsigned>(n, 1024));
}

// The pool for the current count, made on first use; empty with one thread. A pool of an earlier
// count goes with the last call still holding it.
std::shared_ptr<ComputePool> current_pool() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int threads = g_threads > 0 ? g_threads : hardware_threads();
  if (threads <= 1) return nullptr;
  if (!g_pool || g_pool->n_workers() != threads - 1) {
    g_pool.reset();
    try {
      g_pool = std::make_shared<ComputePool>(threads - 1);
    } catch (const std::system_error&) {
      // Without workers the caller runs every task itself; the next call tries again.
      return nullptr;
    }
  }
  return g_pool;
}

void run_inline(Job& job) {
  for (int task = 0; task < job.n; ++task) {
    try {
      job.call(job.context, task);
    } catch (...) {
      if (!job.failure) {
        job.failed_task = task;
        job.failure = std::current_exception();
      }
    }
  }
}

}  // namespace

int compute_threads() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_threads > 0 ? g_threads : hardware_threads();
}

void set_compute_threads(int n) {
  std::shared_ptr<ComputePool> old;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_threads = n > 0 ? std::min(n, 1024) : 0;
    old = std::move(g_pool);
  }
  // Joined here, outside the lock, unless a running call still holds it.
  old.reset();
}

namespace detail {

void run_tasks(int n_tasks, TaskCall call, void* context) {
  if (n_tasks <= 0) return;
  Job job{call, context, n_tasks};
  std::shared_ptr<ComputePool> pool;
  if (n_tasks > 1 && !t_is_worker) pool = current_pool();
  if (pool) {
    pool->run(job);
  } else {
    run_inline(job);
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace detail
}  // namespace kolp
