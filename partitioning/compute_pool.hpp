#pragma once

#include <type_traits>
#include <utility>

namespace kolp {

// Process-wide pool for data-parallel kernels (distance tables, histograms, predictions). Unlike
// ThreadPool it is shared by every caller, started on first use and kept, and the caller works on
// its own tasks too. Results never depend on the thread count as long as each task writes only its
// own slots and the caller assembles them in task order.

// Threads parallel_for spreads tasks over, the caller included; at least 1.
int compute_threads();

// n  threads from now on, the caller included; n < 1 goes back to the machine's hardware
// concurrency. The workers of an earlier count end once no call uses them any more.
void set_compute_threads(int n);

namespace detail {
using TaskCall = void (*)(void* context, int task);
void run_tasks(int n_tasks, TaskCall call, void* context);
}  // namespace detail

// Runs fn(0), ..., fn(n_tasks - 1) and returns once every task has finished. Tasks run in any order
// and at the same time; a call from inside a task runs its tasks one after another on that thread.
// When tasks throw, the exception of the lowest failing task reaches the caller after all tasks
// have finished.
template <typename Fn>
void parallel_for(int n_tasks, Fn&& fn) {
  using F = std::remove_reference_t<Fn>;
  detail::run_tasks(
      n_tasks, [](void* context, int task) { (*static_cast<F*>(context))(task); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

}  // namespace kolp
