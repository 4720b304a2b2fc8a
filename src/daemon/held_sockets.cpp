// Opening, keeping and closing the supervisor's listening sockets.
#include "daemon/held_sockets.h"

#include <set>

#include "platform/net/inherited.h"
#include "platform/process/descriptors.h"

namespace tarvex::daemon {

HeldSockets::~HeldSockets() {
  for (auto& [port, fd] : fds_) platform::process::Fd close(fd);
}

void HeldSockets::Sync(const std::vector<int64_t>& ports) {
  std::set<uint16_t> wanted;
  for (int64_t p : ports) {
    if (p > 0 && p <= 65535) wanted.insert(static_cast<uint16_t>(p));
  }
  for (auto it = fds_.begin(); it != fds_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    platform::process::Fd close(it->second);
    it = fds_.erase(it);
  }
  for (uint16_t port : wanted) {
    if (fds_.count(port)) continue;
    if (auto fd = platform::net::OpenListeningSocket(port)) fds_[port] = *fd;
  }
}

}  // namespace tarvex::daemon
