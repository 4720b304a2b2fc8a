// The supervisor's listening sockets: kept across workers, so that connections wait in the
// backlog while one worker hands over to the next instead of being refused.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace tarvex::daemon {

// Not thread-safe: the supervisor's loop owns it.
class HeldSockets final {
 public:
  HeldSockets() = default;
  ~HeldSockets();
  HeldSockets(const HeldSockets&) = delete;
  HeldSockets& operator=(const HeldSockets&) = delete;

  // Keeps the sockets of ports in `ports`, opens those of new ones and closes the others. A
  // port that cannot be opened (in use elsewhere, say) is left to the worker, which reports it;
  // port numbers out of range are the worker's to refuse.
  void Sync(const std::vector<int64_t>& ports);
  // Port -> descriptor, for the worker's environment and inheritance.
  const std::map<uint16_t, int>& Fds() const { return fds_; }

 private:
  std::map<uint16_t, int> fds_;
};

}  // namespace tarvex::daemon
