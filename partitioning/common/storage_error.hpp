#pragma once

#include <new>
#include <string>
#include <utility>

namespace kolp {

// Storage that cannot be had, with a message that says which: a std::bad_alloc, so that Python sees a
// MemoryError as for any other allocation that fails.
class StorageError : public std::bad_alloc {
 public:
  explicit StorageError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace kolp
