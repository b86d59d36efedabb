#include "partitioning/parallel/compute_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/test_support.hpp"

namespace {

using kolp::BackgroundTasks;
using kolp::compute_threads;
using kolp::parallel_for;
using kolp::parallel_for_ranges;
using kolp::set_compute_threads;
using test_support::eventually;
using test_support::thread_ids;

// Every test leaves the process-wide count as it found it (the hardware default).
class ComputePool : public ::testing::Test {
 protected:
  void TearDown() override { set_compute_threads(0); }
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The processors this thread may run on.
int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return CPU_COUNT(&set);
}

TEST_F(ComputePool, ThreadCountFollowsTheSetter) {
  const int hw = allowed_cpus();
  EXPECT_EQ(compute_threads(), hw);
  const struct {
    int asked;
    int expected;
  } cases[] = {{1, 1}, {2, 2}, {7, 7}, {0, hw}, {-3, hw}};
  for (const auto& c : cases) {
    SCOPED_TRACE("asked " + std::to_string(c.asked));
    set_compute_threads(c.asked);
    EXPECT_EQ(compute_threads(), c.expected);
  }
}

// A process held to fewer processors than the machine has gets a pool of that size, not the machine's.
TEST_F(ComputePool, DefaultCountIsTheProcessorsThisProcessMayUse) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  set_compute_threads(0);
  const int held = compute_threads();
  std::atomic<int> ran{0};
  parallel_for(4, [&](int) { ++ran; });
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(ran.load(), 4);
  set_compute_threads(0);
  EXPECT_EQ(compute_threads(), CPU_COUNT(&before));
}

TEST_F(ComputePool, EveryTaskRunsOnceAtAnyThreadCount) {
  for (const int threads : {1, 2, 3, 8}) {
    set_compute_threads(threads);
    for (const int n : {0, 1, 2, 3, 7, 64, 1000}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(n) + " tasks");
      std::vector<int> runs(static_cast<std::size_t>(n), 0);
      parallel_for(n, [&](int t) { ++runs[static_cast<std::size_t>(t)]; });
      for (int t = 0; t < n; ++t) ASSERT_EQ(runs[static_cast<std::size_t>(t)], 1) << "task " << t;
    }
  }
}

// Ranges cover every index once, none longer than the grain (or than the bound on the range count).
TEST_F(ComputePool, RangesCoverEveryIndexOnce) {
  struct Case {
    std::ptrdiff_t n, grain;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 4}, {17, 4}, {1000, 1}, {1000, 0}, {8192, 8192}, {8193, 8192}};
  for (const int threads : {1, 3, 8}) {
    set_compute_threads(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(threads) + " threads, n " + std::to_string(c.n) + ", grain " + std::to_string(c.grain));
      std::vector<int> runs(static_cast<std::size_t>(c.n), 0);
      std::atomic<std::ptrdiff_t> longest{0};
      parallel_for_ranges(c.n, c.grain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        std::ptrdiff_t seen = longest.load();
        while (end - begin > seen && !longest.compare_exchange_weak(seen, end - begin)) {
        }
        for (std::ptrdiff_t i = begin; i < end; ++i) ++runs[static_cast<std::size_t>(i)];
      });
      for (std::ptrdiff_t i = 0; i < c.n; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)], 1) << "index " << i;
      EXPECT_LE(longest.load(), std::max<std::ptrdiff_t>(c.grain, 1));
    }
  }
}

TEST_F(ComputePool, OneThreadRunsEverythingOnTheCaller) {
  set_compute_threads(1);
  const std::thread::id me = std::this_thread::get_id();
  std::vector<std::thread::id> who(16);
  parallel_for(16, [&](int t) { who[static_cast<std::size_t>(t)] = std::this_thread::get_id(); });
  for (const std::thread::id& id : who) EXPECT_EQ(id, me);
}

// All four tasks must be running at once to finish, so four threads (the caller and three
// workers) take part; a pool short of threads would hit the timeout instead.
TEST_F(ComputePool, TasksRunAtTheSameTimeOnTheCallerAndTheWorkers) {
  set_compute_threads(4);
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::set<std::thread::id> ids;
  bool all_met = true;
  parallel_for(4, [&](int) {
    std::unique_lock<std::mutex> lock(m);
    ++started;
    ids.insert(std::this_thread::get_id());
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 4; })) all_met = false;
  });
  EXPECT_TRUE(all_met);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
}

TEST_F(ComputePool, LowestFailingTaskReachesTheCallerAfterAllFinished) {
  const struct {
    int n;
    std::vector<int> failing;
    int reported;
  } cases[] = {{1, {0}, 0}, {10, {7, 3}, 3}, {10, {9}, 9}, {50, {49, 0, 25}, 0}};
  for (const int threads : {1, 2, 5}) {
    set_compute_threads(threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(c.n) + " tasks");
      std::vector<std::atomic<int>> finished(static_cast<std::size_t>(c.n));
      try {
        parallel_for(c.n, [&](int t) {
          // Later tasks finish slowly, so the caller's wait for them is seen.
          std::this_thread::sleep_for(std::chrono::microseconds(100 * (t % 3)));
          finished[static_cast<std::size_t>(t)] = 1;
          for (const int f : c.failing)
            if (f == t) throw std::invalid_argument("task " + std::to_string(t));
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "task " + std::to_string(c.reported));
      }
      for (int t = 0; t < c.n; ++t) EXPECT_EQ(finished[static_cast<std::size_t>(t)].load(), 1) << t;
    }
  }
}

TEST_F(ComputePool, NestedCallsFinish) {
  set_compute_threads(3);
  std::vector<std::vector<int>> runs(6, std::vector<int>(5, 0));
  parallel_for(6, [&](int outer) {
    parallel_for(5, [&](int inner) { ++runs[static_cast<std::size_t>(outer)][static_cast<std::size_t>(inner)]; });
  });
  for (const auto& row : runs)
    for (const int r : row) EXPECT_EQ(r, 1);
}

// A task on a worker that calls parallel_for shares its tasks with the other workers: the first
// nested task returns only once another thread has run one.
TEST_F(ComputePool, NestedCallOnAWorkerSharesItsTasks) {
  set_compute_threads(4);
  std::mutex m;
  std::condition_variable cv;
  std::set<int> tids;
  bool shared = false;
  BackgroundTasks background;
  std::atomic<bool> started{false};
  background.start(1, [&](int) {
    started = true;
    parallel_for(8, [&](int t) {
      std::unique_lock<std::mutex> lock(m);
      tids.insert(static_cast<int>(syscall(SYS_gettid)));
      cv.notify_all();
      if (t == 0) shared = cv.wait_for(lock, std::chrono::seconds(20), [&] { return tids.size() >= 2; });
    });
  });
  // Once a worker holds the task, waiting does not run it here.
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  background.wait();
  EXPECT_TRUE(shared);
  EXPECT_GE(tids.size(), 2u);
}

// Nested calls on every thread at once, three deep, with failures in the innermost tasks: all finish
// and the lowest failure of each call comes out of it.
TEST_F(ComputePool, DeepNestedCallsFinishAndFail) {
  for (const int threads : {2, 5}) {
    set_compute_threads(threads);
    std::vector<std::atomic<int>> runs(4 * 3 * 6);
    std::vector<int> failures(4 * 3, -1);
    parallel_for(4, [&](int a) {
      parallel_for(3, [&](int b) {
        try {
          parallel_for(6, [&](int c) {
            ++runs[static_cast<std::size_t>((a * 3 + b) * 6 + c)];
            if (c % 2 == 1) throw std::runtime_error(std::to_string(c));
          });
        } catch (const std::runtime_error& e) {
          failures[static_cast<std::size_t>(a * 3 + b)] = std::stoi(e.what());
        }
      });
    });
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, task " << i;
    for (const int f : failures) EXPECT_EQ(f, 1) << threads << " threads";
  }
}

TEST_F(ComputePool, CallersOnSeveralThreadsShareThePool) {
  set_compute_threads(4);
  constexpr int kCallers = 4;
  constexpr int kTasks = 200;
  std::vector<std::vector<long>> out(kCallers, std::vector<long>(kTasks, 0));
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&out, c] {
      for (int rep = 0; rep < 20; ++rep)
        parallel_for(kTasks, [&](int t) { out[c][static_cast<std::size_t>(t)] += t * (c + 1); });
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c)
    for (int t = 0; t < kTasks; ++t) ASSERT_EQ(out[c][static_cast<std::size_t>(t)], 20L * t * (c + 1));
}

// Calls in quick succession, each with fewer tasks than workers: workers that come late to one
// call must neither run its tasks again nor touch it once its caller has gone on (the sanitizer
// builds see a late touch).
TEST_F(ComputePool, QuickCallsInARowRunEachTaskOnce) {
  set_compute_threads(8);
  for (int call = 0; call < 5000; ++call) {
    std::array<std::atomic<int>, 3> runs{};
    parallel_for(3, [&](int t) { runs[static_cast<std::size_t>(t)].fetch_add(1); });
    for (const std::atomic<int>& r : runs) ASSERT_EQ(r.load(), 1) << "call " << call;
  }
}

TEST_F(ComputePool, WorkersOfAnEarlierCountEnd) {
  set_compute_threads(6);
  // Six tasks that wait for each other run on the caller and all five workers at once.
  std::mutex m;
  std::condition_variable cv;
  std::set<int> tids;
  parallel_for(6, [&](int) {
    std::unique_lock<std::mutex> lock(m);
    tids.insert(static_cast<int>(syscall(SYS_gettid)));
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return tids.size() == 6; });
  });
  ASSERT_EQ(tids.size(), 6u);
  tids.erase(static_cast<int>(syscall(SYS_gettid)));
  ASSERT_EQ(tids.size(), 5u);
  set_compute_threads(1);
  EXPECT_TRUE(eventually([&] {
    const std::set<int> now = thread_ids();
    return std::none_of(tids.begin(), tids.end(), [&](int t) { return now.count(t) > 0; });
  }));
  // The pool is made once and reused: a second call starts no thread.
  set_compute_threads(3);
  parallel_for(3, [](int) {});
  const std::set<int> first = thread_ids();
  parallel_for(3, [](int) {});
  EXPECT_EQ(thread_ids(), first);
}

TEST_F(ComputePool, BackgroundTasksRunOnceWhileTheCallerGoesOn) {
  for (const int threads : {1, 2, 5}) {
    set_compute_threads(threads);
    for (const int n : {0, 1, 3, 64}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(n) + " tasks");
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(n));
      BackgroundTasks tasks;
      tasks.start(n, [&](int t) { ++runs[static_cast<std::size_t>(t)]; });
      EXPECT_EQ(tasks.started(), n > 0);
      // The caller's own parallel work meanwhile still finishes.
      std::vector<int> own(8, 0);
      parallel_for(8, [&](int t) { own[static_cast<std::size_t>(t)] = t; });
      for (int t = 0; t < 8; ++t) ASSERT_EQ(own[static_cast<std::size_t>(t)], t);
      tasks.wait();
      EXPECT_FALSE(tasks.started());
      for (int t = 0; t < n; ++t) ASSERT_EQ(runs[static_cast<std::size_t>(t)].load(), 1) << "task " << t;
    }
  }
}

// With workers the tasks start before the wait, on a worker; with one thread they run at the wait,
// on the caller.
TEST_F(ComputePool, BackgroundTasksRunOnTheWorkersOrAtTheWait) {
  set_compute_threads(3);
  std::atomic<bool> started{false};
  std::atomic<bool> caller_went_on{false};
  std::atomic<bool> seen{false};
  std::atomic<bool> on_caller{false};
  const std::thread::id me = std::this_thread::get_id();
  BackgroundTasks tasks;
  tasks.start(1, [&](int) {
    on_caller = std::this_thread::get_id() == me;
    started = true;
    seen = eventually([&] { return caller_went_on.load(); });
  });
  EXPECT_TRUE(eventually([&] { return started.load(); }));
  caller_went_on = true;
  tasks.wait();
  EXPECT_TRUE(seen.load());
  EXPECT_FALSE(on_caller.load());

  set_compute_threads(1);
  started = false;
  tasks.start(2, [&](int) {
    on_caller = std::this_thread::get_id() == me;
    started = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(started.load());
  tasks.wait();
  EXPECT_TRUE(on_caller.load());
}

TEST_F(ComputePool, BackgroundFailureReachesTheWaitOrIsDropped) {
  for (const int threads : {1, 4}) {
    set_compute_threads(threads);
    SCOPED_TRACE(std::to_string(threads) + " threads");
    BackgroundTasks tasks;
    const auto failing = [](int t) {
      if (t == 5 || t == 2) throw std::invalid_argument("task " + std::to_string(t));
    };
    tasks.start(8, failing);
    try {
      tasks.wait();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "task 2");
    }
    // A start over unwaited tasks, a cancel and the destructor drop the failure.
    tasks.start(8, failing);
    tasks.start(8, failing);
    tasks.cancel();
    EXPECT_FALSE(tasks.started());
    tasks.start(8, failing);
  }
}

// Background tasks take every worker but one: a call made while they all block still finds a worker
// to share its tasks with.
TEST_F(ComputePool, BackgroundTasksLeaveWorkersForOtherCalls) {
  for (const int threads : {3, 5, 8}) {
    set_compute_threads(threads);
    const int most = threads - 2;  // of threads - 1 workers
    SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(most) + " for the background");
    std::atomic<int> running{0};
    std::atomic<bool> release{false};
    BackgroundTasks tasks;
    tasks.start(16, [&](int) {
      ++running;
      eventually([&] { return release.load(); });
      --running;
    });
    ASSERT_TRUE(eventually([&] { return running.load() == most; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(running.load(), most);

    std::mutex m;
    std::set<std::thread::id> ids;
    parallel_for(2, [&](int t) {
      {
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
      }
      if (t == 0) eventually([&] {
          std::lock_guard<std::mutex> lock(m);
          return ids.size() >= 2;
        });
    });
    EXPECT_EQ(ids.size(), 2u);
    release = true;
    tasks.wait();
  }
}

// A worker on background tasks takes them one at a time: a call made meanwhile gets it once its
// task ends, even while more background tasks wait.
TEST_F(ComputePool, BackgroundWorkersComeToACallBetweenTasks) {
  for (const int threads : {3, 5}) {
    set_compute_threads(threads);
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::atomic<int> running{0};
    std::atomic<bool> stop{false};
    BackgroundTasks tasks;
    tasks.start(1 << 16, [&](int) {
      ++running;
      if (!stop.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      --running;
    });
    ASSERT_TRUE(eventually([&] { return running.load() == threads - 2; }));
    // Every thread must be in the call at once: the caller, the worker left out and every worker
    // that was on the background tasks.
    std::mutex m;
    std::set<std::thread::id> ids;
    parallel_for(threads, [&](int) {
      {
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
      }
      eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<int>(ids.size()) >= threads;
      });
    });
    EXPECT_EQ(static_cast<int>(ids.size()), threads);
    stop = true;
    tasks.cancel();
  }
}

// Once the caller waits, what is left of its background tasks is shared with every worker, not only
// with those that may take them while the caller goes on.
TEST_F(ComputePool, WaitedBackgroundTasksTakeEveryWorker) {
  for (const int threads : {3, 5, 8}) {
    set_compute_threads(threads);
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    BackgroundTasks tasks;
    tasks.start(4 * threads, [&](int) {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Stays until every thread has been in a task at once (or long enough to fail).
      eventually([&] { return most.load() >= threads; });
      --running;
    });
    tasks.wait();
    EXPECT_EQ(most.load(), threads);
  }
}

// Cancelling skips the tasks nobody has started and waits for the running ones.
TEST_F(ComputePool, CancelledBackgroundTasksStopEarly) {
  for (const int threads : {1, 3}) {
    set_compute_threads(threads);
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::atomic<int> ran{0};
    std::atomic<int> running{0};
    {
      BackgroundTasks tasks;
      tasks.start(1000, [&](int) {
        ++running;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++ran;
        --running;
      });
    }
    EXPECT_EQ(running.load(), 0);
    EXPECT_LT(ran.load(), 1000);
  }
}

// Idle workers end up waiting on a condition variable: a pool that kept spinning would burn a core
// per worker.
TEST_F(ComputePool, IdleWorkersUseNoProcessorTime) {
  set_compute_threads(8);
  parallel_for(8, [](int) {});
  const double cpu0 = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double used = process_cpu_seconds() - cpu0;
  EXPECT_LT(used, 0.1) << "seven idle workers used " << used << " s of processor time in 0.3 s";
}

}  // namespace
