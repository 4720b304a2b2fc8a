// Size-classed per-thread block cache behind the allocation hooks of our C libraries.
#include "platform/base/block_cache.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tarvex::platform::base {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCache = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kCache = false;
#else
constexpr bool kCache = true;
#endif
#else
constexpr bool kCache = true;
#endif

// The class in front of each block, padded to keep the block maximally aligned.
constexpr size_t kHead = alignof(std::max_align_t);
// Classes from 64 bytes to 32 KiB, four to each doubling (64, 80, 96, 112, 128, 160, ...), so
// that a block is at most a quarter larger than asked: some of the blocks live as long as
// their connection (OpenSSL's state of one is about 11 KB), and rounding each up to a power of
// two cost an idle TLS connection about 3 KB. Larger blocks are not kept.
constexpr size_t kSmallest = 64;
constexpr size_t kSteps = 4;
constexpr size_t kDoublings = 9;
constexpr size_t kClasses = kDoublings * kSteps + 1;
constexpr size_t kLarge = kClasses;
// Kept per class: at most this many, and at most this many bytes.
constexpr size_t kKeptBlocks = 512;
constexpr size_t kKeptBytes = 1 << 20;

constexpr size_t classBytes(size_t cls) {
  const size_t base = kSmallest << (cls / kSteps);
  return base + base / kSteps * (cls % kSteps);
}
static_assert(classBytes(kClasses - 1) == 32 * 1024 && classBytes(1) == 80);

// The class of a block of size bytes, by walking the classes: the definition that classOf
// computes directly (checked below on both sides of every class's bound).
constexpr size_t classByWalk(size_t size) {
  if (size <= kSmallest) return 0;
  // The doubling that holds size, then the step within it.
  size_t doubling = 0;
  while (doubling < kDoublings && (kSmallest << (doubling + 1)) < size) ++doubling;
  if (doubling == kDoublings) return kLarge;
  size_t cls = doubling * kSteps;
  while (classBytes(cls) < size) ++cls;
  return cls;
}

// Up to kTableMax every class's bound is a multiple of 16 (the steps of the first doubling),
// so the class of a small block is that of its size rounded up to 16: one load from a table.
constexpr size_t kTableMax = 4096;
constexpr auto kSmallClass = [] {
  std::array<uint8_t, kTableMax / 16 + 1> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(classByWalk(i * 16));
  return t;
}();

// Every allocation asks for its class. Above the table, from the highest bit of size - 1
// (2^h <= size - 1 < 2^(h+1)) the doubling, and from the next two bits the step (1 to 4: 4 is
// the next doubling's first class).
constexpr size_t classOf(size_t size) {
  if (size <= kTableMax) return kSmallClass[(size + 15) >> 4];
  const size_t s = size - 1;
  const int h = 63 - __builtin_clzll(s);
  const size_t cls = static_cast<size_t>(h - 6) * kSteps + ((s - (size_t{1} << h)) >> (h - 2)) + 1;
  return cls < kClasses ? cls : kLarge;
}

// The table holds the walk's answer for every size it covers (few enough to check them all).
constexpr bool tableAgrees() {
  for (size_t size = 0; size <= kTableMax; ++size) {
    if (kSmallClass[(size + 15) >> 4] != classByWalk(size)) return false;
  }
  return true;
}
static_assert(tableAgrees());

// Both are steps that change only at a class's bound, so they agree everywhere when they agree
// just below, at and just above every bound (a walk over every size is more than a compiler's
// constant evaluation allows).
constexpr bool classesAgree() {
  for (size_t cls = 0; cls < kClasses; ++cls) {
    const size_t bound = classBytes(cls);
    for (size_t size : {bound - 1, bound, bound + 1}) {
      if (classOf(size) != classByWalk(size)) return false;
    }
  }
  if (classOf(0) != 0 || classOf(1) != 0) return false;
  return classOf(SIZE_MAX) == kLarge && classOf(size_t{1} << 40) == kLarge;
}
static_assert(classesAgree());

// How many blocks of each class are kept at most.
constexpr auto kKeptPerClass = [] {
  std::array<size_t, kClasses> n{};
  for (size_t cls = 0; cls < kClasses; ++cls) {
    n[cls] = std::min(kKeptBlocks, kKeptBytes / classBytes(cls));
  }
  return n;
}();

size_t& classIn(void* p) { return *reinterpret_cast<size_t*>(static_cast<char*>(p) - kHead); }

// A kept block links to the next one of its class through the rest of its head (the class
// takes the first word), so keeping and taking a block touch nothing but the block and its
// class's list head.
static_assert(kHead >= 2 * sizeof(void*));
void*& nextOf(void* b) { return *reinterpret_cast<void**>(static_cast<char*>(b) + sizeof(size_t)); }

// The thread's lists. Plain data, so that the allocation path reaches them without the guard
// of a thread_local object; Owner gives the blocks back when the thread ends.
struct Lists {
  std::array<void*, kClasses> head;
  std::array<uint32_t, kClasses> count;
  // kFresh until a block is first kept; kOwned once Owner has been set up to empty the lists
  // when the thread ends; kGone once it has: blocks freed from then on go to the C allocator.
  // One field, so that keeping a block checks one thing beyond its class's count.
  uint8_t state;
};
constexpr uint8_t kFresh = 0, kOwned = 1, kGone = 2;
static_assert(kFresh == 0);  // a thread's lists start zeroed
thread_local Lists lists{};

struct Owner {
  ~Owner() {
    for (size_t cls = 0; cls < kClasses; ++cls) {
      for (void* b = lists.head[cls]; b != nullptr;) {
        void* next = nextOf(b);
        std::free(b);
        b = next;
      }
      lists.head[cls] = nullptr;
      lists.count[cls] = 0;
    }
    lists.state = kGone;
  }
};

void* take(size_t cls) {
  void* b = lists.head[cls];
  if (b == nullptr) return nullptr;
  lists.head[cls] = nextOf(b);
  --lists.count[cls];
  return b;
}

void push(size_t cls, void* b) {
  nextOf(b) = lists.head[cls];
  lists.head[cls] = b;
  ++lists.count[cls];
}

// The paths off the common one, out of line so that the common one saves no registers and
// calls nothing.
[[gnu::noinline]] void* fromAllocator(size_t cls, size_t size) {
  if (size > SIZE_MAX - kHead) return nullptr;
  void* b = std::malloc((cls < kClasses ? classBytes(cls) : size) + kHead);
  if (b == nullptr) return nullptr;
  *static_cast<size_t*>(b) = cls;
  return static_cast<char*>(b) + kHead;
}

// A block of a class this thread cannot keep more of, or of no class, or freed before the
// thread's first block was kept or after its lists were emptied.
[[gnu::noinline]] void release(size_t cls, void* b) {
  if (cls < kClasses && lists.count[cls] < kKeptPerClass[cls] && lists.state == kFresh) {
    lists.state = kOwned;
    thread_local Owner owner;  // constructed now: its destructor runs when the thread ends
    push(cls, b);
    return;
  }
  std::free(b);
}

}  // namespace

const bool BlockCache::kEnabled = kCache;

void* BlockCache::Malloc(size_t size) {
  if constexpr (!kCache) return std::malloc(size);
  const size_t cls = classOf(size);
  void* b = cls < kClasses ? take(cls) : nullptr;
  if (b == nullptr) [[unlikely]]
    return fromAllocator(cls, size);
  return static_cast<char*>(b) + kHead;
}

void* BlockCache::Calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;  // (a sanitizer's calloc aborts)
  if constexpr (!kCache) return std::calloc(count, size);
  void* p = Malloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* BlockCache::Realloc(void* p, size_t size) {
  if constexpr (!kCache) return std::realloc(p, size);
  if (p == nullptr) return Malloc(size);
  if (size == 0) {
    Free(p);
    return nullptr;
  }
  const size_t cls = classIn(p);
  if (cls < kClasses && size <= classBytes(cls)) return p;
  if (cls == kLarge && size > classBytes(kClasses - 1)) {
    // A large block's size is not kept: std::realloc knows it.
    if (size > SIZE_MAX - kHead) return nullptr;
    void* b = std::realloc(static_cast<char*>(p) - kHead, size + kHead);
    return b == nullptr ? nullptr : static_cast<char*>(b) + kHead;
  }
  void* q = Malloc(size);
  if (q == nullptr) return nullptr;
  // Growing from a class block, or a large block shrinking into a class (its old size is at
  // least that of the largest class, so the new size is the bound).
  std::memcpy(q, p, cls < kClasses ? classBytes(cls) : size);
  Free(p);
  return q;
}

void BlockCache::Free(void* p) {
  if constexpr (!kCache) return std::free(p);
  if (p == nullptr) return;
  void* b = static_cast<char*>(p) - kHead;
  const size_t cls = classIn(p);
  if (cls < kClasses && lists.count[cls] < kKeptPerClass[cls] && lists.state == kOwned) [[likely]] {
    push(cls, b);
    return;
  }
  release(cls, b);
}

size_t BlockCache::Kept() {
  if constexpr (!kCache) return 0;
  size_t n = 0;
  for (uint32_t c : lists.count) n += c;
  return n;
}

}  // namespace tarvex::platform::base
