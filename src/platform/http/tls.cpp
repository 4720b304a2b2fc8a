// Server TLS contexts: PEM loading with errors that name the file, the protocol and cipher
// policy, and the ALPN selection between HTTP/2 and HTTP/1.1.
#include "platform/http/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>

#include "platform/http/tls_tickets.h"

namespace tarvex::platform::http {

namespace {

using boost::system::error_code;
using boost::system::error_condition;
namespace errc = boost::system::errc;

// An error_code can only carry a number, yet a loading failure must say which file failed and
// why. The category keeps each distinct message once (failures happen at start-up, so the table
// stays tiny; it is bounded anyway) and maps it to the generic condition it stands for.
class TlsLoadCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls-load"; }

  std::string message(int ev) const override {
    std::lock_guard lock(mu_);
    if (ev <= 0 || static_cast<size_t>(ev) > entries_.size()) return "TLS setup failed";
    return entries_[ev - 1].message;
  }

  error_condition default_error_condition(int ev) const noexcept override {
    std::lock_guard lock(mu_);
    if (ev <= 0 || static_cast<size_t>(ev) > entries_.size()) {
      return errc::make_error_code(errc::io_error).default_error_condition();
    }
    return entries_[ev - 1].condition;
  }

  error_code Make(std::string message, errc::errc_t condition) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].message == message) return error_code(static_cast<int>(i) + 1, *this);
    }
    if (entries_.size() >= kMaxEntries) {
      return error_code(static_cast<int>(kMaxEntries) + 1, *this);  // generic message
    }
    entries_.push_back(
        {std::move(message), errc::make_error_code(condition).default_error_condition()});
    return error_code(static_cast<int>(entries_.size()), *this);
  }

 private:
  static constexpr size_t kMaxEntries = 256;
  struct Entry {
    std::string message;
    error_condition condition;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};

TlsLoadCategory& loadCategory() {
  static TlsLoadCategory* category = new TlsLoadCategory();  // outlives every error_code
  return *category;
}

error_code loadError(std::string message, errc::errc_t condition = errc::invalid_argument) {
  return loadCategory().Make(std::move(message), condition);
}

// The oldest queued OpenSSL reason, and an empty queue afterwards.
std::string opensslReason() {
  unsigned long code = ERR_peek_error();
  std::string reason;
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : "error " + std::to_string(code);
  }
  ERR_clear_error();
  return reason;
}

std::string withReason(std::string message) {
  std::string reason = opensslReason();
  if (!reason.empty()) message += " (" + reason + ")";
  return message;
}

// Reads a whole file ourselves, so that a missing or unreadable file gets the system's reason.
boost::system::result<std::string> readFile(const std::string& kind, const std::string& path) {
  auto fail = [&](int err) {
    return loadError(kind + " file \"" + path + "\": " + std::strerror(err),
                     static_cast<errc::errc_t>(err));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > (64u << 20)) {
      ::close(fd);
      return loadError(kind + " file \"" + path + "\": too large", errc::file_too_large);
    }
  }
  ::close(fd);
  return data;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Never prompt on a terminal for the passphrase of an encrypted key: it simply fails to load.
int noPassphrase(char*, int, int, void*) { return 0; }

error_code useCertificateChain(SSL_CTX* ctx, const std::string& path) {
  auto pem = readFile("certificate", path);
  if (!pem) return pem.error();
  BioPtr bio = memoryBio(*pem);
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr);
  if (leaf == nullptr) {
    return loadError(withReason("certificate file \"" + path + "\": no PEM certificate"));
  }
  int ok = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (ok != 1) {
    return loadError(withReason("certificate file \"" + path + "\": certificate not usable"));
  }
  // The rest of the file is the chain, sent after the leaf.
  while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      return loadError(withReason("certificate file \"" + path + "\": chain not usable"));
    }
  }
  unsigned long last = ERR_peek_last_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return loadError(withReason("certificate file \"" + path + "\": bad chain certificate"));
  }
  ERR_clear_error();
  return {};
}

error_code usePrivateKey(SSL_CTX* ctx, const std::string& path, const std::string& cert_path) {
  auto pem = readFile("key", path);
  if (!pem) return pem.error();
  BioPtr bio = memoryBio(*pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr);
  if (key == nullptr) {
    return loadError(withReason("key file \"" + path + "\": no usable PEM private key"));
  }
  int ok = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (ok != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return loadError(withReason("key file \"" + path + "\" does not match certificate file \"" +
                                cert_path + "\""));
  }
  return {};
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  std::string_view chosen =
      ChooseAlpnProtocol(std::string_view(reinterpret_cast<const char*>(in), inlen));
  // RFC 7301 3.2 allows a server to go on without ALPN when it supports none of the offer.
  if (chosen.empty()) return SSL_TLSEXT_ERR_NOACK;
  *out = reinterpret_cast<const unsigned char*>(chosen.data());  // points into the offer
  *outlen = static_cast<unsigned char>(chosen.size());
  return SSL_TLSEXT_ERR_OK;
}

// TLS 1.3 key shares: a ClientHello whose shares are all of a costly group, from a client that
// supports a cheap one, gets a HelloRetryRequest for the cheap one: this connection's groups
// leave the costly ones out, so OpenSSL finds no usable share and asks for the first of ours
// (X25519) that the client lists. A ClientHello without a key_share (TLS 1.2) is left alone;
// TLS 1.2 already takes the server's order.
constexpr int kCheapGroupNids[] = {NID_X25519, NID_X9_62_prime256v1};

int onClientHello(SSL* ssl, int*, void*) {
  const unsigned char* shares = nullptr;
  const unsigned char* groups = nullptr;
  size_t shares_len = 0, groups_len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &shares, &shares_len) == 1 &&
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &groups, &groups_len) == 1 &&
      WantsCheaperKeyShare(std::string_view(reinterpret_cast<const char*>(shares), shares_len),
                           std::string_view(reinterpret_cast<const char*>(groups), groups_len))) {
    SSL_set1_groups(ssl, kCheapGroupNids, std::size(kCheapGroupNids));
    // The retry is certain: the ticket this hello offers is not opened and checked for it,
    // only for the hello that follows (which offers it again).
    SSL_set_options(ssl, SSL_OP_NO_TICKET);
  } else {
    SSL_clear_options(ssl, SSL_OP_NO_TICKET);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// TLS 1.2: forward secrecy and AEAD only (also what RFC 9113 9.2.2 requires of HTTP/2), in the
// server's order: AES-128-GCM (fast with AES instructions, and enough), then ChaCha20-Poly1305
// (fast without them), then AES-256-GCM.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
// TLS 1.3 suites are all AEAD; the same order.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
// Key exchange groups, X25519 first.
constexpr const char* kGroups = "X25519:P-256:P-384";

error_code applyPolicy(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return loadError(withReason("TLS policy could not be applied"), errc::not_supported);
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  SSL_CTX_set_client_hello_cb(ctx, onClientHello, nullptr);
  UseTicketKeys(ctx);
  return {};
}

}  // namespace

boost::system::result<std::shared_ptr<asio::ssl::context>> NewServerTlsContext(
    const std::string& cert_file, const std::string& key_file) {
  ERR_clear_error();
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  if (error_code ec = applyPolicy(ctx)) return ec;
  if (error_code ec = useCertificateChain(ctx, cert_file)) return ec;
  if (error_code ec = usePrivateKey(ctx, key_file, cert_file)) return ec;
  return context;
}

std::string_view ChooseAlpnProtocol(std::string_view offer) {
  std::string_view http11;
  bool has_h2 = false;
  std::string_view h2;
  size_t i = 0;
  while (i < offer.size()) {
    size_t len = static_cast<unsigned char>(offer[i]);
    if (len == 0 || i + 1 + len > offer.size()) return {};  // RFC 7301 3.1: non-empty names
    std::string_view name = offer.substr(i + 1, len);
    if (name == "h2" && !has_h2) {
      has_h2 = true;
      h2 = name;
    } else if (name == "http/1.1" && http11.empty()) {
      http11 = name;
    }
    i += 1 + len;
  }
  return has_h2 ? h2 : http11;
}

bool WantsCheaperKeyShare(std::string_view key_share, std::string_view supported_groups) {
  auto u16 = [](std::string_view s, size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(s[i]) << 8 |
                                 static_cast<unsigned char>(s[i + 1]));
  };
  // IANA TLS group ids of X25519 and secp256r1.
  auto cheap = [](unsigned group) { return group == 0x001d || group == 0x0017; };
  // key_share: a two-byte length, then entries of group, two-byte key length, key.
  if (key_share.size() < 2 || u16(key_share, 0) != key_share.size() - 2) return false;
  size_t shares = 0;
  for (size_t i = 2; i < key_share.size(); ++shares) {
    if (key_share.size() - i < 4) return false;
    unsigned group = u16(key_share, i);
    size_t len = u16(key_share, i + 2);
    if (key_share.size() - i - 4 < len) return false;
    if (cheap(group)) return false;  // a cheap share is at hand
    i += 4 + len;
  }
  // No share at all: a retry is coming anyway, for the first of our groups the client lists.
  if (shares == 0) return false;
  // supported_groups: a two-byte length, then two-byte group ids.
  if (supported_groups.size() < 2 || u16(supported_groups, 0) != supported_groups.size() - 2 ||
      supported_groups.size() % 2 != 0) {
    return false;
  }
  for (size_t i = 2; i < supported_groups.size(); i += 2) {
    if (cheap(u16(supported_groups, i))) return true;
  }
  return false;
}
}  // namespace tarvex::platform::http
