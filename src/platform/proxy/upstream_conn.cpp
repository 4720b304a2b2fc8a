// Upstream connections: plain and TLS streams with deadlines, dialing and client TLS.
#include "platform/proxy/upstream_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>

#include "platform/base/io_deadline.h"
#include "platform/net/tls_stream.h"

namespace tarvex::platform::proxy {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kUseEc = asio::as_tuple(asio::use_awaitable);

// What both kinds of connection share: operations that have to wait are bounded by the loop's
// coarse deadline ticker instead of a timer armed and cancelled per operation, and a timeout
// closes the connection (which ends the operation that waits).
class TimedConn : public UpstreamConn, protected base::IoDeadline {
 protected:
  TimedConn(std::string key, const asio::any_io_executor& loop)
      : UpstreamConn(std::move(key)), base::IoDeadline(loop) {}

  // A read and a write may wait at once (a streamed upload beside the wait for the reply, a
  // tunnel's two directions), each bounded by the timeout it was given; bytes one moves
  // restart the other's bound (an upload the upstream takes slowly keeps the wait for its reply
  // alive). A timeout of zero or less leaves the operation unbounded (a tunnel's read): it is
  // not armed, and the bytes it moves lift no bound.
  bool arm(Op op, Duration timeout) {
    if (timeout.count() <= 0) return false;
    op_timeout_[op] = timeout;
    ArmOpIn(op, timeout);
    return true;
  }
  void disarm(Op op, bool armed) {
    if (armed) EndOp(op, false);
  }
  void progressed(Op op, Duration timeout) {
    if (timeout.count() > 0) Progressed(op);
  }
  bool timedOut() const { return timed_out_; }
  static error_code timeoutError() { return beast::error::timeout; }

 public:
  void Close() override {
    error_code ignored;
    Socket().close(ignored);
  }

 private:
  Clock::duration ProgressBound(Op op) const override { return op_timeout_[op]; }
  void OnTimedOut() override {
    timed_out_ = true;
    Close();
  }

  std::array<Duration, 2> op_timeout_{};  // the bound each one was armed with
  bool timed_out_ = false;
};

// A plain connection on the bare socket. A write the socket takes whole goes out at once,
// with no trip through the loop and no timer.
class PlainConn final : public TimedConn {
 public:
  PlainConn(std::string key, tcp::socket socket)
      : TimedConn(std::move(key), socket.get_executor()), socket_(std::move(socket)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  asio::awaitable<boost::system::result<size_t>> ReadSome(asio::mutable_buffer buf,
                                                          Duration timeout) override {
    if (timedOut()) co_return timeoutError();
    bool armed = arm(kRead, timeout);
    auto [ec, n] = co_await socket_.async_read_some(buf, kUseEc);
    disarm(kRead, armed);
    if (n > 0) {
      progressed(kRead, timeout);
      co_return n;
    }
    if (timedOut()) co_return timeoutError();
    if (ec) co_return ec;
    co_return n;
  }

  asio::awaitable<error_code> Write(std::span<const asio::const_buffer> bufs,
                                    Duration timeout) override {
    error_code ec;
    size_t n = TryWrite(bufs, ec);
    if (ec) co_return ec;
    if (n > 0) progressed(kWrite, timeout);
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(bufs);
    rest.consume(n);
    if (beast::buffer_bytes(rest) == 0) co_return error_code{};
    bool armed = arm(kWrite, timeout);
    auto [wec, written] = co_await asio::async_write(socket_, rest, kUseEc);
    disarm(kWrite, armed);
    if (timedOut()) co_return timeoutError();
    if (!wec) progressed(kWrite, timeout);
    co_return wec;
  }

  size_t TryWrite(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    if (timedOut()) {
      ec = timeoutError();
      return 0;
    }
    // A lone buffer (a request head without body) goes by send, which costs the kernel less
    // than sendmsg.
    size_t n = bufs.size() == 1 ? socket_.write_some(bufs[0], ec) : socket_.write_some(bufs, ec);
    if (ec == asio::error::would_block) ec = {};
    return n;
  }

  size_t TryRead(asio::mutable_buffer buf, error_code& ec) override {
    if (timedOut()) {
      ec = timeoutError();
      return 0;
    }
    return socket_.read_some(buf, ec);
  }

  tcp::socket& Socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

// A TLS connection on our own transport: a request head and a small body go out as one record
// in one send, a read decrypts all the socket holds, and between operations (so all the while
// it waits in the pool) the connection holds no buffer of ours; OpenSSL's are released too
// (SSL_MODE_RELEASE_BUFFERS on the client context).
class TlsConn final : public TimedConn {
 public:
  TlsConn(std::string key, tcp::socket socket, SSL_CTX* ctx)
      : TimedConn(std::move(key), socket.get_executor()),
        stream_(std::move(socket), ctx, net::TlsStream::Role::kClient) {}

  SSL* native_handle() { return stream_.native_handle(); }

  asio::awaitable<error_code> Handshake(Duration timeout) {
    bool armed = arm(kRead, timeout);
    error_code ec = co_await stream_.Handshake();
    disarm(kRead, armed);
    if (timedOut()) co_return timeoutError();
    co_return ec;
  }

  asio::awaitable<boost::system::result<size_t>> ReadSome(asio::mutable_buffer buf,
                                                          Duration timeout) override {
    if (timedOut()) co_return timeoutError();
    bool armed = arm(kRead, timeout);
    auto got = co_await stream_.ReadSome(buf);
    disarm(kRead, armed);
    if (got && *got > 0) {
      progressed(kRead, timeout);
      co_return got;
    }
    if (timedOut()) co_return timeoutError();
    co_return got;
  }

  asio::awaitable<error_code> Write(std::span<const asio::const_buffer> bufs,
                                    Duration timeout) override {
    if (timedOut()) co_return timeoutError();
    bool armed = arm(kWrite, timeout);
    error_code ec = co_await stream_.Write(bufs);
    disarm(kWrite, armed);
    if (timedOut()) co_return timeoutError();
    if (!ec) progressed(kWrite, timeout);
    co_return ec;
  }

  bool Reusable() override {
    SSL* ssl = native_handle();
    return !stream_.HoldsBuffers() && SSL_pending(ssl) == 0 && SSL_get_shutdown(ssl) == 0;
  }

  tcp::socket& Socket() override { return stream_.lowest_layer(); }

 protected:
  size_t transportBufferBytes() const override {
    return stream_.HoldsBuffers() ? net::TlsStream::kInBytes + net::TlsStream::kOutBytes : 0;
  }

 private:
  net::TlsStream stream_;
};

// Why the certificate was refused, for the log line of a failed handshake.
std::string verifyFailure(SSL* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return "";
  return std::string(" (") + X509_verify_cert_error_string(result) + ")";
}

std::string hostPort(const UpstreamTarget& t) {
  bool v6 = t.host.find(':') != std::string::npos;
  return (v6 ? "[" + t.host + "]" : t.host) + ":" + std::to_string(t.port);
}

asio::awaitable<error_code> connectTcp(beast::tcp_stream& s, const UpstreamTarget& target,
                                       Duration timeout, std::string* error_text) {
  error_code ec;
  auto addr = asio::ip::make_address(target.host, ec);
  s.expires_after(timeout);
  if (!ec) {
    auto [cec] = co_await s.async_connect(tcp::endpoint(addr, target.port), kUseEc);
    ec = cec;
  } else {
    tcp::resolver resolver(s.get_executor());
    auto [rec, results] =
        co_await resolver.async_resolve(target.host, std::to_string(target.port), kUseEc);
    if (rec) {
      *error_text = "resolve " + target.host + ": " + rec.message();
      co_return rec;
    }
    auto [cec, ep] = co_await s.async_connect(results, kUseEc);
    ec = cec;
  }
  if (ec) {
    *error_text = "connect " + hostPort(target) + ": " + ec.message();
    co_return ec;
  }
  s.socket().set_option(tcp::no_delay(true), ec);
  co_return error_code{};
}

// SNI for names (RFC 6066 3: not for addresses) and the name or address to verify.
bool prepareTls(SSL* ssl, const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) {
    if (!SSL_set_tlsext_host_name(ssl, host.c_str())) return false;
    if (!SSL_set1_host(ssl, host.c_str())) return false;
  } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())) {
    return false;
  }
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  return SSL_set_alpn_protos(ssl, kAlpn, sizeof(kAlpn)) == 0;
}

}  // namespace

// A typical head and read fit in this; a pooled connection keeps no more than that.
constexpr size_t kKeptBufferBytes = 64 << 10;

void UpstreamConn::releaseLargeBuffers() {
  if (head_.capacity() > kKeptBufferBytes) std::string().swap(head_);
  // What is still unread stays; only the room around it goes.
  if (in_.capacity() > kKeptBufferBytes) in_.shrink_to_fit();
}

size_t UpstreamConn::BufferCapacity() const {
  return head_.capacity() + in_.capacity() +
         spare_header_.FieldCapacity() * sizeof(http::Header::Field) + transportBufferBytes();
}

boost::system::result<UpstreamTarget> ParseTarget(const std::string& scheme,
                                                  const std::string& host_port,
                                                  std::string* error_text) {
  UpstreamTarget t;
  std::string lower = scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower != "http" && lower != "https") {
    *error_text = "unsupported protocol scheme \"" + scheme + "\"";
    return error_code(asio::error::operation_not_supported);
  }
  t.tls = lower == "https";
  if (host_port.empty()) {
    *error_text = "no Host in request URL";
    return error_code(asio::error::invalid_argument);
  }
  std::string_view port_text;
  if (host_port.front() == '[') {
    size_t close = host_port.find(']');
    if (close == std::string::npos) {
      *error_text = "invalid host \"" + host_port + "\"";
      return error_code(asio::error::invalid_argument);
    }
    t.host = host_port.substr(1, close - 1);
    if (close + 1 < host_port.size()) {
      if (host_port[close + 1] != ':') {
        *error_text = "invalid host \"" + host_port + "\"";
        return error_code(asio::error::invalid_argument);
      }
      port_text = std::string_view(host_port).substr(close + 2);
    }
  } else {
    size_t colon = host_port.rfind(':');
    t.host = host_port.substr(0, colon);
    if (colon != std::string::npos) port_text = std::string_view(host_port).substr(colon + 1);
  }
  t.port = t.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port_text.begin(), port_text.end(), v);
    if (ec != std::errc() || p != port_text.end() || v == 0 || v > 65535) {
      *error_text = "invalid port in \"" + host_port + "\"";
      return error_code(asio::error::invalid_argument);
    }
    t.port = static_cast<uint16_t>(v);
  }
  if (t.host.empty()) {
    *error_text = "no Host in request URL";
    return error_code(asio::error::invalid_argument);
  }
  t.key = (t.tls ? "https://" : "http://") + hostPort(t);
  return t;
}

asio::awaitable<boost::system::result<UpstreamConnPtr>> Dial(const UpstreamTarget& target,
                                                             const DialOptions& options,
                                                             std::string* error_text) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  auto ec = co_await connectTcp(stream, target, options.connect_timeout, error_text);
  if (ec) co_return ec;
  if (!target.tls) {
    co_return UpstreamConnPtr(std::make_unique<PlainConn>(target.key, stream.release_socket()));
  }
  auto conn =
      std::make_unique<TlsConn>(target.key, stream.release_socket(), options.tls->native_handle());
  if (!conn->native_handle() || !prepareTls(conn->native_handle(), target.host)) {
    *error_text = "TLS setup for " + target.host + " failed";
    co_return error_code(asio::error::invalid_argument);
  }
  error_code hec = co_await conn->Handshake(options.tls_handshake_timeout);
  if (hec) {
    *error_text = "TLS handshake with " + hostPort(target) + ": " + hec.message() +
                  verifyFailure(conn->native_handle());
    co_return hec;
  }
  co_return UpstreamConnPtr(std::move(conn));
}

boost::system::result<std::shared_ptr<asio::ssl::context>> NewClientTlsContext(
    const std::string& extra_ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return ec;
  if (!extra_ca_file.empty()) {
    ctx->load_verify_file(extra_ca_file, ec);
    if (ec) return ec;
  }
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return ec;
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // A pooled connection waits with no record buffer of OpenSSL's either.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

}  // namespace tarvex::platform::proxy
