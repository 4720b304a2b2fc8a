// Upstream connections: plain and TLS streams with deadlines, dialing, the idle pool.
#include "platform/proxy/upstream_conn.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <charconv>
#include <optional>

#include "platform/base/deadline.h"

namespace tarvex::platform::proxy {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kUseEc = asio::as_tuple(asio::use_awaitable);

template <class Stream>
beast::tcp_stream& tcpOf(Stream& s) {
  return beast::get_lowest_layer(s);
}

void setDeadline(beast::tcp_stream& s, Duration timeout) {
  if (timeout.count() > 0) {
    s.expires_after(timeout);
  } else {
    s.expires_never();
  }
}

template <class Stream>
class StreamConn final : public UpstreamConn {
 public:
  template <class... Args>
  explicit StreamConn(Args&&... args) : stream(std::forward<Args>(args)...) {}

  asio::awaitable<boost::system::result<size_t>> ReadSome(asio::mutable_buffer buf,
                                                          Duration timeout) override {
    setDeadline(tcpOf(stream), timeout);
    auto [ec, n] = co_await stream.async_read_some(buf, kUseEc);
    if (ec && n == 0) co_return ec;
    co_return n;
  }

  asio::awaitable<error_code> Write(std::span<const asio::const_buffer> bufs,
                                    Duration timeout) override {
    setDeadline(tcpOf(stream), timeout);
    auto [ec, n] = co_await asio::async_write(stream, bufs, kUseEc);
    co_return ec;
  }

  void Close() override { tcpOf(stream).close(); }
  tcp::socket& Socket() override { return tcpOf(stream).socket(); }

  Stream stream;
};

using TlsConn = StreamConn<beast::ssl_stream<beast::tcp_stream>>;

// A plain connection on the bare socket. A write the socket takes whole goes out at once,
// with no trip through the loop and no timer; a read or write that has to wait is bounded by
// the loop's coarse deadline ticker instead of a timer armed and cancelled per operation.
// A timeout closes the connection, as a timed-out stream does.
class PlainConn final : public UpstreamConn, private base::Deadline {
 public:
  explicit PlainConn(tcp::socket socket)
      : base::Deadline(socket.get_executor()), socket_(std::move(socket)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  asio::awaitable<boost::system::result<size_t>> ReadSome(asio::mutable_buffer buf,
                                                          Duration timeout) override {
    if (timed_out_) co_return error_code(beast::error::timeout);
    bool armed = arm(timeout);
    auto [ec, n] = co_await socket_.async_read_some(buf, kUseEc);
    if (armed) Clear();
    if (n > 0) co_return n;
    if (timed_out_) co_return error_code(beast::error::timeout);
    if (ec) co_return ec;
    co_return n;
  }

  asio::awaitable<error_code> Write(std::span<const asio::const_buffer> bufs,
                                    Duration timeout) override {
    error_code ec;
    size_t n = TryWrite(bufs, ec);
    if (ec) co_return ec;
    beast::buffers_suffix<std::span<const asio::const_buffer>> rest(bufs);
    rest.consume(n);
    if (beast::buffer_bytes(rest) == 0) co_return error_code{};
    bool armed = arm(timeout);
    auto [wec, written] = co_await asio::async_write(socket_, rest, kUseEc);
    if (armed) Clear();
    if (timed_out_) co_return error_code(beast::error::timeout);
    co_return wec;
  }

  size_t TryWrite(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    if (timed_out_) {
      ec = beast::error::timeout;
      return 0;
    }
    // A lone buffer (a request head without body) goes by send, which costs the kernel less
    // than sendmsg.
    size_t n = bufs.size() == 1 ? socket_.write_some(bufs[0], ec) : socket_.write_some(bufs, ec);
    if (ec == asio::error::would_block) ec = {};
    return n;
  }

  size_t TryRead(asio::mutable_buffer buf, error_code& ec) override {
    if (timed_out_) {
      ec = beast::error::timeout;
      return 0;
    }
    return socket_.read_some(buf, ec);
  }

  void Close() override {
    error_code ignored;
    socket_.close(ignored);
  }
  tcp::socket& Socket() override { return socket_; }

 private:
  // A tunnel reads without a deadline while it writes with one: only the operation that set
  // the deadline clears it, so that a read never lifts the bound of a stalled write.
  bool arm(Duration timeout) {
    if (timeout.count() <= 0) return false;
    Arm(Clock::now() + timeout);
    return true;
  }
  void OnExpired() override {
    timed_out_ = true;
    Close();  // ends the operation that waits
  }

  tcp::socket socket_;
  bool timed_out_ = false;
};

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

void UpstreamConn::ReleaseLargeBuffers() {
  if (head.capacity() > kKeptBufferBytes) std::string().swap(head);
  // What is still unread stays; only the room around it goes.
  if (in.capacity() > kKeptBufferBytes) in.shrink_to_fit();
}

size_t UpstreamConn::BufferCapacity() const {
  return head.capacity() + in.capacity() +
         spare_header.Fields().capacity() * sizeof(http::Header::Field);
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
  if (!target.tls) {
    beast::tcp_stream stream(ex);
    auto ec = co_await connectTcp(stream, target, options.connect_timeout, error_text);
    if (ec) co_return ec;
    auto conn = std::make_unique<PlainConn>(stream.release_socket());
    conn->key = target.key;
    co_return UpstreamConnPtr(std::move(conn));
  }
  auto conn = std::make_unique<TlsConn>(ex, *options.tls);
  auto ec = co_await connectTcp(tcpOf(conn->stream), target, options.connect_timeout, error_text);
  if (ec) co_return ec;
  if (!prepareTls(conn->stream.native_handle(), target.host)) {
    *error_text = "TLS setup for " + target.host + " failed";
    co_return error_code(asio::error::invalid_argument);
  }
  tcpOf(conn->stream).expires_after(options.tls_handshake_timeout);
  auto [hec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::client, kUseEc);
  if (hec) {
    *error_text = "TLS handshake with " + hostPort(target) + ": " + hec.message();
    co_return hec;
  }
  conn->key = target.key;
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
  return ctx;
}

namespace {

// The loop's pool is remembered per thread, so that the request path finds it without the
// lock of the service registry. A pool only goes away with its io_context, and then the
// epoch moves on, so no thread trusts a remembered pointer any more.
std::atomic<uint64_t> g_pool_epoch{0};
struct PoolCache {
  asio::execution_context* ctx = nullptr;
  UpstreamPool* pool = nullptr;
  uint64_t epoch = 0;
};
thread_local PoolCache t_pool_cache;

}  // namespace

UpstreamPool::UpstreamPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

UpstreamPool::~UpstreamPool() { g_pool_epoch.fetch_add(1, std::memory_order_acq_rel); }

UpstreamPool& UpstreamPool::Of(const asio::any_io_executor& ex) {
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  uint64_t epoch = g_pool_epoch.load(std::memory_order_acquire);
  PoolCache& cache = t_pool_cache;
  if (cache.ctx == &ctx && cache.epoch == epoch) return *cache.pool;
  auto& pool = asio::use_service<UpstreamPool>(ctx);
  if (!pool.ex_) pool.ex_ = ex;
  cache = PoolCache{&ctx, &pool, epoch};
  return pool;
}

UpstreamConnPtr UpstreamPool::Take(const std::string& key, Duration idle_timeout, bool resendable) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  auto now = std::chrono::steady_clock::now();
  while (!list.empty()) {
    UpstreamConnPtr conn = std::move(list.back());
    list.pop_back();
    if (now - conn->idle_since >= idle_timeout || now >= conn->idle_deadline) continue;
    // An idle connection must have nothing to read: end of stream means the upstream closed
    // it, and bytes it sent unasked make the next reply ambiguous. Under load a connection
    // comes back within microseconds of a complete reply (bytes behind a reply keep it out of
    // the pool): a request that is sent again on a fresh connection when this one turns out
    // closed skips the look then. What it gives up: an upstream writing unasked within those
    // moments; past them, and for every other request, the look stays.
    bool look = !resendable || now - conn->idle_since >= kFreshIdle || conn->watched;
    char probe;
    ssize_t n =
        look ? ::recv(conn->Socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) : -1;
    if (!look || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      conn->pool_id = 0;
      if (conn->watched) {
        conn->watched = false;
        error_code ignored;
        conn->Socket().cancel(ignored);  // ends the watch; its handler then finds no entry
      }
      return conn;
    }
  }
  return nullptr;
}

// A connection is watched only once it has been idle a moment: under load it is taken again
// within microseconds, and Take's own check covers that time. Arming a watch costs a system
// call; this way a busy connection costs none.
constexpr auto kWatchDelay = std::chrono::milliseconds(20);

void UpstreamPool::armWatches() {
  if (!ex_) {  // no loop to wait on: watch at once
    watchIdle();
    return;
  }
  if (watches_due_) return;
  if (!watch_timer_) watch_timer_ = std::make_unique<asio::steady_timer>(ex_);
  watches_due_ = true;
  watch_timer_->expires_after(kWatchDelay);
  watch_timer_->async_wait([this](error_code ec) {
    if (ec) return;
    watches_due_ = false;
    watchIdle();
  });
}

void UpstreamPool::watchIdle() {
  for (auto& [key, list] : idle_) {
    for (auto& c : list) {
      if (!c->watched) watch(*c);
    }
  }
}

// An idle connection has nothing to read: when it turns readable, the upstream has closed it
// (or broken the protocol), and it goes instead of waiting for the sweep. A peek rather than
// a wait: bytes already there complete it at once, and it needs no epoll re-registration.
void UpstreamPool::watch(UpstreamConn& conn) {
  conn.watched = true;
  conn.Socket().async_receive(asio::buffer(&conn.watch_byte, 1), tcp::socket::message_peek,
                              [this, id = conn.pool_id](error_code ec, size_t) {
                                // Aborted: taken for a request, or closed.
                                if (ec != asio::error::operation_aborted) dropIdle(id);
                              });
}

void UpstreamPool::dropIdle(uint64_t id) {
  for (auto& [key, list] : idle_) {
    auto it = std::find_if(list.begin(), list.end(),
                           [id](const UpstreamConnPtr& c) { return c->pool_id == id; });
    if (it != list.end()) {
      list.erase(it);
      return;
    }
  }
}

void UpstreamPool::Put(UpstreamConnPtr conn, size_t max_idle, Duration idle_timeout) {
  if (max_idle == 0) return;
  conn->ReleaseLargeBuffers();
  conn->idle_since = std::chrono::steady_clock::now();
  conn->idle_deadline = conn->idle_since + idle_timeout;
  auto deadline = conn->idle_deadline;
  auto& list = idle_[conn->key];
  if (list.size() >= max_idle) list.erase(list.begin());
  conn->pool_id = ++next_id_;
  conn->watched = false;
  list.push_back(std::move(conn));
  armWatches();
  armSweep(deadline);
}

size_t UpstreamPool::IdleCount() const {
  size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

size_t UpstreamPool::IdleBufferBytes() const {
  size_t n = 0;
  for (const auto& [key, list] : idle_) {
    for (const auto& c : list) n += c->BufferCapacity();
  }
  return n;
}

// The sweep runs a little after the earliest idle deadline, so that no connection outlives
// its limit by more than that slack; the slack lets connections pooled close together share
// one sweep instead of one each.
void UpstreamPool::armSweep(std::chrono::steady_clock::time_point deadline) {
  if (!ex_) return;
  auto since = deadline - std::chrono::steady_clock::now();
  Duration slack = std::min<Duration>(std::chrono::seconds(1), std::max<Duration>(since, {}) / 8);
  auto at = deadline + slack;
  if (sweep_armed_ && sweep_at_ <= at) return;
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ex_);
  sweep_armed_ = true;
  sweep_at_ = at;
  // Moving the expiry aborts a wait armed for later; only the newest wait sweeps.
  timer_->expires_at(at);
  timer_->async_wait([this](error_code ec) {
    if (ec) return;
    sweep_armed_ = false;
    sweep();
  });
}

// Closes the connections that have been idle too long, so that a quiet loop does not keep
// upstream sockets open for ever.
void UpstreamPool::sweep() {
  auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const UpstreamConnPtr& c) { return now >= c->idle_deadline; });
    for (const auto& c : list) {
      if (!next || c->idle_deadline < *next) next = c->idle_deadline;
    }
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  if (next) armSweep(*next);
}

void UpstreamPool::shutdown() {
  idle_.clear();
  timer_.reset();
  watch_timer_.reset();
}

}  // namespace tarvex::platform::proxy
