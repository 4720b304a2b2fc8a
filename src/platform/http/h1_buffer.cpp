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
  static bool Keep(char*) { return true; }
};
// Buffers of H1ReadBuffer::kPooledSize bytes.
using Blocks = base::PerThreadFreeList<char[], BlockKeeping>;

// Gives a buffer back to the list when it is of the kept size, else frees it.
void giveBack(std::unique_ptr<char[]>& data, size_t capacity) {
  if (capacity == H1ReadBuffer::kPooledSize) {
    Blocks::Give(std::move(data));
  } else {
    data.reset();
  }
}

}  // namespace

void H1ReadBuffer::Acquire() {
  if (data_) return;
  data_ = Blocks::Take();
  if (!data_) data_ = std::make_unique_for_overwrite<char[]>(kPooledSize);
  capacity_ = kPooledSize;
  begin_ = end_ = 0;
}

void H1ReadBuffer::Release() {
  giveBack(data_, capacity_);
  capacity_ = 0;
  begin_ = end_ = 0;
}

std::pair<char*, size_t> H1ReadBuffer::Room(size_t max_size) {
  if (!data_) Acquire();
  if (end_ == capacity_ && begin_ > 0) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  max_size = std::min(max_size, kMaxSize);
  if (end_ == capacity_ && capacity_ < max_size) {
    size_t grown = std::min(max_size, size_t{capacity_} * 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(bigger.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    giveBack(data_, capacity_);
    data_ = std::move(bigger);
    capacity_ = static_cast<uint32_t>(grown);
  }
  return {data_.get() + end_, capacity_ - end_};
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
