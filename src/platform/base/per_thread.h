// Counters that each thread bumps in storage of its own and a reader sums over all threads:
// counting takes no lock and writes no cache line that another thread writes.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvex::platform::base {

// Written by one thread only (plain load and store, no read-modify-write), read by any.
class Counter {
 public:
  void Add(uint64_t n) {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// Slot ids are small integers handed out at start-up. Each thread gets its slots in chunks of
// kChunk, made on its first count in that chunk; a thread's slots outlive it, so nothing it
// counted is lost. Local from any thread; ForEach from any thread at the same time.
template <class Slot, size_t kChunk = 16, size_t kChunks = 256>
class PerThreadSlots {
 public:
  static constexpr size_t kMaxIds = kChunk * kChunks;

  // This thread's slot of id. REQUIRES: id < kMaxIds.
  Slot& Local(size_t id) {
    Block& b = localBlock();
    const size_t c = id / kChunk;
    Chunk* chunk = b.chunks[c].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      b.owned[c] = std::make_unique<Chunk>();
      chunk = b.owned[c].get();
      b.chunks[c].store(chunk, std::memory_order_release);
    }
    return (*chunk)[id % kChunk];
  }

  // Calls fn with every thread's slot of id (threads that never counted in it are skipped).
  template <class F>
  void ForEach(size_t id, F&& fn) const {
    if (id >= kMaxIds) return;
    std::lock_guard lock(mu_);
    for (const auto& b : blocks_) {
      if (const Chunk* chunk = b->chunks[id / kChunk].load(std::memory_order_acquire))
        fn((*chunk)[id % kChunk]);
    }
  }

 private:
  using Chunk = std::array<Slot, kChunk>;
  struct Block {
    std::array<std::atomic<Chunk*>, kChunks> chunks{};
    std::array<std::unique_ptr<Chunk>, kChunks> owned;  // touched by the owning thread only
  };

  Block& localBlock() {
    // One table is looked for per thread, usually the first entry.
    thread_local std::vector<std::pair<const PerThreadSlots*, Block*>> mine;
    for (const auto& [table, block] : mine) {
      if (table == this) return *block;
    }
    auto block = std::make_unique<Block>();
    Block* raw = block.get();
    {
      std::lock_guard lock(mu_);
      blocks_.push_back(std::move(block));
    }
    mine.emplace_back(this, raw);
    return *raw;
  }

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace tarvex::platform::base
