// Upstream connections of the reverse proxy: plain or TLS streams with per-operation timeouts,
// and dialing with connect and handshake deadlines (the idle ones wait in upstream_pool.h).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/base/read_ahead.h"
#include "platform/http/header.h"

namespace tarvex::platform::proxy {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// Where a request goes: scheme "http" or "https", host name or address, port.
struct UpstreamTarget {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  std::string key;  // "scheme://host:port", the pool key
};

// Parses the outgoing URL's scheme and host[:port]; the error text says what is wrong.
boost::system::result<UpstreamTarget> ParseTarget(const std::string& scheme,
                                                  const std::string& host_port,
                                                  std::string* error_text);

class UpstreamPool;
class Exchange;

// One connection to an upstream. The exchange keeps its read-ahead, the request head and a
// spare header with it, the pool its idle bookkeeping; both reach them as friends, nobody else.
class UpstreamConn {
 public:
  explicit UpstreamConn(std::string key) : key_(std::move(key)) {}
  virtual ~UpstreamConn() = default;
  UpstreamConn(const UpstreamConn&) = delete;
  UpstreamConn& operator=(const UpstreamConn&) = delete;

  // A zero timeout means none.
  virtual asio::awaitable<boost::system::result<size_t>> ReadSome(asio::mutable_buffer buf,
                                                                  Duration timeout) = 0;
  virtual asio::awaitable<boost::system::error_code> Write(std::span<const asio::const_buffer> bufs,
                                                           Duration timeout) = 0;
  // Writes what the socket takes at once, without waiting: the bytes written (0 for a stream
  // that cannot, such as TLS). A failure other than a full socket is in ec.
  virtual size_t TryWrite(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
    ec = {};
    return 0;
  }
  // Reads what the socket holds, without waiting: would_block in ec when it holds nothing
  // yet (always, for a stream that cannot look, such as TLS), eof at its end.
  virtual size_t TryRead(asio::mutable_buffer buf, boost::system::error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
  virtual void Close() = 0;
  virtual asio::ip::tcp::socket& Socket() = 0;
  // Whether the transport, after a complete reply, can carry another request: a TLS
  // connection cannot when it holds bytes no read has returned yet (they would be taken for
  // the next reply) or when the upstream's close_notify came with the reply.
  virtual bool Reusable() { return true; }

  // "scheme://host:port": the pool this connection goes back to.
  const std::string& key() const { return key_; }
  // The bytes the buffers hold allocated.
  size_t BufferCapacity() const;

 protected:
  // What the transport itself holds allocated (a TLS connection's record buffers).
  virtual size_t transportBufferBytes() const { return 0; }

 private:
  friend class UpstreamPool;
  friend class Exchange;

  // Gives back the memory of buffers a large head grew beyond what a typical exchange needs,
  // so that an idle connection holds little (a cleared string keeps its capacity).
  void releaseLargeBuffers();

  const std::string key_;
  // The exchange's: read-ahead of the reply parser and the request head being written; kept
  // with the connection so that a pooled connection reuses them.
  boost::beast::flat_buffer in_{(1 << 20) + (64 << 10)};  // a head of 1 MiB and one read
  std::string head_;
  http::Header spare_header_;   // empty; its storage holds the next reply's fields
  base::ReadAhead read_ahead_;  // whether to look for a reply before waiting for it

  // The pool's, while the connection is idle there.
  std::chrono::steady_clock::time_point idle_since_;
  std::chrono::steady_clock::time_point idle_deadline_;  // when it is closed
  uint64_t pool_id_ = 0;                                 // its entry there
  char watch_byte_ = 0;                                  // where the pool's watch peeks
  bool watched_ = false;                                 // the pool's watch is armed on it
};
using UpstreamConnPtr = std::unique_ptr<UpstreamConn>;

struct DialOptions {
  Duration connect_timeout;
  Duration tls_handshake_timeout;
  asio::ssl::context* tls = nullptr;  // required for a TLS target
};

// Connects (and for https verifies the certificate, with SNI and ALPN http/1.1).
asio::awaitable<boost::system::result<UpstreamConnPtr>> Dial(const UpstreamTarget& target,
                                                             const DialOptions& options,
                                                             std::string* error_text);

// The client TLS context with the system's trusted certificates (and extra_ca_file when
// given): peer verification on, TLS 1.2 or newer.
boost::system::result<std::shared_ptr<asio::ssl::context>> NewClientTlsContext(
    const std::string& extra_ca_file);

}  // namespace tarvex::platform::proxy
