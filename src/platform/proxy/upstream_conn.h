// Upstream connections of the reverse proxy: plain or TLS streams with per-operation timeouts,
// dialing with connect and handshake deadlines, and the per-event-loop pool of idle ones.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

class UpstreamConn {
 public:
  virtual ~UpstreamConn() = default;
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

  // Read-ahead of the reply parser and the request head being written; kept with the
  // connection so that a pooled connection reuses them.
  boost::beast::flat_buffer in{(1 << 20) + (64 << 10)};  // a head of 1 MiB and one read
  std::string head;
  http::Header spare_header;  // empty; its storage holds the next reply's fields
  std::string key;
  std::chrono::steady_clock::time_point idle_since;
  std::chrono::steady_clock::time_point idle_deadline;  // while idle: when it is closed
  uint64_t pool_id = 0;                                 // while idle in a pool: its entry there
  char watch_byte = 0;         // where the pool's watch peeks while the connection is idle
  base::ReadAhead read_ahead;  // whether to look for a reply before waiting for it
  bool watched = false;        // the pool's watch is armed on it

  // Gives back the memory of buffers a large head grew beyond what a typical exchange needs,
  // so that an idle connection holds little (a cleared string keeps its capacity).
  void ReleaseLargeBuffers();
  // The bytes the buffers hold allocated.
  size_t BufferCapacity() const;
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

// Idle keep-alive connections of one event loop, by upstream. A service of the loop's
// io_context: touched only on that loop's thread, so it takes no lock, and its connections
// close when the loop shuts down.
class UpstreamPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit UpstreamPool(asio::execution_context& ctx);
  ~UpstreamPool() override;

  // The pool of the loop that runs the calling coroutine.
  static UpstreamPool& Of(const asio::any_io_executor& ex);

  // A live idle connection to key, or nullptr. Connections idle longer than idle_timeout or
  // closed (or written to) by the upstream meanwhile are dropped; one the upstream closes
  // while it waits leaves the pool within moments. resendable: the request can go again, as
  // it is, on a fresh connection if this one turns out closed; then a connection given back
  // moments ago (kFreshIdle) is taken without the system call that looks at it.
  UpstreamConnPtr Take(const std::string& key, Duration idle_timeout, bool resendable = false);
  // A connection idle for less than this has just delivered a complete reply with nothing
  // behind it: an upstream closing it or writing to it unasked in that moment is rare.
  static constexpr auto kFreshIdle = std::chrono::milliseconds(2);
  // Keeps conn for reuse; the oldest idle one to its upstream is closed beyond max_idle.
  void Put(UpstreamConnPtr conn, size_t max_idle, Duration idle_timeout);

  size_t IdleCount() const;
  // The buffer memory the idle connections hold.
  size_t IdleBufferBytes() const;

 private:
  void shutdown() override;
  void watch(UpstreamConn& conn);
  void armWatches();
  void watchIdle();
  void dropIdle(uint64_t id);
  void armSweep(std::chrono::steady_clock::time_point deadline);
  void sweep();

  std::map<std::string, std::vector<UpstreamConnPtr>, std::less<>> idle_;
  asio::any_io_executor ex_;
  std::unique_ptr<asio::steady_timer> timer_;
  std::unique_ptr<asio::steady_timer> watch_timer_;
  bool watches_due_ = false;  // watch_timer_ is waiting to arm the watches of new idle ones
  bool sweep_armed_ = false;
  std::chrono::steady_clock::time_point sweep_at_;  // while armed
  uint64_t next_id_ = 0;
};

}  // namespace tarvex::platform::proxy
