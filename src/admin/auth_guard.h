// The admin API's guard against password guessing: an address that failed to authenticate
// kMaxFailures times within kWindow is answered 429 until the window has passed, before any
// password is checked. Other addresses are never slowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex::admin {

class AuthGuard final {
 public:
  AuthGuard();
  ~AuthGuard();
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxFailures = 10;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kMaxAddresses = 10000;  // oldest entry out beyond this

  // Seconds until address may try again; 0 when it may try now.
  long RetryAfter(std::string_view address, Clock::time_point now = Clock::now());
  // Counts a failed authentication of address. True when this failure should be logged: at
  // most one line a second per address.
  bool Failed(std::string_view address, Clock::time_point now = Clock::now());
  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The guard of the admin API (one per process). Thread safe.
AuthGuard& ApiAuthGuard();
// Resets it (tests).
void ResetApiAuthGuard();

}  // namespace tarvex::admin
