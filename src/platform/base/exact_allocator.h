// An allocator of exact sizes for asio handlers. Asio hands an operation whose handler uses
// std::allocator a block from its per-thread recycling cache: often one left by an earlier,
// larger operation, and kept by the thread that frees the operation. An operation that lasts
// long (an idle connection's wait) or that is freed on another thread than it was made on (a
// hand-over between loops) uses this one instead, and so neither keeps nor carries off such a
// block.
#pragma once

#include <cstddef>
#include <memory>

namespace tarvex::platform::base {

template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const {
    return true;
  }
};

}  // namespace tarvex::platform::base
