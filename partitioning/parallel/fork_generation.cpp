#include "partitioning/parallel/fork_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace kolp {

namespace {

std::atomic<unsigned> g_fork_generation{0};

void count_fork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

unsigned fork_generation() noexcept {
  // Registered before the first pool starts, so every fork that can leave a pool without its
  // workers is counted.
  static const bool counting = pthread_atfork(nullptr, nullptr, &count_fork) == 0;
  (void)counting;
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace kolp
