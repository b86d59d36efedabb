#pragma once

namespace kolp {

// Forks this process descends from, counted in each child. State made in an earlier generation that
// refers to threads (a pool's workers, a held lock) is the parent's: the child of a fork inherits the
// memory but none of the threads. Counting starts at the first call, so call it before any such state
// is made.
unsigned fork_generation() noexcept;

}  // namespace kolp
