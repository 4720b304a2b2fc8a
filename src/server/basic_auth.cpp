// Basic authentication against the admin record, with crypt(3) hashes and a bounded memory of
// successful hash checks; a verdict reached ahead of the chain is taken as it is.
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "platform/http/handler.h"
#include "server/middleware.h"

namespace tarvex::server {
namespace {

using Digest = std::array<unsigned char, 32>;

// SHA-256 over length-prefixed parts, so that ("ab","c") and ("a","bc") differ.
Digest digestOf(std::initializer_list<std::string_view> parts) {
  Digest out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (std::string_view p : parts) {
    const uint64_t n = p.size();
    EVP_DigestUpdate(ctx.get(), &n, sizeof n);
    EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

// Comparing digests takes the same time wherever the texts differ, and hides their lengths.
bool sameText(std::string_view a, std::string_view b) {
  const Digest da = digestOf({a}), db = digestOf({b});
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool isCryptHash(std::string_view stored) {
  for (std::string_view prefix : {"$6$", "$5$", "$y$", "$2b$", "$2y$"}) {
    if (stored.starts_with(prefix)) return true;
  }
  return false;
}

// Remembers the digests of credentials that passed a hash check; the oldest is forgotten once
// the memory is full. Only successes are kept, so a wrong password never becomes valid.
class CheckedCredentials {
 public:
  bool Contains(const Digest& key) {
    std::lock_guard lock(mu_);
    return keys_.contains(key);
  }
  void Insert(const Digest& key) {
    std::lock_guard lock(mu_);
    if (!keys_.insert(key).second) return;
    order_.push_back(key);
    if (order_.size() > kCapacity) {
      keys_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  static constexpr size_t kCapacity = 64;
  std::mutex mu_;
  std::set<Digest> keys_;
  std::deque<Digest> order_;
};

CheckedCredentials& checkedCredentials() {
  static CheckedCredentials cache;
  return cache;
}

bool checkHash(std::string_view password, const std::string& stored) {
  // crypt reads a C string: a password with a NUL would be checked only up to it.
  if (password.find('\0') != std::string_view::npos) return false;
  const Digest key = digestOf({password, stored});
  if (checkedCredentials().Contains(key)) return true;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* got = crypt_r(pw.c_str(), stored.c_str(), data.get());
  // A failed crypt returns null or a short "*" token, never equal to a stored hash.
  const bool ok = got != nullptr && got[0] != '*' && sameText(got, stored);
  if (ok) checkedCredentials().Insert(key);
  return ok;
}

// Set by a caller that checked the credentials before the chain; the key type is private to
// this file, so nothing else can set or read it.
struct VerdictKey {
  std::string_view value;
};
constexpr VerdictKey kVerdict{"basic-auth"};

bool demanded(const model::ServerRef& admin) {
  return admin && !admin->Username.empty() && !admin->Password.empty();
}

}  // namespace

bool CheckBasicCredentials(std::string_view user, std::string_view password,
                           std::string_view want_user, std::string_view want_password) {
  const bool user_ok = sameText(user, want_user);
  const std::string stored(want_password);
  const bool password_ok =
      isCryptHash(stored) ? checkHash(password, stored) : sameText(password, want_password);
  return user_ok && password_ok;
}

std::optional<bool> QuickBasicAuth(const Request& r) {
  const model::ServerRef admin = model::Config.Admin;
  if (!demanded(admin)) return true;
  std::string user, password;
  if (!r.BasicAuth(&user, &password)) return false;
  if (!isCryptHash(admin->Password)) {
    return CheckBasicCredentials(user, password, admin->Username, admin->Password);
  }
  // The user name is judged only together with a hash check (or a remembered one), so that
  // a wrong name takes as long as a wrong password.
  if (!checkedCredentials().Contains(digestOf({password, admin->Password}))) return std::nullopt;
  return sameText(user, admin->Username);
}

void SetBasicAuthVerdict(Request& r, bool granted) { r.SetValue(kVerdict, granted); }

void WriteUnauthorized(ResponseWriter& w) {
  w.GetHeader().Set("WWW-Authenticate", "Basic realm=\"Restricted\"");
  platform::http::Error(w, "Unauthorized.", 401);
}

void BasicAuth(ResponseWriter& w, Request& r, const Next& next) {
  const model::ServerRef admin = model::Config.Admin;
  if (!demanded(admin)) {
    next();
    return;
  }
  if (const std::any* v = r.Value(kVerdict)) {
    if (const bool* granted = std::any_cast<bool>(v); granted != nullptr && *granted) {
      next();
    } else {
      WriteUnauthorized(w);
    }
    return;
  }
  std::string user, password;
  if (r.BasicAuth(&user, &password) &&
      CheckBasicCredentials(user, password, admin->Username, admin->Password)) {
    next();
    return;
  }
  WriteUnauthorized(w);
}

}  // namespace tarvex::server
