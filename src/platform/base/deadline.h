// Connection deadlines: one coarse ticker per event loop checks every watched connection
// (HTTP/1 connections, TLS handshakes, upstream connections), instead of a timer per connection
// re-armed on every read and write.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

namespace tarvex::platform::base {

namespace asio = boost::asio;

class DeadlineTicker;

// One connection's deadline, on an io_context loop. It may be made on any thread; it joins its
// loop's ticker when first armed, which must happen on that loop. OnExpired then runs there
// once the deadline has passed (and the deadline is cleared first).
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const asio::any_io_executor& loop);
  virtual ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Arm(Clock::time_point at) {
    if (!ticker_) attach();
    at_ = at;
  }
  void ArmIn(std::chrono::milliseconds d) { Arm(Clock::now() + d); }
  void Clear() { at_ = Clock::time_point::max(); }
  Clock::time_point At() const { return at_; }

 protected:
  virtual void OnExpired() = 0;

 private:
  friend class DeadlineTicker;
  void attach();

  asio::execution_context* loop_;
  DeadlineTicker* ticker_ = nullptr;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  Clock::time_point at_ = Clock::time_point::max();
};

}  // namespace tarvex::platform::base
