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

  // Opens the sockets of ports in `ports` that are not held yet and returns those of `ports`
  // (port -> descriptor), for the next worker's environment and inheritance. Nothing is closed:
  // the running worker may still serve a port the next one does not name. A port that cannot
  // be opened (in use elsewhere, say) is left to the worker, which reports it; port numbers out
  // of range are the worker's to refuse.
  std::map<uint16_t, int> Open(const std::vector<int64_t>& ports);
  // Closes the sockets of ports not in `ports`: once no worker serves them any more.
  void Prune(const std::vector<int64_t>& ports);
  // Every held socket.
  const std::map<uint16_t, int>& Fds() const { return fds_; }

 private:
  std::map<uint16_t, int> fds_;
};

}  // namespace tarvex::daemon
