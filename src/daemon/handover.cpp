// The worker's side of the hand-over: reading what the supervisor handed down, and answering it.
#include "daemon/handover.h"

#include <stdlib.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <string>

#include "platform/http/tls_tickets.h"
#include "platform/net/inherited.h"
#include "platform/process/descriptors.h"
#include "platform/process/process.h"

namespace tarvex::daemon {

namespace proc = platform::process;

// Reads what the supervisor left in environment variables and answers it with single bytes written
// to descriptors named there. A missing or malformed number reads as -1 or 0, so without a
// supervisor ReportReady and AskForSuccessor write nothing. The ready answer is given once, while
// a successor can be asked for repeatedly.
int DescriptorFromEnv(const char* name) {
  auto text = proc::GetEnv(name);
  if (!text || text->empty()) return -1;
  int fd = -1;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), fd);
  // The whole text must be the number, so "7x" is refused; 0 to 2 are the standard streams.
  if (ec != std::errc() || end != text->data() + text->size() || fd < 3) return -1;
  return fd;
}

namespace {

// What the supervisor handed down, read once; the variables then leave the environment and the
// pipes are closed on exec, so nothing the worker might start inherits them.
struct HandedDown {
  std::optional<std::string> listen, tickets, restarts;
  int ready = -1, ask = -1;
};

const HandedDown& handedDown() {
  static const HandedDown handed = [] {
    HandedDown h;
    h.listen = proc::GetEnv(kListenVar);
    h.tickets = proc::GetEnv(kTicketSecretVar);
    h.restarts = proc::GetEnv(kRestartsVar);
    h.ready = DescriptorFromEnv(kReadyVar);
    h.ask = DescriptorFromEnv(kAskVar);
    for (int fd : {h.ready, h.ask})
      if (fd >= 0) (void)proc::SetCloseOnExec(fd, true);
    for (const char* name : {kListenVar, kTicketSecretVar, kRestartsVar, kReadyVar, kAskVar})
      ::unsetenv(name);
    return h;
  }();
  return handed;
}

}  // namespace

void TakeHandedDown() { (void)handedDown(); }

uint64_t RestartsFromEnv() {
  const auto& text = handedDown().restarts;
  uint64_t n = 0;
  if (!text || text->empty()) return 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  return ec == std::errc() && end == text->data() + text->size() ? n : 0;
}

std::map<uint16_t, int> InheritedListeners() {
  return platform::net::ParseListenFds(handedDown().listen.value_or(""));
}

void AdoptTicketSecret() {
  if (const auto& hex = handedDown().tickets) platform::http::SetTicketSecretHex(*hex);
}

void ReportReady(bool ready) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  int fd = handedDown().ready;
  if (fd < 0) return;
  proc::Fd pipe(fd);
  (void)proc::WriteAll(pipe.Get(), ready ? "1" : "0");
}

bool AskForSuccessor() {
  const int fd = handedDown().ask;
  if (fd < 0) return false;
  return !proc::WriteAll(fd, "r");
}

}  // namespace tarvex::daemon
