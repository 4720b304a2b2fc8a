// Fuzzes the HTTP/2 session glue in memory: arbitrary frames after the client preface, read in
// pieces whose size the input picks, with handlers that read bodies, flush, send trailers and
// interim replies while the frames arrive. Every input must end the session with no work left.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/http/h2_session.h"
#include "platform/http/handler.h"

namespace asio = boost::asio;
namespace http = tarvex::platform::http;

namespace {

// Hands out the input piece by piece, yielding between pieces so handlers run in between;
// discards what the session writes.
class MemoryTransport final : public http::H2Transport {
 public:
  MemoryTransport(asio::io_context& io, std::string input, size_t piece)
      : io_(io), input_(std::move(input)), piece_(piece) {}
  asio::any_io_executor executor() override { return io_.get_executor(); }
  asio::awaitable<boost::system::error_code> ReadSome(asio::mutable_buffer buf,
                                                      size_t* n) override {
    co_await asio::post(io_, asio::use_awaitable);
    *n = 0;
    if (closed_) co_return asio::error::operation_aborted;
    if (pos_ >= input_.size()) co_return asio::error::eof;
    *n = std::min({piece_, buf.size(), input_.size() - pos_});
    std::memcpy(buf.data(), input_.data() + pos_, *n);
    pos_ += *n;
    co_return boost::system::error_code{};
  }
  asio::awaitable<boost::system::error_code> Write(asio::const_buffer buf) override {
    co_await asio::post(io_, asio::use_awaitable);
    if (closed_) co_return asio::error::operation_aborted;
    co_return boost::system::error_code{};
  }
  void Close() override { closed_ = true; }

 private:
  asio::io_context& io_;
  std::string input_;
  size_t piece_;
  size_t pos_ = 0;
  bool closed_ = false;
};

asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) {
  auto body = co_await http::ReadAll(*r.body, 64 * 1024);
  const std::string& path = r.url.path;
  if (path.starts_with("/i")) {
    boost::system::error_code ec = co_await w.WriteInterim(103, http::Header{});
    (void)ec;
  }
  w.Write(body ? *body : std::string("error"));
  if (path.starts_with("/f")) {
    for (int i = 0; i < 4; ++i) {
      w.Write(std::string(20000, 'f'));
      boost::system::error_code ec = co_await w.Flush();
      if (ec) co_return;
    }
  }
  if (path.starts_with("/t")) w.GetTrailer().Set("X-T", "1");
  if (path.starts_with("/a")) w.Abort();
  if (path.starts_with("/x")) throw std::runtime_error("handler failure");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static asio::io_context io;
  static http::HandlerPtr handler = http::HandlerFunc(serve);
  size_t piece = 1 + data[0] % 64 * 97;  // from single bytes to several frames at a time
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto session = std::make_shared<http::H2Session>(
      std::make_unique<MemoryTransport>(io, std::move(input), piece), handler, "127.0.0.1:1",
      http::H2Options{});
  asio::co_spawn(io, session->Run(), asio::detached);
  io.restart();
  io.run();  // returns only when the session and every handler have finished
  return 0;
}
