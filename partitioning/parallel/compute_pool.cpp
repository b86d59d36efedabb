#include "partitioning/parallel/compute_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace kolp {
namespace {

// How long a thread that runs out of work keeps looking before it sleeps. A wake-up from sleep
// takes tens of microseconds on a virtual machine, and a tree's levels ask for the pool more often
// than that; a bounded wait costs a loaded machine little.
constexpr std::chrono::microseconds kSpinBeforeSleep{500};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(_M_X64)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until ready() holds or kSpinBeforeSleep has passed; returns ready().
template <typename Ready>
bool spin_until(Ready&& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

// One parallel_for call, shared by the caller and the workers that pick it up: a worker that wakes
// after the last task was claimed finds nothing left, so the caller never waits for it.
struct Job {
  Job(detail::TaskCall call, void* context, int n) : call(call), context(context), n(n) {}

  const detail::TaskCall call;
  void* const context;  // the caller's; only read while a claimed task runs
  const int n;
  std::atomic<int> next{0};  // first task nobody has claimed yet
  std::atomic<int> done{0};
  std::atomic<int> unwoken{0};  // helpers still to be woken for this job
  int most_helpers = INT_MAX;    // workers that may work on it at once; fewer for background tasks
  int helpers = 0;               // workers on it now; both guarded by the pool's mutex
  std::mutex mutex;  // guards the failure and the wake-up of the caller
  std::condition_variable finished;
  int failed_task = INT_MAX;
  std::exception_ptr failure;  // of failed_task, the lowest task that threw

  bool exhausted() const { return next.load(std::memory_order_relaxed) >= n; }
  // Background tasks nobody waits for yet; under the pool's mutex.
  bool background() const { return most_helpers != INT_MAX; }

  // True when the caller should wake one more helper.
  bool take_wake() {
    int left = unwoken.load(std::memory_order_relaxed);
    while (left > 0 && !unwoken.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    return left > 0 && !exhausted();
  }

  // Claims and runs tasks until none is left. Claims take no lock, so the caller and the workers
  // never queue behind each other.
  void work() {
    work_while([] { return true; });
  }

  // As work(), but only while go() holds, asked before each claim.
  template <typename Go>
  void work_while(Go&& go) {
    while (go()) {
      const int task = next.fetch_add(1, std::memory_order_relaxed);
      if (task >= n) return;
      try {
        call(context, task);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (task < failed_task) {
          failed_task = task;
          failure = std::current_exception();
        }
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        // Under the lock, so the caller cannot test done and then miss this wake-up.
        std::lock_guard<std::mutex> lock(mutex);
        finished.notify_all();
      }
    }
  }

  void wait() {
    if (spin_until([this] { return done.load(std::memory_order_acquire) == n; })) return;
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [this] { return done.load(std::memory_order_acquire) == n; });
  }
};

// Set on the pool's own workers. A background start from inside a task runs its tasks at the wait,
// on the thread that started them.
thread_local bool t_is_worker = false;

class ComputePool {
 public:
  explicit ComputePool(int n_workers) {
    slots_.reserve(static_cast<std::size_t>(n_workers));
    for (int i = 0; i < n_workers; ++i) slots_.push_back(std::make_unique<Slot>());
    workers_.reserve(static_cast<std::size_t>(n_workers));
    try {
      for (int i = 0; i < n_workers; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
    } catch (...) {
      shut_down();
      throw;
    }
  }

  ~ComputePool() { shut_down(); }

  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  int n_workers() const { return static_cast<int>(workers_.size()); }

  void run(const std::shared_ptr<Job>& job) {
    // One call at a time is published where looking workers take it up without the pool's lock:
    // fourteen workers queueing on one lock for the same job cost a level of a tree tens of
    // microseconds. Calls made meanwhile (from inside a task, or from another thread) queue.
    Job* none = nullptr;
    const bool fast = fast_job_.compare_exchange_strong(none, job.get(), std::memory_order_seq_cst);
    if (fast) {
      fast_gen_.fetch_add(1, std::memory_order_release);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(job);
    }
    // The caller works too, so n - 1 helpers at most are worth waking.
    announce(*job, job->n - 1, !fast);
    job->work();
    job->wait();
    if (fast) {
      // Workers that read the job before it was withdrawn may still touch it: it lives until they
      // have left, which takes them no more than the look at its exhausted tasks.
      fast_job_.store(nullptr, std::memory_order_seq_cst);
      for (int spins = 0; fast_refs_.load(std::memory_order_seq_cst) != 0; ++spins) {
        if (spins < 1024)
          cpu_relax();
        else
          std::this_thread::yield();
      }
    }
  }

  // As run, but the caller goes on: the tasks are the workers' until the caller waits for them.
  // Every worker but one may take them, a task at a time: between two it looks for calls that
  // came meanwhile, and the one left out keeps a call from waiting on tasks that block.
  void start(const std::shared_ptr<Job>& job) {
    job->most_helpers = std::max(1, n_workers() - 1);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(job);
    }
    announce(*job, std::min(job->n, job->most_helpers), true);
  }

  // The caller now waits for tasks it started: what is left of them is shared out as run's tasks
  // are, with every worker.
  void join(const std::shared_ptr<Job>& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->most_helpers = INT_MAX;
    }
    // Workers still looking for work look again.
    const int left = job->n - std::min(job->n, job->next.load(std::memory_order_relaxed));
    announce(*job, left - 1, true);
    job->work();
    job->wait();
  }

 private:
  // Each worker sleeps on its own condition variable: one shared by all made every wake-up wait
  // for the other sleepers' bookkeeping.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    bool signaled = false;  // guarded by mutex
  };

  // Tells the workers looking for work that job is there (post: it is queued, else published), and
  // wakes as many sleeping ones as the helpers wanted need beyond them. A wake-up can cost the waker
  // tens of microseconds, so one is woken here and every woken helper wakes two more: all are up
  // after a few rounds and nobody pays for many.
  void announce(Job& job, int helpers, bool post) {
    if (post) posted_.fetch_add(1, std::memory_order_release);
    const int wakes = std::max(0, std::min(helpers, n_workers()) - looking_.load(std::memory_order_relaxed));
    job.unwoken.store(wakes, std::memory_order_relaxed);
    if (job.take_wake()) wake_one();
  }

  void wake_one() {
    int i;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.empty()) return;
      i = idle_.back();
      idle_.pop_back();
    }
    Slot& slot = *slots_[static_cast<std::size_t>(i)];
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      slot.signaled = true;
    }
    slot.cv.notify_one();
  }

  // Under mutex_: the oldest job with unclaimed tasks and room for a helper, who is counted in; a
  // job that a caller waits for comes before background tasks. Exhausted jobs are dropped.
  std::shared_ptr<Job> next_job() {
    std::shared_ptr<Job> background;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      Job& job = **it;
      if (job.exhausted()) {
        it = jobs_.erase(it);
        continue;
      }
      if (job.helpers < job.most_helpers) {
        if (!job.background()) {
          ++job.helpers;
          return *it;
        }
        if (!background) background = *it;
      }
      ++it;
    }
    if (background) ++background->helpers;
    return background;
  }

  // Works on the published job if one came since the worker last looked (gen); true if one came,
  // whether or not any of its tasks were left.
  bool take_published(std::uint64_t& gen) {
    const std::uint64_t now = fast_gen_.load(std::memory_order_acquire);
    if (now == gen) return false;
    gen = now;
    Job* const job = fast_job_.load(std::memory_order_seq_cst);
    if (!job) return true;
    // Counted in before the job is read again, so that its caller, which withdraws it and then
    // waits for the count, never frees it under this worker.
    fast_refs_.fetch_add(1, std::memory_order_seq_cst);
    const bool still = fast_job_.load(std::memory_order_seq_cst) == job;
    if (still) {
      for (int i = 0; i < 2; ++i) {
        if (job->take_wake()) wake_one();
      }
      job->work();
    }
    fast_refs_.fetch_sub(1, std::memory_order_release);
    return true;
  }

  void worker_loop(int index) {
    t_is_worker = true;
    Slot& slot = *slots_[static_cast<std::size_t>(index)];
    std::uint64_t gen = 0;  // a job published before the worker started is still news to it
    bool looked = false;  // looked for new jobs since the last one was found
    for (;;) {
      if (take_published(gen)) looked = false;
      std::shared_ptr<Job> job;
      bool background = false;
      std::uint64_t seen = 0;
      bool idle = false;
      {
        // Workers that saw the same job posted all ask at once: a sleep on the lock would cost
        // each of them a wake-up, a short wait for it costs nothing.
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        spin_until([&] { return lock.try_lock(); });
        if (!lock.owns_lock()) lock.lock();
        if (stop_) return;
        job = next_job();
        background = job && job->background();
        // The check and the registration as idle share the lock with the posting of a job, so a
        // job posted after the check finds this worker idle and wakes it; a job published before
        // it keeps the worker up.
        idle = !job && looked && fast_gen_.load(std::memory_order_acquire) == gen;
        if (idle) idle_.push_back(index);
        seen = posted_.load(std::memory_order_relaxed);
      }
      if (!job && !looked) {
        // Published jobs are taken up here, and the worker keeps looking after each.
        for (;;) {
          looking_.fetch_add(1, std::memory_order_relaxed);
          spin_until([&] {
            return posted_.load(std::memory_order_acquire) != seen ||
                   fast_gen_.load(std::memory_order_acquire) != gen;
          });
          looking_.fetch_sub(1, std::memory_order_relaxed);
          if (!take_published(gen)) break;
        }
        looked = true;
        continue;
      }
      looked = false;
      if (!job && !idle) continue;
      if (!job) {
        std::unique_lock<std::mutex> lock(slot.mutex);
        slot.cv.wait(lock, [&slot] { return slot.signaled; });
        slot.signaled = false;
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (job->take_wake()) wake_one();
      }
      if (background) {
        // Back to the top for any call posted or published since the job was found.
        job->work_while([&] {
          return fast_gen_.load(std::memory_order_acquire) == gen &&
                 posted_.load(std::memory_order_acquire) == seen;
        });
      } else {
        job->work();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      --job->helpers;
    }
  }

  void shut_down() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      idle_.clear();
    }
    posted_.fetch_add(1, std::memory_order_release);
    for (const std::unique_ptr<Slot>& slot : slots_) {
      {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->signaled = true;
      }
      slot->cv.notify_one();
    }
    for (std::thread& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

  std::vector<std::unique_ptr<Slot>> slots_;  // one per worker
  std::vector<std::thread> workers_;
  std::mutex mutex_;                        // guards jobs_, idle_ and stop_
  std::deque<std::shared_ptr<Job>> jobs_;   // oldest first; exhausted ones leave lazily
  std::vector<int> idle_;                   // workers asleep on their slots
  bool stop_ = false;
  std::atomic<std::uint64_t> posted_{0};    // jobs posted so far, and the stop
  std::atomic<int> looking_{0};             // workers looking for a job before they sleep
  std::atomic<Job*> fast_job_{nullptr};     // the published job, taken up without the lock
  std::atomic<std::uint64_t> fast_gen_{0};  // jobs published so far
  std::atomic<int> fast_refs_{0};           // workers that may still read the published job
};

std::mutex g_mutex;  // guards g_pool and every change of g_threads
// The thread count, 0 until first asked for. Read on every kernel call, so it is looked up once:
// asking the system for its processors takes microseconds.
std::atomic<int> g_threads{0};
std::shared_ptr<ComputePool> g_pool;

// The child of a fork has none of the pool's workers: it forgets the pool, without destroying it
// (that would wait for them), and the next call starts one afresh. g_mutex is held across the fork,
// so the child never finds it taken by a thread that is gone, nor g_pool half-changed.
void lock_before_fork() { g_mutex.lock(); }
void unlock_after_fork() { g_mutex.unlock(); }
void forget_pool_after_fork() {
  if (g_pool) {
    // Kept where leak checkers still see it.
    static std::vector<std::shared_ptr<ComputePool>>* const parents_pools =
        new std::vector<std::shared_ptr<ComputePool>>();
    parents_pools->push_back(std::move(g_pool));
  }
  g_mutex.unlock();
}
[[maybe_unused]] const bool g_fork_handlers =
    pthread_atfork(&lock_before_fork, &unlock_after_fork, &forget_pool_after_fork) == 0;

// The processors this process may run on: a pool sized to the whole machine would crowd a process
// that is limited to a few of them.
int machine_threads() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return std::min(n, 1024);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min<unsigned>(n, 1024));
}

// Under g_mutex.
int threads_locked() {
  int n = g_threads.load(std::memory_order_relaxed);
  if (n == 0) {
    n = machine_threads();
    g_threads.store(n, std::memory_order_relaxed);
  }
  return n;
}

// The pool for the current count, made on first use; empty with one thread. A pool of an earlier
// count goes with the last call still holding it.
std::shared_ptr<ComputePool> current_pool() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const int threads = threads_locked();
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
  const int n = g_threads.load(std::memory_order_relaxed);
  if (n > 0) return n;
  std::lock_guard<std::mutex> lock(g_mutex);
  return threads_locked();
}

void set_compute_threads(int n) {
  std::shared_ptr<ComputePool> old;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_threads.store(n > 0 ? std::min(n, 1024) : machine_threads(), std::memory_order_relaxed);
    old = std::move(g_pool);
  }
  // Joined here, outside the lock, unless a running call still holds it.
  old.reset();
}

namespace detail {

void run_tasks(int n_tasks, TaskCall call, void* context) {
  if (n_tasks <= 0) return;
  // A call from inside a task is shared out too: its caller claims tasks like any helper, so it
  // only ever waits for tasks that are running, never for a worker to become free.
  std::shared_ptr<ComputePool> pool;
  if (n_tasks > 1) pool = current_pool();
  if (!pool) {
    Job job(call, context, n_tasks);
    run_inline(job);
    if (job.failure) std::rethrow_exception(job.failure);
    return;
  }
  const std::shared_ptr<Job> job = std::make_shared<Job>(call, context, n_tasks);
  pool->run(job);
  // Every task has finished, so nobody writes the failure any more. It leaves the job first: a
  // late helper may drop the job while the caller still handles the exception.
  if (std::exception_ptr failure = std::move(job->failure)) std::rethrow_exception(failure);
}

}  // namespace detail

bool on_compute_worker() { return t_is_worker; }

void parallel_copy(const double* from, std::ptrdiff_t n, double* to) {
  constexpr std::ptrdiff_t kStretch = std::ptrdiff_t{1} << 16;
  parallel_for_ranges(n, kStretch, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    std::copy(from + begin, from + end, to + begin);
  });
}

struct BackgroundTasks::State {
  std::function<void(int)> fn;
  std::atomic<bool> cancelled{false};
  std::shared_ptr<ComputePool> pool;  // empty: the tasks run at the wait
  std::shared_ptr<Job> job;

  static void call(void* context, int task) {
    State& s = *static_cast<State*>(context);
    if (!s.cancelled.load(std::memory_order_relaxed)) s.fn(task);
  }
};

BackgroundTasks::~BackgroundTasks() { cancel(); }

void BackgroundTasks::start(int n_tasks, std::function<void(int)> fn) {
  cancel();
  if (n_tasks <= 0) return;
  auto state = std::make_shared<State>();
  state->fn = std::move(fn);
  state->job = std::make_shared<Job>(&State::call, state.get(), n_tasks);
  if (!on_compute_worker()) state->pool = current_pool();
  if (state->pool) state->pool->start(state->job);
  state_ = std::move(state);
}

void BackgroundTasks::wait() {
  if (!state_) return;
  // The state goes only after the last task: a worker may still be running one until then.
  const std::shared_ptr<State> state = std::move(state_);
  Job& job = *state->job;
  if (state->pool) {
    state->pool->join(state->job);
  } else {
    run_inline(job);
  }
  if (std::exception_ptr failure = std::move(job.failure)) std::rethrow_exception(failure);
}

void BackgroundTasks::cancel() noexcept {
  if (!state_) return;
  state_->cancelled.store(true, std::memory_order_relaxed);
  try {
    wait();
  } catch (...) {
  }
}

}  // namespace kolp
