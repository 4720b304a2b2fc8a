// Support for the proxy end-to-end tests: upstreams made by the test (scripted, coroutine
// and https), the plain HTTP/1 front over the real server, and raw-socket client helpers.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h2_test_support.h"
#include "handler/proxy.h"
#include "platform/proxy/reverse_proxy.h"
#include "unit/proxy/fake_writer.h"

namespace tarvex::test::proxye2e {

using proxytest::okReply;
using proxytest::Reply;
using proxytest::Script;
using proxytest::ScriptedUpstream;
using tcp = asio::ip::tcp;

// A scripted upstream running on a thread of its own.
class Upstream {
 public:
  explicit Upstream(Script script)
      : up_(ctx_, std::move(script)), thread_([this] { ctx_.run(); }) {}
  ~Upstream() {
    ctx_.stop();
    thread_.join();
  }
  ScriptedUpstream* operator->() { return &up_; }
  ScriptedUpstream* get() { return &up_; }
  std::string url() const { return up_.url(); }

 private:
  asio::io_context ctx_;
  ScriptedUpstream up_;
  std::thread thread_;
};

// An upstream whose connections are served by a coroutine of the test.
class CoUpstream {
 public:
  using Serve = std::function<asio::awaitable<void>(tcp::socket)>;
  explicit CoUpstream(Serve serve)
      : acceptor_(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        serve_(std::move(serve)) {
    asio::co_spawn(ctx_, accept(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~CoUpstream() {
    ctx_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ctx_, serve_(std::move(s)), asio::detached);
    }
  }
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  Serve serve_;
  std::thread thread_;
};

inline model::HttpPath proxyPath(std::vector<std::string> upstreams,
                                 std::string directives = "HostSchemas $target") {
  model::HttpPath p{
      .Path = "/app/",
      .Upstreams = std::move(upstreams),
      .Directives = std::move(directives),
  };
  return p;
}

inline std::shared_ptr<handler::ProxyHandler> handlerFor(const model::HttpPath& p) {
  auto h = handler::NewProxyHandler(p);
  EXPECT_TRUE(h);
  return h ? *h : nullptr;
}

// Each upstream answers with its name, then the request exactly as it read it.
inline Script echo(std::string name) {
  return [name](const std::string& req, int, int) { return Reply{okReply(name + "\n" + req)}; };
}

inline std::string upstreamName(const HttpReply& r) { return r.body.substr(0, r.body.find('\n')); }
inline std::string seenRequest(const HttpReply& r) { return r.body.substr(r.body.find('\n') + 1); }

// Bytes a raw client reads and how much of the proxy's memory a download costs.
inline long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

inline int rawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads until the head's end; the bytes after it stay in rest.
inline std::string readHead(int fd, std::string& rest) {
  std::string buf;
  char tmp[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return "";
    buf.append(tmp, n);
  }
  rest = buf.substr(end + 4);
  return buf.substr(0, end + 4);
}

// An https upstream with the test's self-signed certificate (SAN localhost and 127.0.0.1),
// on a loopback address of the test's choice. It keeps each connection open for up to
// requests_per_conn requests (each answered with reply_body), then ends it with close_notify.
class TlsUpstream {
 public:
  struct Options {
    const char* address = "127.0.0.1";
    std::string reply_body = "secure";
    int requests_per_conn = 1000;
  };
  TlsUpstream() : TlsUpstream(Options{}) {}
  explicit TlsUpstream(Options options)
      : options_(std::move(options)),
        tls_(asio::ssl::context::tls_server),
        acceptor_(ctx_, tcp::endpoint(asio::ip::make_address(options_.address), 0)) {
    const std::string dir = certDir().path();
    tls_.use_certificate_chain_file(dir + "/cert.pem");
    tls_.use_private_key_file(dir + "/key.pem", asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(tls_.native_handle(), &TlsUpstream::selectAlpn, this);
    asio::co_spawn(ctx_, accept(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~TlsUpstream() {
    ctx_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string sni() {
    std::lock_guard lock(mu_);
    return sni_;
  }
  // The protocols the client offered by ALPN, in wire form.
  std::string alpn() {
    std::lock_guard lock(mu_);
    return alpn_;
  }
  int accepted() const { return accepted_.load(); }
  // Each request's body as it arrived, in order.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<TlsUpstream*>(arg);
    {
      std::lock_guard lock(self->mu_);
      self->alpn_.assign(reinterpret_cast<const char*>(in), inlen);
    }
    if (inlen < 1 || in[0] + 1u > inlen) return SSL_TLSEXT_ERR_NOACK;
    *out = in + 1;
    *outlen = in[0];
    return SSL_TLSEXT_ERR_OK;
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      asio::co_spawn(ctx_, serve(std::move(s)), asio::detached);
    }
  }
  // Reads one request with its Content-Length body (the only framing the tests send); false
  // when the client closed or broke off.
  asio::awaitable<bool> readRequest(asio::ssl::stream<tcp::socket>& tls, std::string& buf) {
    char tmp[16384];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] =
          co_await tls.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      buf.append(tmp, n);
    }
    std::string head = buf.substr(0, end + 4);
    size_t length = 0;
    if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (buf.size() < end + 4 + length) {
      auto [ec, n] =
          co_await tls.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      buf.append(tmp, n);
    }
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(buf.substr(end + 4, length));
    }
    buf.erase(0, end + 4 + length);
    co_return true;
  }
  asio::awaitable<void> serve(tcp::socket s) {
    asio::ssl::stream<tcp::socket> tls(std::move(s), tls_);
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mu_);
      sni_ = name ? name : "";
    }
    std::string buf;
    const std::string reply = okReply(options_.reply_body);
    for (int served = 0; served < options_.requests_per_conn; ++served) {
      bool more = co_await readRequest(tls, buf);
      if (!more) co_return;
      auto [wec, n] =
          co_await asio::async_write(tls, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }

  const Options options_;
  asio::io_context ctx_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::string sni_;
  std::string alpn_;
  std::vector<std::string> bodies_;
};

}  // namespace tarvex::test::proxye2e
