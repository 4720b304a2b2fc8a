/*
 * Runs an HTTP server inside the test process on a loopback port chosen by the kernel, and gives
 * tests a matching client. Both constructors hand over to start(), which listens, starts the loops
 * and spawns the serving task; they differ in whether the event loops belong to the object or to
 * the caller. That ownership decides what the task must keep alive and how the destructor ends it.
 * TLS protocols fall back on one self-signed certificate shared by the process.
 */
#include "support/test_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <utility>

namespace tarvex::test {

namespace asio = boost::asio;
namespace http = platform::http;
namespace net = platform::net;

std::string ProtocolName(Protocol protocol) {
  switch (protocol) {
    case Protocol::kHttp1:
      return "Http1";
    case Protocol::kHttps:
      return "Https";
    case Protocol::kHttp2:
      return "Http2";
  }
  return "Unknown";
}

const TempDir& certDir() {
  // Declared before cert, whose one-time initialisation writes the files into it; later servers
  // reuse them without running openssl again.
  static TempDir dir;
  static const std::string cert = WriteSelfSignedCert(dir.path());
  (void)cert;
  return dir;
}

TestServer::TestServer(Protocol protocol, http::HandlerPtr handler, http::ServerOptions options,
                       TlsFiles tls)
    : protocol_(protocol),
      own_loops_(std::make_unique<net::EventLoops>(2)),
      loops_(*own_loops_),
      server_(std::make_shared<http::Server>(std::move(handler), std::move(options))) {
  start(std::move(tls));
}

TestServer::TestServer(Protocol protocol, http::HandlerPtr handler, http::ServerOptions options,
                       net::EventLoops& loops)
    : protocol_(protocol),
      loops_(loops),
      server_(std::make_shared<http::Server>(std::move(handler), std::move(options))) {
  start({});
}

void TestServer::start(TlsFiles tls) {
  asio::ip::tcp::acceptor acceptor(loops_.At(0));
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  // Must be read before the acceptor is moved away. The socket already listens, so early
  // connections queue until the task serves them.
  port_ = acceptor.local_endpoint().port();
  listener_ = net::NewTcpListener(std::move(acceptor), loops_);
  loops_.Start();
  // On loops of its own the task only refers to the server and the listener: the loops stop,
  // and take the task's frame with them, before those go. On loops that outlive the object the
  // task holds both, so it may end after the object is gone.
  std::shared_ptr<void> keep;
  if (!own_loops_)
    keep = std::make_shared<std::pair<decltype(server_), decltype(listener_)>>(server_, listener_);
  if (protocol_ != Protocol::kHttp1 && tls.cert.empty()) {
    tls = {certDir().path() + "/cert.pem", certDir().path() + "/key.pem"};
  }
  asio::co_spawn(
      loops_.At(0),
      [tls = std::move(tls), plain = protocol_ == Protocol::kHttp1, server = server_.get(),
       listener = listener_.get(), keep = std::move(keep),
       state = state_]() -> asio::awaitable<void> {
        // No co_await inside ?: (GCC 12 miscompiles it).
        if (plain) {
          state->error = co_await server->Serve(*listener);
        } else {
          state->error = co_await server->ServeTLS(*listener, tls.cert, tls.key);
        }
        // Stored after error with release order, so a reader that sees the flag with acquire order
        // also sees the final error.
        state->served.store(true, std::memory_order_release);
      },
      asio::detached);
}

TestServer::~TestServer() {
  listener_->Close();
  if (own_loops_) {
    own_loops_->Stop();
  } else {
    // The caller's loops keep running, so the task gets up to five seconds to finish after its
    // listener is closed.
    WaitUntil([&] { return Served(); }, std::chrono::seconds(5));
  }
}

std::string TestServer::Url(const std::string& path) const {
  return (protocol_ == Protocol::kHttp1 ? "http://127.0.0.1:" : "https://127.0.0.1:") +
         std::to_string(port_) + path;
}

HttpOptions TestServer::Client(HttpOptions opts) const {
  opts.http2 = protocol_ == Protocol::kHttp2;
  return opts;
}

HttpReply TestServer::Fetch(const std::string& path, HttpOptions opts) const {
  return HttpRequest(Url(path), Client(std::move(opts)));
}

}  // namespace tarvex::test
