// The per-event-loop pool of idle keep-alive upstream connections: taken LIFO (the warmest
// socket first), watched while idle so that one the upstream closes leaves at once, swept at
// its idle deadline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/proxy/upstream_conn.h"

namespace tarvex::platform::proxy {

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
  // it is, on a fresh connection if this one turns out closed; then a connection that the
  // loop's poll watches already, or that came back less than kWatchDelay ago, is taken
  // without the system call that looks at it.
  UpstreamConnPtr Take(const std::string& key, Duration idle_timeout, bool resendable = false);
  // A connection is watched once it has been idle this long: under load it is taken again
  // within microseconds, and arming a watch costs a system call. Until then it has just
  // delivered a complete reply with nothing behind it, and an upstream writing to it unasked
  // in that moment is rare.
  static constexpr auto kWatchDelay = std::chrono::milliseconds(20);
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
