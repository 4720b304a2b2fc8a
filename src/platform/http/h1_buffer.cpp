// Per-thread pool of HTTP/1 read buffers. Connections stay on one event-loop thread, so a
// buffer goes back to the pool it came from and the pool needs no lock.
#include "platform/http/h1_buffer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarvex::platform::http {
namespace {

// Bounded, so a burst of busy connections does not leave its buffers cached forever.
constexpr size_t kMaxPooled = 256;

std::vector<std::unique_ptr<char[]>>& pool() {
  thread_local std::vector<std::unique_ptr<char[]>> free_list;
  return free_list;
}

}  // namespace

void H1ReadBuffer::Acquire() {
  if (data_) return;
  auto& p = pool();
  if (!p.empty()) {
    data_ = std::move(p.back());
    p.pop_back();
  } else {
    data_ = std::make_unique_for_overwrite<char[]>(kPooledSize);
  }
  capacity_ = kPooledSize;
  begin_ = end_ = 0;
}

void H1ReadBuffer::Release() {
  if (!data_) return;
  auto& p = pool();
  if (capacity_ == kPooledSize && p.size() < kMaxPooled) p.push_back(std::move(data_));
  data_.reset();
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
  if (end_ == capacity_ && capacity_ < max_size) {
    size_t grown = std::min(max_size, capacity_ * 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(bigger.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (capacity_ == kPooledSize && pool().size() < kMaxPooled) pool().push_back(std::move(data_));
    data_ = std::move(bigger);
    capacity_ = grown;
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
