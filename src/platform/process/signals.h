// Signal notification into a bounded channel: signals are blocked in the calling thread (and so in
// every thread created afterwards) and taken by a watcher thread with sigwaitinfo.
#pragma once

#include <pthread.h>

#include <atomic>
#include <boost/system/result.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvex::platform::process {

// A channel of signal numbers with a fixed capacity. A capacity of 0 hands a signal over only to a
// receiver that is already waiting; with capacity n, up to n signals wait for a receiver. A signal
// that finds no room is dropped, never queued. Safe to use from any number of threads.
class SignalChannel final {
 public:
  explicit SignalChannel(std::size_t capacity) : capacity_(capacity) {}

  // Never blocks. False when the signal was dropped (no room, or the channel is closed).
  bool TrySend(int signo);
  // Blocks until a signal is there; nullopt once the channel is closed and empty.
  std::optional<int> Receive();
  // Like Receive, but gives up (nullopt) after timeout.
  std::optional<int> ReceiveFor(std::chrono::milliseconds timeout);
  // Wakes every receiver; later sends are dropped.
  void Close();
  // Receivers blocked in Receive right now (for tests that must wait until one is there).
  std::size_t Waiting() const;

 private:
  std::optional<int> receiveUntil(std::unique_lock<std::mutex>& lock,
                                  std::optional<std::chrono::steady_clock::time_point> deadline);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> items_;
  std::size_t waiting_ = 0;
  bool closed_ = false;
};

// Delivers the given signals to a channel instead of their default action, for as long as it
// lives. Start it on a thread before any other thread that must not see the signals exists: the
// mask set here is inherited by threads created later, so the watcher is the only taker.
// Destroying it stops the watcher; the signals stay blocked (a later arrival stays pending
// rather than killing the process).
class SignalNotifier final {
  struct Key {};

 public:
  SignalNotifier(Key, std::shared_ptr<SignalChannel> channel, std::vector<int> signals)
      : channel_(std::move(channel)), signals_(std::move(signals)) {}
  ~SignalNotifier();
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

  // Signals the watcher has taken from the kernel so far, delivered or dropped.
  std::size_t Taken() const { return taken_.load(); }

 private:
  friend boost::system::result<std::unique_ptr<SignalNotifier>> NotifySignals(
      std::shared_ptr<SignalChannel>, std::initializer_list<int>);
  void watch();

  std::shared_ptr<SignalChannel> channel_;
  std::vector<int> signals_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> taken_{0};
  std::thread thread_;
};

// Blocks `signals` in the calling thread and starts a watcher that sends each arrival to
// `channel` without blocking. Fails when the list is empty, a signal number is invalid or no
// thread can be started.
boost::system::result<std::unique_ptr<SignalNotifier>> NotifySignals(
    std::shared_ptr<SignalChannel> channel, std::initializer_list<int> signals);

}  // namespace tarvex::platform::process
