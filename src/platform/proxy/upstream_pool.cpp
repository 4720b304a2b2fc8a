// The idle pool of upstream connections: LIFO per upstream, a readiness watch on each one idle
// for a moment, and a sweep at the earliest idle deadline.
#include "platform/proxy/upstream_pool.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <optional>

#include "platform/base/frame_pool.h"

namespace tarvex::platform::proxy {

using boost::system::error_code;
using tcp = asio::ip::tcp;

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
    if (now - conn->idle_since_ >= idle_timeout || now >= conn->idle_deadline_) continue;
    // An idle connection must have nothing to read: end of stream means the upstream closed
    // it, and bytes it sent unasked make the next reply ambiguous. A request that is sent
    // again on a fresh connection when this one turns out closed does without the look while
    // the loop's poll already watches for both: the pool's watch is armed on the connection
    // (and has seen nothing), or the connection came back so lately that the watch is not due
    // yet (bytes behind a reply keep it out of the pool). What it gives up: bytes the upstream
    // wrote unasked since the loop last polled. Every other request, and a connection whose
    // watch is late, still gets the look.
    bool look = !resendable || (!conn->watched_ && now - conn->idle_since_ >= kWatchDelay);
    char probe;
    ssize_t n =
        look ? ::recv(conn->Socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) : -1;
    if (!look || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      conn->pool_id_ = 0;
      if (conn->watched_) {
        conn->watched_ = false;
        error_code ignored;
        conn->Socket().cancel(ignored);  // ends the watch; its handler then finds no entry
      }
      return conn;
    }
  }
  return nullptr;
}

// A connection is watched only once it has been idle a moment (kWatchDelay): under load it is
// taken again within microseconds, and Take's own check covers that time. Arming a watch costs a
// system call; this way a busy connection costs none.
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
      if (!c->watched_) watch(*c);
    }
  }
}

// An idle connection has nothing to read: when it turns readable, the upstream has closed it
// (or broken the protocol), and it goes instead of waiting for the sweep. A peek rather than
// a wait: bytes already there complete it at once, and it needs no epoll re-registration.
void UpstreamPool::watch(UpstreamConn& conn) {
  conn.watched_ = true;
  // As many watches are armed as connections idle, often more than asio's own recycling
  // keeps: their operations come from the frame pool.
  auto seen = [this, id = conn.pool_id_](error_code ec, size_t) {
    // Aborted: taken for a request, or closed.
    if (ec != asio::error::operation_aborted) dropIdle(id);
  };
  conn.Socket().async_receive(asio::buffer(&conn.watch_byte_, 1), tcp::socket::message_peek,
                              asio::bind_allocator(base::FrameAllocator<void>(), seen));
}

void UpstreamPool::dropIdle(uint64_t id) {
  for (auto& [key, list] : idle_) {
    auto it = std::find_if(list.begin(), list.end(),
                           [id](const UpstreamConnPtr& c) { return c->pool_id_ == id; });
    if (it != list.end()) {
      list.erase(it);
      return;
    }
  }
}

void UpstreamPool::Put(UpstreamConnPtr conn, size_t max_idle, Duration idle_timeout) {
  if (max_idle == 0) return;
  conn->releaseLargeBuffers();
  conn->idle_since_ = std::chrono::steady_clock::now();
  conn->idle_deadline_ = conn->idle_since_ + idle_timeout;
  auto deadline = conn->idle_deadline_;
  auto& list = idle_[conn->key_];
  if (list.size() >= max_idle) list.erase(list.begin());
  conn->pool_id_ = ++next_id_;
  conn->watched_ = false;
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
    std::erase_if(list, [&](const UpstreamConnPtr& c) { return now >= c->idle_deadline_; });
    for (const auto& c : list) {
      if (!next || c->idle_deadline_ < *next) next = c->idle_deadline_;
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
