#include "partitioning/parallel/fork_generation.hpp"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exit status of a forked child that returns whether fork_generation() read want there.
int child_sees(unsigned want, bool fork_again) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    bool ok = kolp::fork_generation() == want;
    // A grandchild counts the fork it descends from too.
    if (ok && fork_again) ok = child_sees(want + 1, false) == 0 && kolp::fork_generation() == want;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ForkGeneration, EachChildCountsTheForksItDescendsFrom) {
  const unsigned here = kolp::fork_generation();
  EXPECT_EQ(child_sees(here + 1, false), 0);
  EXPECT_EQ(child_sees(here + 1, true), 0);
  // The parent's count stays as it was.
  EXPECT_EQ(kolp::fork_generation(), here);
}

}  // namespace
