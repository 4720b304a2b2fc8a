// Opening, keeping and closing the supervisor's listening sockets.
#include "daemon/held_sockets.h"

#include <set>

#include "platform/net/inherited.h"
#include "platform/process/descriptors.h"

namespace tarvex::daemon {

HeldSockets::~HeldSockets() {
  // Each bare descriptor goes to a local owner, which closes it as the iteration ends.
  for (auto& [port, fd] : fds_) platform::process::Fd close(fd);
}

namespace {
// The range is checked before the cast, which would turn 65537 into port 1; the set merges
// repeated ports.
std::set<uint16_t> validPorts(const std::vector<int64_t>& ports) {
  std::set<uint16_t> out;
  for (int64_t p : ports) {
    if (p > 0 && p <= 65535) out.insert(static_cast<uint16_t>(p));
  }
  return out;
}
}  // namespace

std::map<uint16_t, int> HeldSockets::Open(const std::vector<int64_t>& ports) {
  std::map<uint16_t, int> out;
  for (uint16_t port : validPorts(ports)) {
    if (!fds_.count(port)) {
      auto fd = platform::net::OpenListeningSocket(port);
      // A port that fails is stored nowhere, so the next Open tries it again.
      if (!fd) continue;
      fds_[port] = *fd;
    }
    out[port] = fds_[port];
  }
  return out;
}

// A list without a valid port closes every held socket.
void HeldSockets::Prune(const std::vector<int64_t>& ports) {
  std::set<uint16_t> wanted = validPorts(ports);
  for (auto it = fds_.begin(); it != fds_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    platform::process::Fd close(it->second);
    it = fds_.erase(it);
  }
}

}  // namespace tarvex::daemon
