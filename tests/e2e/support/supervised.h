// A Tarvex started from its launcher, with the supervisor and every worker it starts ended and
// reaped by the test (the test process becomes a child subreaper), also when a check fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"

namespace tarvex::test {

std::vector<pid_t> ChildrenOf(pid_t pid);
// Alive and not a zombie.
bool Alive(pid_t pid);

class Supervised {
 public:
  // Starts dir/tarvex as a launcher with config_json and waits for its supervisor's pid file and
  // first worker. Check ok() afterwards.
  Supervised(const std::string& dir, const std::string& config_json);
  ~Supervised();  // freezes the supervisor, then kills it and every worker it had, and reaps them
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;

  bool ok() const { return supervisor_ > 0; }
  pid_t supervisor() const { return supervisor_; }
  // The current worker (0 when none runs at the moment); remembered for the cleanup.
  pid_t Worker();
  // Waits for a worker other than `old` (0: any) and returns it, or 0 at timeout.
  pid_t WaitForNewWorker(pid_t old, std::chrono::milliseconds timeout);

 private:
  std::string dir_;
  pid_t supervisor_ = 0;
  std::set<pid_t> workers_;
};

}  // namespace tarvex::test
