// The read buffer of an HTTP/1 connection: taken from a per-thread free list when a request
// starts and given back when its response is done, so idle keep-alive connections hold none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace tarvex::platform::http {

class H1ReadBuffer final {
 public:
  // Size of a kept buffer: room for a typical request head and a first piece of body.
  static constexpr size_t kPooledSize = 8 * 1024;

  H1ReadBuffer() = default;
  ~H1ReadBuffer() { Release(); }
  H1ReadBuffer(const H1ReadBuffer&) = delete;
  H1ReadBuffer& operator=(const H1ReadBuffer&) = delete;

  bool Held() const { return data_ != nullptr; }
  // Takes a buffer from this thread's free list (or a new one). No-op when one is held.
  void Acquire();
  // Gives the buffer back (a grown one is freed); unread bytes must have been consumed.
  void Release();

  std::string_view Pending() const { return {data_.get() + begin_, PendingSize()}; }
  size_t PendingSize() const { return end_ - begin_; }
  void Consume(size_t n) {
    begin_ += static_cast<uint32_t>(n);
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free room after the pending bytes, made by moving them to the front and, when the buffer
  // is full, growing it up to max_size. Empty when max_size is reached.
  std::pair<char*, size_t> Room(size_t max_size);
  void Commit(size_t n) { end_ += static_cast<uint32_t>(n); }
  // Appends bytes (growing as needed); used for bytes read ahead by someone else.
  void Append(std::string_view bytes);

 private:
  // Largest size a buffer grows to: offsets fit 32 bits, which keeps an idle connection small.
  static constexpr size_t kMaxSize = UINT32_MAX;

  // Goes back to the thread's list when it holds kPooledSize bytes; larger ones (grown for a
  // long head) are freed.
  std::unique_ptr<char[]> data_;
  uint32_t capacity_ = 0;
  uint32_t begin_ = 0;
  uint32_t end_ = 0;
};

}  // namespace tarvex::platform::http
