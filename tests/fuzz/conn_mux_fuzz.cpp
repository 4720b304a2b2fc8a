// libFuzzer target: the shared-port host matcher over arbitrary first bytes. It must never
// crash, and must agree with parsing the same bytes at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/net/request_head.h"
#include "server/manager.h"

namespace {

namespace net = tarvex::platform::net;
namespace asio = boost::asio;
using tarvex::server::ServerListener;

// Feeds the matcher from memory. It only views the input, so the fuzzer's bytes must outlive it.
class BytesReader final : public net::PeekReader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap. With 10 bytes and a 4-byte
    // buffer, reads give 4, 4, 2, then 0 from there on.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Built on the first input and reused by later ones; the static pointer keeps alive the listener
// that the static matcher was made from.
std::shared_ptr<ServerListener> sharedPort() {
  static auto listener = [] {
    auto l = std::make_shared<ServerListener>(0, nullptr, false);
    for (const char* name : {"a.example", "b.example"}) {
      auto conf = std::make_shared<tarvex::model::HttpServerConfig>();
      conf->Name = name;
      l->AddServer(name,
                   std::make_shared<tarvex::server::Server>(tarvex::server::Server{conf, nullptr}));
    }
    return l;
  }();
  return listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto listener = sharedPort();
  static const auto matcher = tarvex::server::makeMatcher("a.example", *listener);
  BytesReader reader(bytes);
  bool won = false;
  asio::io_context ctx;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { won = co_await matcher(reader); }, asio::detached);
  // Runs the spawned coroutine on this thread; won is read only after this returns.
  ctx.run();
  auto head = net::ParseRequestHead(bytes);
  // A prefix test: "a.example:80" must win, while "b.example", though also registered, or a head
  // that does not parse must lose.
  bool expected = head && head->host.starts_with("a.example");
  if (won != expected) std::abort();
  return 0;
}
