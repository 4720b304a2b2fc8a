// Session ticket keys: one key per hour of wall-clock time, derived from a secret the process
// holds in memory only, so that every loop thread, every TLS context of the process and a
// successor process given the same secret issue and accept the same tickets. A ticket is
// accepted during the hour of its key and the next one (then renewed), and never after.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::platform::http {

// The secret the keys come from (at least 32 bytes). Set it before serving; without it, the
// process makes a random one of its own, and its tickets die with it.
void SetTicketSecret(std::string_view secret);
// A fresh random secret, as hex (for a process that hands one to the processes it starts).
std::string NewTicketSecretHex();
// Decodes a hex secret; false when it is not hex of at least 32 bytes.
bool SetTicketSecretHex(std::string_view hex);

// Makes ctx issue (one per handshake) and accept tickets under these keys, with a lifetime
// hint of one hour.
void UseTicketKeys(SSL_CTX* ctx);

// The key of one hour (hours since the epoch), for tests.
struct TicketKey {
  uint64_t hour = ~uint64_t{0};
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> aes{};
  std::array<unsigned char, 32> hmac{};
};
TicketKey TicketKeyFor(uint64_t hour);

}  // namespace tarvex::platform::http
