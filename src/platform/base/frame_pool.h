// Coroutine frames of the program's awaitables come from per-thread free lists of a few size
// classes, with no bound on how many frames are alive at once. Asio's own recycling keeps a
// fixed number of freed frames per thread and searches them one by one: an HTTP/2 connection
// whose handlers all wait (a proxy with ten streams in flight) holds more frames than that, and
// each one beyond it cost an allocation on every request.
//
// Every file that defines a coroutine sees this header before it (the precompiled headers
// include it; without them the build passes it by -include). A file that did not would keep
// asio's recycling for its frames; the two kinds of block are interchangeable, because a block
// here has asio's layout: plain aligned storage one byte longer than its capacity, and in use
// the byte after the frame holds the capacity in four-byte units (0: not to be reused), which
// is what asio reads when it takes a block back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarvex::platform::base {
namespace frame_pool_detail {

inline constexpr size_t kClasses = 16;  // FramePool's size classes

struct Block {
  Block* next;
};

// Trivially destructible, so it can still be asked after the lists are destroyed.
inline thread_local bool gone = false;

struct Lists {
  Block* head[kClasses + 1] = {};  // by class, 1..kClasses
  size_t kept = 0;
  ~Lists() {
    for (Block* b : head) {
      while (b != nullptr) {
        Block* next = b->next;
        std::free(b);
        b = next;
      }
    }
    gone = true;
  }
};

inline thread_local Lists kept_lists;

}  // namespace frame_pool_detail

class FramePool {
 public:
  static constexpr size_t kAlign = 16;       // what asio's frames are allocated with
  static constexpr size_t kClassBytes = 64;  // size classes: 64, 128, ... bytes
  // The largest capacity the byte after a frame can tell (255 four-byte units); a larger
  // frame is allocated and freed alone.
  static constexpr size_t kMaxPooled = 1020;
  static constexpr size_t kClasses = frame_pool_detail::kClasses;
  static_assert(kClasses == (kMaxPooled + kClassBytes - 1) / kClassBytes);
  // What a thread keeps at most in freed blocks; beyond it a freed block goes back to malloc.
  static constexpr size_t kKeptBytes = 1 << 20;

  static void* Allocate(size_t size) {
    if (size > kMaxPooled) return fresh(size, size, 0);
    size_t c = classOf(size);
    size_t cap = capacity(c);
    Lists* l = lists();
    if (l != nullptr && l->head[c] != nullptr) {
      Block* b = l->head[c];
      l->head[c] = b->next;
      l->kept -= cap;
      mark(b, size, cap);
      return b;
    }
    return fresh(size, cap, cap);
  }

  static void Free(void* p, size_t size) noexcept {
    if (p == nullptr) return;
    // The capacity the block was given, by this pool or by asio: it decides the class, never
    // the size of the frame that used it last.
    size_t cap = static_cast<size_t>(static_cast<unsigned char*>(p)[size]) * 4;
    size_t c = cap >= kMaxPooled ? kClasses : cap / kClassBytes;
    Lists* l = lists();
    if (c == 0 || l == nullptr || l->kept + capacity(c) > kKeptBytes) {
      std::free(p);
      return;
    }
    Block* b = static_cast<Block*>(p);
    b->next = l->head[c];
    l->head[c] = b;
    l->kept += capacity(c);
  }

  // The bytes this thread keeps in freed blocks.
  static size_t KeptBytes() {
    Lists* l = lists();
    return l == nullptr ? 0 : l->kept;
  }

  // The capacity of the blocks of the class size falls in (size <= kMaxPooled).
  static constexpr size_t CapacityFor(size_t size) { return capacity(classOf(size)); }

 private:
  using Block = frame_pool_detail::Block;
  using Lists = frame_pool_detail::Lists;

  static constexpr size_t classOf(size_t size) {
    return size == 0 ? 1 : (size + kClassBytes - 1) / kClassBytes;
  }
  static constexpr size_t capacity(size_t c) {
    return c * kClassBytes < kMaxPooled ? c * kClassBytes : kMaxPooled;
  }
  static void mark(void* p, size_t size, size_t cap) {
    static_cast<unsigned char*>(p)[size] = static_cast<unsigned char>(cap / 4);
  }
  static void* fresh(size_t size, size_t room, size_t cap) {
    size_t bytes = (room + 1 + kAlign - 1) / kAlign * kAlign;
    void* p = std::aligned_alloc(kAlign, bytes);
    if (p == nullptr) throw std::bad_alloc();
    mark(p, size, cap);
    return p;
  }
  // Null once the thread's lists are gone (a frame freed by a later destructor at thread
  // exit is simply freed).
  static Lists* lists() {
    return frame_pool_detail::gone ? nullptr : &frame_pool_detail::kept_lists;
  }
};

// The pool as an allocator: asio's operations of an awaiting coroutine (a read, a wait, a post
// back to it) are allocated with it, since a connection with many waiting streams has as many
// of them in flight as it has frames.
template <class T>
class FrameAllocator {
 public:
  using value_type = T;
  FrameAllocator() = default;
  template <class U>
  FrameAllocator(const FrameAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    static_assert(alignof(T) <= FramePool::kAlign);
    return static_cast<T*>(FramePool::Allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FramePool::Free(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const FrameAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tarvex::platform::base

namespace boost::asio {

// The handler that resumes a coroutine when its operation completes.
template <typename Allocator, typename... Args>
struct associated_allocator<detail::awaitable_handler<any_io_executor, Args...>, Allocator> {
  using type = tarvex::platform::base::FrameAllocator<void>;
  static type get(const detail::awaitable_handler<any_io_executor, Args...>&) noexcept {
    return type();
  }
  static type get(const detail::awaitable_handler<any_io_executor, Args...>&,
                  const Allocator&) noexcept {
    return type();
  }
};

}  // namespace boost::asio

#if !defined(BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
namespace boost::asio::detail {

template <>
inline void* awaitable_frame_base<any_io_executor>::operator new(std::size_t size) {
  return tarvex::platform::base::FramePool::Allocate(size);
}

template <>
inline void awaitable_frame_base<any_io_executor>::operator delete(void* pointer,
                                                                   std::size_t size) {
  tarvex::platform::base::FramePool::Free(pointer, size);
}

}  // namespace boost::asio::detail
#endif
