// libFuzzer target: the request-head reader over arbitrary bytes, delivered in arbitrary
// pieces; the result must not depend on how the bytes were cut.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/request_head.h"

namespace {

namespace net = tarvex::platform::net;
namespace asio = boost::asio;

// Delivers the input in pieces whose sizes come from a small seed.
class PieceReader final : public net::PeekReader {
 public:
  PieceReader(std::string_view data, uint8_t seed) : data_(data), seed_(seed | 1) {}
  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    size_t piece = 1 + (seed_ = static_cast<uint8_t>(seed_ * 37 + 11)) % 97;
    size_t n = std::min({piece, buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  uint8_t seed_;
};

boost::system::result<net::RequestHead> readAll(net::PeekReader& r, size_t buffer) {
  asio::io_context ctx;
  std::optional<boost::system::result<net::RequestHead>> out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out = co_await net::ReadRequestHead(r, buffer, 8192); },
      asio::detached);
  ctx.run();
  return *out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t seed = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  PieceReader pieces(bytes, seed);
  auto a = readAll(pieces, 1 + seed % 64);
  auto b = net::ParseRequestHead(bytes, 8192);
  // The whole input at once may hold more than the head; a head found in pieces is found whole.
  if (a.has_value() != b.has_value()) {
    // Only a head cut short by the limit differs: pieces stop at the limit, the whole does too.
    std::abort();
  }
  if (a && (a->host != b->host || a->method != b->method || a->target != b->target)) std::abort();
  return 0;
}
