// The HTTP server: accept loops for plain and TLS listeners; each connection is served on the
// event loop its socket belongs to, by the HTTP/1 engine or, after ALPN chose "h2", HTTP/2.
#include "platform/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/http/h1_connection.h"
#include "platform/http/h2_connection.h"
#include "platform/http/tls.h"
#include "platform/net/tls_stream.h"

namespace tarvex::platform::http {
namespace {

using tcp = asio::ip::tcp;
using TlsStream = net::TlsStream;

std::string remoteAddress(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  // The listening socket is IPv6 with IPv4 mapped: show IPv4 peers as such.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// From the accept when it told; else the socket is asked.
std::string remoteAddress(const net::Conn& conn) {
  if (conn.peer.port() != 0) return remoteAddress(conn.peer);
  boost::system::error_code ec;
  tcp::endpoint ep = conn.socket.remote_endpoint(ec);
  return ec ? "" : remoteAddress(ep);
}

// Made here, on the thread that hands the connection over; runs on the loop its socket belongs to
// (the socket was accepted typed with that loop's own executor, TCP_NODELAY set).
void startPlain(const std::shared_ptr<const ServerSetup>& setup, net::Conn conn) {
  std::string remote = remoteAddress(conn);
  auto loop = conn.socket.get_executor();
  auto c =
      std::make_unique<H1Connection<H1Socket>>(std::move(conn.socket), setup, std::move(remote));
  asio::co_spawn(loop, H1Connection<H1Socket>::Serve(std::move(c), std::move(conn.preread)),
                 asio::detached);
}

// Bounds the TLS handshake: cancels the socket's operations when the deadline passes.
class HandshakeDeadline final : public base::Deadline {
 public:
  explicit HandshakeDeadline(TlsStream& s) : base::Deadline(s.get_executor()), stream_(s) {}
  bool expired = false;

 private:
  void OnExpired() override {
    expired = true;
    boost::system::error_code ec;
    stream_.lowest_layer().cancel(ec);
  }
  TlsStream& stream_;
};

asio::awaitable<void> serveTls(std::shared_ptr<const ServerSetup> setup,
                               std::shared_ptr<asio::ssl::context> ctx, net::Conn conn) {
  const ServerOptions& options = setup->options;
  boost::system::error_code ec;
  // A TLS connection starts with a ClientHello, never with a request head that someone
  // already read: such bytes mean the connection was misrouted.
  if (!conn.preread.empty()) {
    conn.socket.close(ec);
    co_return;
  }
  std::string remote = remoteAddress(conn);  // TCP_NODELAY is set at the accept
  auto stream = std::make_unique<TlsStream>(std::move(conn.socket), ctx->native_handle(),
                                            TlsStream::Role::kServer);
  {
    H1LiveGuard live;
    HandshakeDeadline deadline(*stream);
    deadline.ArmIn(options.tls_handshake_timeout);
    auto hec = co_await stream->Handshake();
    deadline.Clear();
    if (hec) {
      stream->lowest_layer().close(ec);
      co_return;
    }
  }
  if (stream->Alpn() == "h2") {
    H1LiveGuard live;
    H2Options h2;
    h2.idle_timeout = options.idle_timeout;
    h2.progress_timeout = options.io_timeout;
    h2.on_error = options.on_error;
    // HPACK makes a small request decode to a large header list: HTTP/2 keeps its own
    // (lower) limit unless the HTTP/1 one is lower still.
    if (options.max_head_bytes < h2.max_header_list_size) {
      h2.max_header_list_size = options.max_head_bytes;
    }
    h2.observer = options.observer;
    if (h2.observer) h2.observer->OnConnection(ConnProtocol::kHttp2, 1);
    co_await ServeH2Connection(std::move(stream), setup->handler, std::move(remote), h2);
    if (h2.observer) h2.observer->OnConnection(ConnProtocol::kHttp2, -1);
    co_return;
  }
  // On a coroutine of its own, so that this one's frame (the handshake's) ends here: between
  // requests the connection then waits without any coroutine, as a plain one does.
  auto ex = stream->get_executor();
  auto c = std::make_unique<H1Connection<TlsStream>>(std::shared_ptr<TlsStream>(std::move(stream)),
                                                     std::move(setup), std::move(remote));
  asio::co_spawn(ex, H1Connection<TlsStream>::Serve(std::move(c), {}), asio::detached);
}

}  // namespace

Server::Server(HandlerPtr handler, ServerOptions options)
    : setup_(std::make_shared<const ServerSetup>(ServerSetup{std::move(handler), options})) {}

asio::awaitable<boost::system::error_code> Server::Serve(net::Listener& listener) {
  // Called on the loop of the connection's socket where the listener can (else on this task's);
  // each connection is served on that loop, never on this task's.
  net::Listener::StartFn start = [setup = setup_](net::Conn conn) {
    startPlain(setup, std::move(conn));
  };
  co_return co_await listener.ServeEach(std::move(start));
}

asio::awaitable<boost::system::error_code> Server::ServeTLS(net::Listener& listener,
                                                            const std::string& cert_file,
                                                            const std::string& key_file) {
  auto ctx = NewServerTlsContext(cert_file, key_file);
  if (!ctx) co_return ctx.error();
  // Named, not a temporary of the co_await: GCC 12 mishandles such temporaries in coroutines.
  net::Listener::StartFn start = [setup = setup_, ctx = *ctx](net::Conn conn) {
    auto ex = conn.socket.get_executor();
    asio::co_spawn(ex, serveTls(setup, ctx, std::move(conn)), asio::detached);
  };
  co_return co_await listener.ServeEach(std::move(start));
}

}  // namespace tarvex::platform::http
