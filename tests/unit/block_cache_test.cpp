// The block cache behind the C libraries' allocation hooks: blocks come back for the next
// request of their class, contents survive growth, zeroed blocks are zero even when reused,
// and a block freed on another thread is no business of the thread that took it.
#include "platform/base/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::platform::base {
namespace {

bool aligned(void* p) { return reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t) == 0; }

TEST(BlockCacheTest, AFreedBlockServesTheNextRequestOfItsClass) {
  if (!BlockCache::kEnabled) GTEST_SKIP() << "a sanitizer build passes every call through";
  void* a = BlockCache::Malloc(1000);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(aligned(a));
  const size_t kept = BlockCache::Kept();
  BlockCache::Free(a);
  EXPECT_EQ(BlockCache::Kept(), kept + 1);
  void* b = BlockCache::Malloc(950);  // the same class (897 to 1024 bytes)
  EXPECT_EQ(b, a);
  EXPECT_EQ(BlockCache::Kept(), kept);
  BlockCache::Free(b);
  // A block is at most a quarter larger than asked: 700 bytes are not served a 1000's block.
  void* c = BlockCache::Malloc(1000);
  BlockCache::Free(c);
  void* d = BlockCache::Malloc(700);
  EXPECT_NE(d, c);
  BlockCache::Free(d);
  // Blocks beyond the largest class are freed, never kept.
  void* large = BlockCache::Malloc(1 << 20);
  ASSERT_NE(large, nullptr);
  const size_t before = BlockCache::Kept();
  BlockCache::Free(large);
  EXPECT_EQ(BlockCache::Kept(), before);
}

TEST(BlockCacheTest, CallocZeroesAReusedBlock) {
  void* dirty = BlockCache::Malloc(256);
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0xAB, 256);
  BlockCache::Free(dirty);
  auto* p = static_cast<unsigned char*>(BlockCache::Calloc(16, 16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
  BlockCache::Free(p);
  EXPECT_EQ(BlockCache::Calloc(SIZE_MAX / 2, 4), nullptr) << "an overflowing size";
}

// Realloc keeps the bytes through every kind of move: within a class, into a larger class,
// from a class into a large block, and back from a large block into a class.
TEST(BlockCacheTest, ReallocKeepsTheContents) {
  struct Step {
    const char* why;
    size_t size;
  };
  const Step steps[] = {
      {"first block", 40},
      {"still fits its class", 60},
      {"a larger class", 5000},
      {"larger than any class", 100000},
      {"a large block grows", 300000},
      {"back into a class", 20000},
  };
  std::string want;
  char* p = nullptr;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    p = static_cast<char*>(BlockCache::Realloc(p, s.size));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p));
    const size_t kept = std::min(want.size(), s.size);  // a shrinking block keeps its start
    ASSERT_TRUE(std::memcmp(p, want.data(), kept) == 0);
    want.resize(s.size);
    for (size_t i = 0; i < s.size; ++i) want[i] = static_cast<char>('a' + (i * 7 + s.size) % 26);
    std::memcpy(p, want.data(), s.size);
  }
  EXPECT_EQ(BlockCache::Realloc(p, 0), nullptr) << "size 0 frees";
  BlockCache::Free(nullptr);  // as free(NULL): nothing
}

// A block freed on a thread other than the one that took it joins the freeing thread's cache,
// and blocks a thread keeps when it ends are given back to the C allocator (the leak checker
// of the sanitizer build would see them otherwise).
TEST(BlockCacheTest, BlocksCrossThreadsAndDieWithTheirThread) {
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(BlockCache::Malloc(128));
  size_t kept_there = 0;
  std::thread other([&] {
    for (void* b : blocks) BlockCache::Free(b);
    kept_there = BlockCache::Kept();
    void* again = BlockCache::Malloc(100);
    EXPECT_NE(again, nullptr);
    BlockCache::Free(again);
  });
  other.join();
  EXPECT_EQ(kept_there, BlockCache::kEnabled ? 64u : 0u);
}

}  // namespace
}  // namespace tarvex::platform::base
