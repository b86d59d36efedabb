#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace kolp {

// Process-wide pool for data-parallel kernels (distance tables, histograms, predictions). Unlike
// ThreadPool it is shared by every caller, started on first use and kept, and the caller works on
// its own tasks too. Results never depend on the thread count as long as each task writes only its
// own slots and the caller assembles them in task order.

// Threads parallel_for spreads tasks over, the caller included; at least 1. By default the
// processors this process may run on (its CPU affinity), looked up on first use.
int compute_threads();

// n  threads from now on, the caller included; n < 1 goes back to the default, looked up again.
// The workers of an earlier count end once no call uses them any more.
void set_compute_threads(int n);

namespace detail {
using TaskCall = void (*)(void* context, int task);
void run_tasks(int n_tasks, TaskCall call, void* context);
}  // namespace detail

// Runs fn(0), ..., fn(n_tasks - 1) and returns once every task has finished. Tasks run in any order
// and at the same time, those of a call from inside a task too. When tasks throw, the exception of
// the lowest failing task reaches the caller after all tasks have finished.
template <typename Fn>
void parallel_for(int n_tasks, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  detail::run_tasks(
      n_tasks, [](void* context, int task) { (*static_cast<F*>(context))(task); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

// Runs fn(begin, end) over 0 .. n - 1 cut into ranges of grain indices, on the pool once there are
// two ranges or more: for work on each index alone, whose results never depend on the cut.
template <typename Fn>
void parallel_for_ranges(std::ptrdiff_t n, std::ptrdiff_t grain, Fn&& fn) {
  if (n <= 0) return;
  grain = std::max<std::ptrdiff_t>({grain, 1, n / 65536});
  const std::ptrdiff_t parts = (n + grain - 1) / grain;
  if (parts < 2) {
    fn(std::ptrdiff_t{0}, n);
    return;
  }
  parallel_for(static_cast<int>(parts), [&](int part) {
    const std::ptrdiff_t begin = static_cast<std::ptrdiff_t>(part) * grain;
    fn(begin, std::min(n, begin + grain));
  });
}

// True on the pool's own workers, inside a task: BackgroundTasks started there run at the wait, on
// the starting thread, while a parallel_for call still shares its tasks out.
bool on_compute_worker();

// Copies from[0 .. n - 1] to to[0 .. n - 1], which do not overlap, in stretches on the pool: a
// large copy into new memory mostly waits for its pages, which threads take side by side.
void parallel_copy(const double* from, std::ptrdiff_t n, double* to);

// Rows from which sorting a column repays a task of its own.
constexpr std::ptrdiff_t kParallelSortRows = 4096;

// Runs fn(k, buffer) for k = 0, ..., n_items - 1, on the pool when spread is true, else on the
// caller. Each task reuses one buffer (room for reserve doubles) for its items; the buffers are
// made here, since memory a worker allocates stays with that worker's allocator arena.
template <typename Fn>
void parallel_for_with_buffers(int n_items, std::size_t reserve, bool spread, Fn&& fn) {
  if (n_items <= 0) return;
  const int tasks = spread ? std::min(n_items, compute_threads()) : 1;
  std::vector<std::vector<double>> buffers(static_cast<std::size_t>(tasks));
  for (std::vector<double>& b : buffers) b.reserve(reserve);
  if (tasks == 1) {
    for (int k = 0; k < n_items; ++k) fn(k, buffers[0]);
    return;
  }
  parallel_for(tasks, [&](int t) {
    for (int k = t; k < n_items; k += tasks) fn(k, buffers[static_cast<std::size_t>(t)]);
  });
}

// Tasks the pool's workers run while the caller goes on with other work: every worker but one
// (the only one, if there is one), and only while no parallel_for call needs them. A worker takes
// them one at a time and goes to help a call made meanwhile once its task has ended, so short tasks
// leave calls all the pool; and a call still finds a helper while the tasks block, wherever there
// are two workers or more. wait() returns once every task has run; the tasks no worker has taken
// yet are then shared out as a parallel_for call's are, with the caller and every worker. Without
// workers (one thread, or a start from inside a task) every task runs at the wait. Tasks start in
// order: task t only once tasks 0 .. t - 1 have started, or been dropped by a cancel.
// Destruction cancels the tasks that have not started and waits for the others.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts fn(0), ..., fn(n_tasks - 1); tasks started earlier and not waited for are cancelled
  // first, as by cancel().
  void start(int n_tasks, std::function<void(int)> fn);
  // True from start() until wait() or cancel().
  bool started() const { return state_ != nullptr; }
  // Waits for every task; the exception of the lowest failing task reaches the caller.
  void wait();
  // Drops the tasks that have not started and waits for the others; a failure is dropped.
  void cancel() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kolp
