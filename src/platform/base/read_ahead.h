// When to read ahead without waiting. A peer's next bytes (a client's next request on a busy
// keep-alive connection, an upstream's reply) usually follow soon, and reading them at once
// saves a trip through the event loop, but a read that finds nothing costs a system call of
// its own. One policy for every connection that faces that choice.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace asio = boost::asio;

namespace tarvex::platform::base {

// Kept per connection. Not thread-safe: a connection is used on one loop thread.
class ReadAhead {
 public:
  // After a look found nothing, this many reads wait at once without looking first: that peer
  // is slower than the loop, and every empty look is a wasted system call.
  static constexpr uint8_t kSkipLooks = 16;

  // Whether the next read should look without waiting first. A read that waits at once still
  // takes bytes that are there already; what it saves is the look's own system call.
  bool Look() {
    if (skip_looks_ == 0) return true;
    --skip_looks_;
    return false;
  }
  // A look found nothing waiting.
  void FoundNothing() { skip_looks_ = kSkipLooks; }

  // Called as this connection begins a request: notes whether others began on this thread's
  // loop since this connection's previous one (BusyLoop).
  void Begin() {
    uint16_t begun = ++startedOnThisThread();
    busy_loop_ = static_cast<uint16_t>(begun - started_) != 1;
    started_ = begun;
  }
  // Other connections' requests began between this one's last two. On such a busy loop,
  // letting the loop serve its other ready connections first (YieldToLoop) gives this peer the
  // time to send; on a quiet loop a yield would only add a poll of its own.
  bool BusyLoop() const { return busy_loop_; }

 private:
  // Requests begun on this thread's loop, wrapping (16 bits tell "just one" from "more" as
  // well as any wider count, and keep an idle connection smaller).
  static uint16_t& startedOnThisThread() {
    thread_local uint16_t started = 0;
    return started;
  }

  uint16_t started_ = 0;  // the thread's count when this connection's last request began
  uint8_t skip_looks_ = 0;
  bool busy_loop_ = false;
};

// asio::post on ex, through the loop's own executor type when ex is a type-erased loop
// executor: the type-erased post costs several indirect calls more each time.
template <class Token>
auto PostOnLoop(const asio::any_io_executor& ex, Token&& token) {
  if (const auto* loop = ex.target<asio::io_context::executor_type>()) {
    return asio::post(*loop, std::forward<Token>(token));
  }
  return asio::post(ex, std::forward<Token>(token));
}

// Resumes after the handlers that are ready on ex's loop now.
template <class Executor>
asio::awaitable<void> YieldToLoop(const Executor& ex) {
  if constexpr (std::is_same_v<Executor, asio::any_io_executor>) {
    return PostOnLoop(ex, asio::use_awaitable);
  } else {
    return asio::post(ex, asio::use_awaitable);
  }
}

}  // namespace tarvex::platform::base
