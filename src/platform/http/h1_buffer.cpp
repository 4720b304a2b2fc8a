// HTTP/1 read buffers, kept per thread. Connections stay on one event-loop thread, so a
// buffer goes back to the list of the thread it came from.
#include "platform/http/h1_buffer.h"

#include <algorithm>
#include <cstdint>

#include "platform/base/free_list.h"

namespace tarvex::platform::http {
namespace {

struct BlockKeeping {
  // Bounded, so a burst of busy connections does not leave its buffers cached forever.
  static constexpr size_t kCap = 256;
  static bool Keep(H1ReadBuffer::Block&) { return true; }
};
using Blocks = base::PerThreadFreeList<H1ReadBuffer::Block, BlockKeeping>;

}  // namespace

void H1ReadBuffer::Acquire() {
  if (Held()) return;
  block_ = Blocks::Take();
  if (!block_) block_ = std::make_unique_for_overwrite<Block>();
  capacity_ = kPooledSize;
  begin_ = end_ = 0;
}

void H1ReadBuffer::Release() {
  Blocks::Give(std::move(block_));
  grown_.reset();
  capacity_ = 0;
  begin_ = end_ = 0;
}

std::pair<char*, size_t> H1ReadBuffer::Room(size_t max_size) {
  if (!Held()) Acquire();
  char* at = data();
  if (end_ == capacity_ && begin_ > 0) {
    std::memmove(at, at + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  max_size = std::min(max_size, kMaxSize);
  if (end_ == capacity_ && capacity_ < max_size) {
    size_t grown = std::min(max_size, size_t{capacity_} * 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(bigger.get(), at + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    Blocks::Give(std::move(block_));  // no-op once it was outgrown before
    grown_ = std::move(bigger);
    at = grown_.get();
    capacity_ = static_cast<uint32_t>(grown);
  }
  return {at + end_, capacity_ - end_};
}

void H1ReadBuffer::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    auto [at, room] = Room(SIZE_MAX);
    size_t n = std::min(room, bytes.size());
    std::memcpy(at, bytes.data(), n);
    Commit(n);
    bytes.remove_prefix(n);
  }
}

}  // namespace tarvex::platform::http
