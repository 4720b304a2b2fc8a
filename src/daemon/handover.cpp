// The worker's side of the hand-over: reading what the supervisor handed down, and answering it.
#include "daemon/handover.h"

#include <stdlib.h>

#include <atomic>
#include <charconv>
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

uint64_t RestartsFromEnv() {
  auto text = proc::GetEnv(kRestartsVar);
  uint64_t n = 0;
  if (!text || text->empty()) return 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  return ec == std::errc() && end == text->data() + text->size() ? n : 0;
}

std::map<uint16_t, int> InheritedListeners() {
  return platform::net::ParseListenFds(proc::GetEnv(kListenVar).value_or(""));
}

// The variable is removed after reading so that programs started later do not inherit the secret.
void AdoptTicketSecret() {
  auto hex = proc::GetEnv(kTicketSecretVar);
  if (hex) platform::http::SetTicketSecretHex(*hex);
  ::unsetenv(kTicketSecretVar);
}

void ReportReady(bool ready) {
  static std::atomic<bool> reported{false};
  // The first call decides; a later one writes nothing, even with another value.
  if (reported.exchange(true)) return;
  int fd = DescriptorFromEnv(kReadyVar);
  if (fd < 0) return;
  proc::Fd pipe(fd);
  (void)proc::WriteAll(pipe.Get(), ready ? "1" : "0");
}

bool AskForSuccessor() {
  static const int fd = [] {
    int ask = DescriptorFromEnv(kAskVar);
    // This descriptor stays open between calls, so it is kept from programs the worker executes.
    if (ask >= 0) (void)proc::SetCloseOnExec(ask, true);
    return ask;
  }();
  if (fd < 0) return false;
  return !proc::WriteAll(fd, "r");
}

}  // namespace tarvex::daemon
