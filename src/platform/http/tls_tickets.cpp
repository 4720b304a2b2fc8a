// Ticket keys derived per hour from the process's secret with HMAC-SHA256, and the OpenSSL
// callback that seals tickets under the current hour's key and opens those of this hour and
// the previous one.
#include "platform/http/tls_tickets.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace tarvex::platform::http {
namespace {

constexpr size_t kSecretBytes = 32;
constexpr long kTicketLifetime = 3600;  // seconds: always within the hours a key is accepted

struct Secret {
  std::mutex mu;
  std::string bytes;
};
Secret& secret() {
  static Secret* s = new Secret();
  return *s;
}

std::string currentSecret() {
  Secret& s = secret();
  std::lock_guard lock(s.mu);
  if (s.bytes.empty()) {
    s.bytes.resize(kSecretBytes);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(s.bytes.data()), kSecretBytes) != 1) {
      s.bytes.clear();  // no randomness: tickets are not issued (see the callback)
    }
  }
  return s.bytes;
}

// HMAC-SHA256(secret, label || hour || counter): the pieces of one hour's key.
void derive(const std::string& key, uint64_t hour, unsigned char counter, unsigned char* out) {
  unsigned char msg[64] = "tarvex session ticket key";
  size_t len = std::strlen(reinterpret_cast<char*>(msg));
  for (int i = 7; i >= 0; --i) msg[len++] = static_cast<unsigned char>(hour >> (8 * i));
  msg[len++] = counter;
  unsigned int n = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg, len, out, &n);
}

uint64_t hourNow() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<hours>(system_clock::now().time_since_epoch()).count());
}

// The keys of this hour and the previous one, kept per thread (derived again when the hour
// turns): the same on every thread, without a lock on the handshake's path.
const TicketKey& keyFor(uint64_t hour) {
  thread_local TicketKey keys[2];
  TicketKey& k = keys[hour & 1];
  if (k.hour != hour) k = TicketKeyFor(hour);
  return k;
}

// The ticket cipher, fetched from the provider once: a legacy EVP_aes_256_cbc() would be looked
// up by name again on every handshake.
const EVP_CIPHER* ticketCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

bool setMac(EVP_MAC_CTX* hctx, const TicketKey& k) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY,
                                        const_cast<unsigned char*>(k.hmac.data()), k.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(hctx, params) == 1;
}

int ticketKeyCallback(SSL*, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cctx,
                      EVP_MAC_CTX* hctx, int enc) {
  uint64_t now = hourNow();
  if (enc) {
    const TicketKey& k = keyFor(now);
    if (k.hour != now) return 0;  // no secret: issue no ticket
    std::memcpy(key_name, k.name.data(), k.name.size());
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
    const EVP_CIPHER* cipher = ticketCipher();
    if (!cipher || EVP_EncryptInit_ex(cctx, cipher, nullptr, k.aes.data(), iv) != 1) return -1;
    return setMac(hctx, k) ? 1 : -1;
  }
  for (uint64_t hour : {now, now - 1}) {
    const TicketKey& k = keyFor(hour);
    if (k.hour != hour || std::memcmp(key_name, k.name.data(), k.name.size()) != 0) continue;
    const EVP_CIPHER* cipher = ticketCipher();
    if (!cipher || !setMac(hctx, k) ||
        EVP_DecryptInit_ex(cctx, cipher, nullptr, k.aes.data(), iv) != 1) {
      return -1;
    }
    return hour == now ? 1 : 2;  // 2: accepted, and a ticket under the new key follows
  }
  return 0;  // unknown or expired key: a full handshake
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void SetTicketSecret(std::string_view bytes) {
  Secret& s = secret();
  std::lock_guard lock(s.mu);
  s.bytes.assign(bytes);
}

std::string NewTicketSecretHex() {
  unsigned char raw[kSecretBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : raw) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

bool SetTicketSecretHex(std::string_view hex) {
  if (hex.size() < 2 * kSecretBytes || hex.size() % 2 != 0) return false;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  SetTicketSecret(bytes);
  return true;
}

TicketKey TicketKeyFor(uint64_t hour) {
  TicketKey k;
  std::string key = currentSecret();
  if (key.empty()) return k;
  unsigned char piece[32];
  derive(key, hour, 1, piece);
  std::memcpy(k.name.data(), piece, k.name.size());
  derive(key, hour, 2, k.aes.data());
  derive(key, hour, 3, k.hmac.data());
  OPENSSL_cleanse(piece, sizeof piece);
  k.hour = hour;
  return k;
}

void UseTicketKeys(SSL_CTX* ctx) {
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKeyCallback);
  SSL_CTX_set_timeout(ctx, kTicketLifetime);
  // One ticket per handshake: a client resumes with one, and each costs an encryption.
  SSL_CTX_set_num_tickets(ctx, 1);
}

}  // namespace tarvex::platform::http
