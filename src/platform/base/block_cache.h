// Raw memory blocks a thread is done with, kept in a few size classes for its next requests of
// about the same size, so that C libraries which allocate and free the same buffers over and
// over (the HTTP/2 library's frames and header copies, OpenSSL's record buffers) allocate
// nothing once warm. Each block carries its class in front, so a block may be freed on any
// thread: it joins that thread's cache.
#pragma once

#include <cstddef>

namespace tarvex::platform::base {

// The malloc family over the cache, for the allocation hooks of C libraries. Safe from any
// thread (each has its own cache; no lock). A block from here goes back through Free or
// Realloc only, never through std::free.
class BlockCache {
 public:
  static void* Malloc(size_t size);
  static void* Calloc(size_t count, size_t size);
  // As std::realloc: p null allocates; size 0 frees p and returns null.
  static void* Realloc(void* p, size_t size);
  static void Free(void* p);

  // Blocks this thread keeps now.
  static size_t Kept();
  // Under a sanitizer every call goes straight to the C allocator, whose checks must see each
  // block; nothing is kept then.
  static const bool kEnabled;
};

}  // namespace tarvex::platform::base
