// The supervisor's delay before replacing a worker that ended young, so that a worker failing at
// start-up (a broken config.json, say) does not spin a CPU and flood the logs.
#pragma once

#include <algorithm>
#include <chrono>

namespace tarvex::daemon {

// A worker that lived less than kMinLife is replaced after a delay of 100 ms, doubled for each
// young end in a row up to 5 s; a worker that lived kMinLife or longer is replaced at once and
// resets the delay. Not thread-safe; the supervisor's loop owns it.
class RestartBackoff final {
 public:
  static constexpr std::chrono::milliseconds kMinLife{1000};
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMax{5000};

  // The delay before the next start, given how long the worker that just ended lived.
  std::chrono::milliseconds Next(std::chrono::steady_clock::duration lived) {
    if (lived >= kMinLife) {
      next_ = kFirst;
      return std::chrono::milliseconds(0);
    }
    auto delay = next_;
    next_ = std::min(next_ * 2, kMax);
    return delay;
  }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace tarvex::daemon
