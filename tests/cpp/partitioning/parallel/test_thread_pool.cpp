#include "partitioning/parallel/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/cpp/test_support.hpp"

// Failure injection for thread start-up: the sanitizer runtimes intercept
// pthread_create themselves, so the wrapper exists only in plain builds.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define POOL_TEST_CAN_FAIL_THREAD_START 1
#include <dlfcn.h>
#include <pthread.h>

namespace {
std::atomic<int> g_thread_starts_left{-1};  // -1: every start succeeds
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) noexcept {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  int left = g_thread_starts_left.load();
  while (left > 0 && !g_thread_starts_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) return EAGAIN;
  return real(thread, attr, start, arg);
}
#endif

namespace {

using kolp::ThreadPool;
using test_support::eventually;
using test_support::thread_ids;

bool none_left_of(const std::set<int>& gone) {
  return eventually([&] {
    const std::set<int> now = thread_ids();
    return std::none_of(gone.begin(), gone.end(), [&](int t) { return now.count(t) > 0; });
  });
}

TEST(ThreadPool, WorkerCountIsAtLeastOne) {
  const struct {
    int requested;
    std::size_t workers;
  } cases[] = {{-3, 1}, {0, 1}, {1, 1}, {4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    ThreadPool pool(c.requested);
    EXPECT_EQ(pool.workers_.size(), c.workers);
  }
}

TEST(ThreadPool, IdlePoolShutsDown) {
  // A sanitizer runtime may add a helper thread at the first thread start;
  // let it appear before the baseline.
  std::thread([] {}).join();
  const std::set<int> before = thread_ids();
  auto pool = std::make_unique<ThreadPool>(4);
  std::set<int> workers;
  for (int t : thread_ids()) {
    if (!before.count(t)) workers.insert(t);
  }
  EXPECT_EQ(workers.size(), 4u);
  pool.reset();
  EXPECT_TRUE(none_left_of(workers));
}

TEST(ThreadPool, ArgumentsAreCopiedAtSubmit) {
  ThreadPool pool(1);
  std::string text = "first";
  std::future<std::string> copy = pool.submit([](const std::string& s) { return s; }, text);
  text = "changed";
  EXPECT_EQ(copy.get(), "first");
  std::future<int> sum = pool.submit([](int a, int b) { return a + b; }, 2, 3);
  EXPECT_EQ(sum.get(), 5);
}

TEST(ThreadPool, ExceptionReachesCallerAndWorkerGoesOn) {
  ThreadPool pool(1);
  std::future<void> failing =
      pool.submit([](int p) { throw std::invalid_argument("bad partition " + std::to_string(p)); }, 3);
  std::future<int> next = pool.submit([](int p) { return p * 2; }, 21);
  // Once the later task is done the worker has dropped the failed one, so the
  // exception is released on this thread only (its reference count lives in
  // the runtime library, which ThreadSanitizer does not see).
  EXPECT_EQ(next.get(), 42);
  try {
    failing.get();
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad partition 3");
  }
}

// The first task holds the only worker until the destructor has set the stop
// (seen as the "stopped" error of submit); the tasks queued behind it must
// still all run, in queue order, before the destructor returns.
TEST(ThreadPool, DestructorDrainsQueueAndRefusesNewTasks) {
  auto pool = std::make_unique<ThreadPool>(1);
  ThreadPool* raw = pool.get();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string stop_message;
  pool->submit([raw, released, &stop_message] {
    released.wait();
    for (;;) {
      try {
        raw->submit([] {});
      } catch (const std::runtime_error& e) {
        stop_message = e.what();
        return;
      }
      std::this_thread::yield();
    }
  });
  std::vector<int> order;  // only the single worker writes it
  for (int i = 0; i < 50; ++i) pool->submit([&order](int p) { order.push_back(p); }, i);
  release.set_value();
  pool.reset();

  EXPECT_EQ(stop_message, "ThreadPool is stopped");
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

// Four tasks that each wait for all four to have started can only finish when
// four workers run them at once.
TEST(ThreadPool, WorkersRunTasksConcurrently) {
  ThreadPool pool(4);
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::future<bool>> futures;
  for (int i = 0; i < 4; ++i) {
    futures.push_back(pool.submit([&](int) {
      std::unique_lock<std::mutex> lock(m);
      ++started;
      cv.notify_all();
      return cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == 4; });
    }, i));
  }
  for (auto& f : futures) EXPECT_TRUE(f.get());
}

TEST(ThreadPool, ManyTasksEachWriteTheirOwnSlot) {
  std::vector<int> slots(2000, -1);
  {
    ThreadPool pool(4);
    std::vector<std::future<void>> futures;
    for (int p = 0; p < 2000; ++p) {
      futures.push_back(pool.submit([&slots](int q) { slots[q] = q * q; }, p));
    }
    for (auto& f : futures) f.get();
  }
  for (int p = 0; p < 2000; ++p) ASSERT_EQ(slots[p], p * p);
}

TEST(ThreadPool, FailedWorkerStartLeavesNoThreadBehind) {
#ifdef POOL_TEST_CAN_FAIL_THREAD_START
  // Earlier tests' pools are gone once only this thread is left.
  ASSERT_TRUE(eventually([] { return thread_ids().size() == 1; }));
  g_thread_starts_left = 2;
  // Threads the system cannot start are storage that cannot be had, with the count in the message.
  try {
    ThreadPool pool(4);
    ADD_FAILURE() << "the pool started";
  } catch (const std::bad_alloc& e) {
    EXPECT_EQ(std::string(e.what()).rfind("could not start 4 worker threads (2 started): ", 0), 0u) << e.what();
  }
  g_thread_starts_left = -1;
  // Reaching this line at all shows no joinable std::thread was destroyed;
  // the two workers that did start must have ended as well.
  EXPECT_TRUE(eventually([] { return thread_ids().size() == 1; }));
  ThreadPool healthy(2);
  EXPECT_EQ(healthy.submit([] { return 7; }).get(), 7);
#else
  GTEST_SKIP() << "thread start-up cannot be made to fail under this sanitizer";
#endif
}

}  // namespace
