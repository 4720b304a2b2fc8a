// Connection deadlines: one coarse ticker per event loop checks every watched connection
// (HTTP/1 connections, TLS handshakes, upstream connections), instead of a timer per connection
// re-armed on every read and write.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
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
    if (at_ == kDetached) attach();
    at_ = at;
  }
  void ArmIn(std::chrono::milliseconds d) { Arm(Clock::now() + d); }
  void Clear() {
    if (at_ != kDetached) at_ = Clock::time_point::max();
  }
  // When it expires; time_point::max() when it is not armed.
  Clock::time_point At() const { return at_ == kDetached ? Clock::time_point::max() : at_; }

  // Tells every deadline that joined loop's ticker that the process began to drain (OnDrain).
  // Run it on loop's own thread. A connection that waits for something has its deadline
  // armed, so the drain reaches every waiting one through the list the ticker keeps anyway,
  // and such a connection needs no list entry of its own for it.
  static void TellDrain(asio::io_context& loop);

 protected:
  virtual void OnExpired() = 0;
  // The process began to drain (TellDrain); by default nothing. Must not destroy any deadline.
  virtual void OnDrain() {}

 private:
  friend class DeadlineTicker;
  void attach();

  // at_ of a deadline not yet in its ticker's list (never armed), so that no field of its own
  // is needed to tell.
  static constexpr Clock::time_point kDetached = Clock::time_point::min();

  DeadlineTicker* ticker_;  // its loop's, found when made; joined when first armed
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  Clock::time_point at_ = kDetached;
};

}  // namespace tarvex::platform::base
