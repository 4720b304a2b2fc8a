// The HTTP server run in the test's own process: one fixture for every protocol the tests speak
// to it, and the protocol as a test parameter.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/http/server.h"
#include "platform/net/conn_mux.h"
#include "platform/net/event_loops.h"
#include "support/harness.h"

namespace tarvex::test {

// How a client talks to a TestServer.
enum class Protocol {
  kHttp1,  // HTTP/1.1 over TCP
  kHttps,  // HTTP/1.1 over TLS
  kHttp2,  // HTTP/2 over TLS, chosen by ALPN
};

// "Http1", "Https", "Http2": a test name's suffix, for INSTANTIATE_TEST_SUITE_P's last argument.
std::string ProtocolName(Protocol protocol);
inline std::string ProtocolParamName(const ::testing::TestParamInfo<Protocol>& info) {
  return ProtocolName(info.param);
}
inline void PrintTo(Protocol protocol, std::ostream* out) { *out << ProtocolName(protocol); }

// A self-signed certificate shared by every test of the process: cert.pem and key.pem, for
// localhost and 127.0.0.1.
const TempDir& certDir();

// The certificate chain and key files ServeTLS is given; empty: certDir's.
struct TlsFiles {
  std::string cert, key;
};

// Server::Serve (kHttp1) or Server::ServeTLS (kHttps, kHttp2; ALPN picks HTTP/1.1 or HTTP/2) on
// 127.0.0.1, never on other interfaces.
class TestServer {
 public:
  // Over two event loops of its own, stopped by the destructor.
  TestServer(Protocol protocol, platform::http::HandlerPtr handler,
             platform::http::ServerOptions options = {}, TlsFiles tls = {});
  // Over loops that outlive it (EventLoops::Default()), so that no loop is destroyed while a
  // connection's frames on another still refer to it; the destructor waits for Serve to return.
  TestServer(Protocol protocol, platform::http::HandlerPtr handler,
             platform::http::ServerOptions options, platform::net::EventLoops& loops);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  Protocol protocol() const { return protocol_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", then path.
  std::string Url(const std::string& path) const;
  // opts, with HTTP/2 asked for when the protocol is kHttp2.
  HttpOptions Client(HttpOptions opts = {}) const;
  // HttpRequest to Url(path) with Client(opts).
  HttpReply Fetch(const std::string& path, HttpOptions opts = {}) const;
  // True once Serve or ServeTLS has returned, and what it returned.
  bool Served() const { return state_->served.load(std::memory_order_acquire); }
  boost::system::error_code ServeError() const {
    return Served() ? state_->error : boost::system::error_code();
  }

  struct State {
    std::atomic<bool> served{false};
    boost::system::error_code error;  // written before served is set
  };

 private:
  void start(TlsFiles tls);

  Protocol protocol_;
  std::unique_ptr<platform::net::EventLoops> own_loops_;
  platform::net::EventLoops& loops_;
  std::shared_ptr<platform::http::Server> server_;
  std::shared_ptr<platform::net::Listener> listener_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  int port_ = 0;
};

}  // namespace tarvex::test
