// Serving an HTTP/2 connection over TLS: the TLS transport under the session, and the entry
// points that run a session on an accepted, handshaken stream.
#include "platform/http/h2_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/h2_session.h"

namespace tarvex::platform::http {

namespace {

// The production transport: our TLS stream over TCP.
class TlsTransport final : public H2Transport {
 public:
  explicit TlsTransport(std::unique_ptr<net::TlsStream> stream) : stream_(std::move(stream)) {
    stream_->ReadInTurns();
  }
  asio::any_io_executor executor() override { return stream_->get_executor(); }
  asio::awaitable<boost::system::error_code> WaitReadable() override {
    return stream_->WaitToRead();
  }
  asio::awaitable<boost::system::error_code> ReadSome(asio::mutable_buffer buf,
                                                      size_t* n) override {
    // The stream yields either a count or an error; this splits them into the return value and *n.
    // A failed read sets *n to 0, so no stale count survives, and n must stay valid until the
    // await ends.
    auto got = co_await stream_->ReadSome(buf);
    *n = got ? *got : 0;
    co_return got ? boost::system::error_code() : got.error();
  }
  asio::awaitable<boost::system::error_code> Write(asio::const_buffer buf) override {
    // Hands on the stream's own awaitable, with no coroutine frame added here; the bytes behind
    // buf must outlive the await.
    return stream_->Write(buf);
  }
  void Close() override {
    boost::system::error_code ec;
    // Acts on the TCP socket beneath TLS, so no close_notify goes out from here. Errors land in ec
    // and are dropped, since the peer may already be gone.
    stream_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream_->lowest_layer().close(ec);
  }
  void ShutdownSend() override {
    boost::system::error_code ec;
    // Ends only the sending direction: the client sees end of stream, while its own bytes can
    // still be read.
    stream_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

 private:
  std::unique_ptr<net::TlsStream> stream_;
};

}  // namespace

std::unique_ptr<H2Transport> NewTlsTransport(std::unique_ptr<net::TlsStream> stream) {
  return std::make_unique<TlsTransport>(std::move(stream));
}

// The coroutine starts lazily and holds options by reference, so the caller's object must live
// until the await finishes.
asio::awaitable<void> ServeH2Connection(std::unique_ptr<net::TlsStream> stream, HandlerPtr handler,
                                        std::string remote_addr, const H2Options& options) {
  auto session = std::make_shared<H2Session>(NewTlsTransport(std::move(stream)), std::move(handler),
                                             std::move(remote_addr), options);
  co_await session->Run();
}

asio::awaitable<void> ServeH2Connection(std::unique_ptr<net::TlsStream> stream, HandlerPtr handler,
                                        std::string remote_addr) {
  // Awaited here, not returned: the temporary H2Options lives until this full expression ends,
  // whereas a returned awaitable would hold a dangling reference.
  co_await ServeH2Connection(std::move(stream), std::move(handler), std::move(remote_addr),
                             H2Options{});
}

}  // namespace tarvex::platform::http
