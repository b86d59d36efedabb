#pragma once

#include <functional>
#include <memory>

#include "partitioning/parallel/thread_pool.hpp"

namespace kolp {

// Runs task(0), ..., task(n_tasks - 1), one task per partition.
// n_threads <= 1: in order on the calling thread; the first failure ends the run.
// n_threads > 1: on pool, made (or remade) first with n_threads workers; every task queued has ended
// when the call returns, since tasks read the caller's locals. The failure of the lowest failing
// task is rethrown, else a failure to queue one (which concerns a later task than any queued).
void run_partition_tasks(std::unique_ptr<ThreadPool>& pool, int n_threads, int n_tasks,
                         const std::function<void(int)>& task);

}  // namespace kolp
