// Deadlines of HTTP/1 connections: one coarse ticker per event loop checks every watched
// connection, instead of a timer per connection re-armed on every read and write.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

namespace tarvex::platform::http {

namespace asio = boost::asio;

class H1DeadlineTicker;

// One connection's deadline. Register it on the connection's own loop; OnExpired runs on that
// loop once the deadline has passed (and the deadline is then cleared).
class H1Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit H1Deadline(const asio::any_io_executor& loop);
  virtual ~H1Deadline();
  H1Deadline(const H1Deadline&) = delete;
  H1Deadline& operator=(const H1Deadline&) = delete;

  void Arm(Clock::time_point at) { at_ = at; }
  void ArmIn(std::chrono::milliseconds d) { at_ = Clock::now() + d; }
  void Clear() { at_ = Clock::time_point::max(); }
  Clock::time_point At() const { return at_; }

 protected:
  virtual void OnExpired() = 0;

 private:
  friend class H1DeadlineTicker;
  H1DeadlineTicker* ticker_;
  H1Deadline* prev_ = nullptr;
  H1Deadline* next_ = nullptr;
  Clock::time_point at_ = Clock::time_point::max();
};

}  // namespace tarvex::platform::http
