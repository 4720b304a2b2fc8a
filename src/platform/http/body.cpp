// In-memory bodies and reading a body whole under a size limit.
#include "platform/http/body.h"

#include <algorithm>
#include <boost/system/errc.hpp>
#include <cstdint>
#include <cstring>

namespace tarvex::platform::http {
namespace {

class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}

  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    size_t n = std::min(buf.size(), bytes_.size() - pos_);
    if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  const std::string* Buffered() const override { return &bytes_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// The body of a request without one: stateless, so one instance per thread serves them all
// (per thread, so that requests on different loops do not share a reference count).
class EmptyBody final : public Body {
 public:
  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer) override {
    co_return size_t{0};
  }
  const std::string* Buffered() const override {
    static const std::string empty;
    return &empty;
  }
};

}  // namespace

namespace {

const BodyPtr& threadEmptyBody() {
  thread_local const BodyPtr empty = std::make_shared<EmptyBody>();
  return empty;
}

}  // namespace

BodyPtr NewMemoryBody(std::string bytes) {
  if (bytes.empty()) return threadEmptyBody();
  return std::make_shared<MemoryBody>(std::move(bytes));
}

void ResetToEmptyBody(BodyPtr& body) {
  const BodyPtr& empty = threadEmptyBody();
  if (body != empty) body = empty;
}

asio::awaitable<boost::system::result<std::string>> ReadAll(Body& body, size_t limit) {
  std::string out;
  constexpr size_t kChunk = 16 * 1024;
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  for (;;) {
    size_t old = out.size();
    // Room for one byte beyond the limit, so an over-long body is told from an exact fit.
    size_t room = std::min(kChunk, cap - old);
    out.resize(old + room);
    auto n = co_await body.Read(asio::buffer(out.data() + old, room));
    if (!n) co_return n.error();
    out.resize(old + *n);
    if (*n == 0) co_return out;
    if (out.size() > limit) {
      co_return boost::system::errc::make_error_code(boost::system::errc::message_size);
    }
  }
}

}  // namespace tarvex::platform::http
