#pragma once

#include <cstddef>
#include <vector>

#include "partitioning/tree/uninitialized_allocator.hpp"

namespace kolp {

// The rows of a node as a tree grows, written in full before anything reads them. A new list is
// left unset, so that one the pool's threads write is not first zeroed by a single thread, which
// would take every line of it, one at a time, from the caches of the threads that last wrote that
// memory; a route on one thread clears its own lists first, where that pays.
using RowList = std::vector<int, UninitializedAllocator<int>>;

// The rows a kernel reads, from a tree's own list or any other.
class RowSpan {
 public:
  RowSpan(const std::vector<int>& rows) : data_(rows.data()), size_(rows.size()) {}
  RowSpan(const RowList& rows) : data_(rows.data()), size_(rows.size()) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const int* begin() const { return data_; }
  const int* end() const { return data_ + size_; }
  int operator[](std::size_t i) const { return data_[i]; }

 private:
  const int* data_;
  std::size_t size_;
};

}  // namespace kolp
