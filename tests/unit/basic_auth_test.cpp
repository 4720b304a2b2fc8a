// Basic authentication of the admin API: when it is demanded, what credentials pass (schemes,
// colons, case), the 401 reply, and crypt(3) hashes as the stored password.
#include <crypt.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>

#include "server/memory_writer.h"
#include "server/middleware.h"

namespace tarvex::server {
namespace {

namespace http = platform::http;

std::string base64(const std::string& in) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a NUL after them, hence the extra byte. For "admin:pa:ss:word", 16 bytes, that is 4 * 6 + 1 =
  // 25.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  // The returned length leaves out the NUL, so this cuts it off (25 to 24 in the example above).
  // Left in, it would end up inside the header value.
  out.resize(n);
  return out;
}

std::string basic(const std::string& user_colon_password) {
  return "Basic " + base64(user_colon_password);
}

// Makes a crypt(3) hash with the method that the prefix selects. No random bytes are passed in, so
// the library draws them itself and two calls with the same password give different hashes.
// QuickVerdictNeedsNoHashOrSaysItCannotTell relies on that.
std::string hashOf(const char* prefix, const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The lowest cost each method allows keeps the test fast.
  EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt), nullptr) << prefix;
  // crypt_r expects its work area zeroed before first use. The result may point into this local,
  // so it is returned as a std::string copy.
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), salt, &data);
  // crypt_r can report failure either by null or by a string starting with '*', which no valid
  // hash does, so both are checked. EXPECT is used because the ASSERT macros cannot return from a
  // function with a result.
  EXPECT_TRUE(h != nullptr && h[0] != '*') << prefix;
  return h ? h : "";
}

// Gives each test its own admin configuration in the global model::Config. A test calls
// credentials() first, then sends requests through passes(), which reads the outcome from whether
// the next handler ran.
class BasicAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old object is put aside and a new one installed, so credentials() never writes into a
    // configuration that others may hold.
    saved_ = model::Config.Admin;
    model::Config.Admin = std::make_shared<model::HttpServerConfig>();
    model::Config.Admin->Name = "admin";
  }
  // GoogleTest runs this even after a failed ASSERT, so the global configuration is restored for
  // the tests that follow.
  void TearDown() override { model::Config.Admin = saved_; }

  void credentials(std::string user, std::string password) {
    model::Config.Admin->Username = std::move(user);
    model::Config.Admin->Password = std::move(password);
  }

  static http::Request request(const std::string& authorization) {
    http::Request r;
    r.method = "GET";
    // An empty argument means no Authorization header at all, not a header with an empty value.
    if (!authorization.empty()) r.header.Set("Authorization", authorization);
    return r;
  }

  // Runs BasicAuth, with a verdict stored ahead when one is given; true when it let the
  // request through.
  bool passes(const std::string& authorization, MemoryResponseWriter* out = nullptr,
              std::optional<bool> verdict = std::nullopt) {
    MemoryResponseWriter local;
    MemoryResponseWriter& w = out ? *out : local;
    http::Request r = request(authorization);
    // The verdict travels with the request, so it has to be stored before BasicAuth looks at it.
    if (verdict) SetBasicAuthVerdict(r, *verdict);
    bool continued = false;
    // The flag is captured by reference and read as soon as BasicAuth returns, so the next handler
    // must be called synchronously.
    BasicAuth(w, r, [&continued] { continued = true; });
    if (continued) {
      EXPECT_EQ(w.Status(), 0) << "a passing request is not answered";
    }
    return continued;
  }

  model::ServerRef saved_;
};

TEST_F(BasicAuthTest, IsDemandedOnlyWhenBothUserAndPasswordAreSet) {
  const struct {
    const char* user;
    const char* password;
    bool demanded;
  } cases[] = {{"", "", false}, {"admin", "", false}, {"", "secret", false}, {"a", "s", true}};
  // The requests carry no credentials, so they pass exactly when nothing is demanded.
  for (const auto& c : cases) {
    credentials(c.user, c.password);
    EXPECT_EQ(passes(""), !c.demanded) << c.user << "/" << c.password;
  }
}

TEST_F(BasicAuthTest, AcceptsOnlyTheExactCredentialsInTheBasicScheme) {
  // The colons in the password show where the split falls: "admin:pa:ss:word:" must give the user
  // "admin" and the password "pa:ss:word:", which is one character too long.
  credentials("admin", "pa:ss:word");
  const struct {
    const char* why;
    std::string header;
    bool ok;
  } cases[] = {
      {"the right credentials", basic("admin:pa:ss:word"), true},
      {"the scheme word in lower case", "basic " + base64("admin:pa:ss:word"), true},
      {"the scheme word in upper case", "BASIC " + base64("admin:pa:ss:word"), true},
      {"no header", "", false},
      {"a wrong password", basic("admin:pa:ss"), false},
      {"only the first colon separates", basic("admin:pa:ss:word:"), false},
      {"a user name differing in case", basic("Admin:pa:ss:word"), false},
      {"an empty password", basic("admin:"), false},
      {"no colon at all", basic("adminpa:ss:word") + "x", false},
      {"a bearer token", "Bearer " + base64("admin:pa:ss:word"), false},
      {"bad base64", "Basic !!!not-base64!!!", false},
      {"no space after the scheme", "Basic" + base64("admin:pa:ss:word"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(passes(c.header), c.ok) << c.why;
}

TEST_F(BasicAuthTest, RefusalIs401WithTheChallengeAndStops) {
  credentials("admin", "secret");
  MemoryResponseWriter w;
  // A challenge already present, under another spelling of the name, must be replaced. Were it
  // added to, Values() below would return two entries.
  w.GetHeader().Set("www-authenticate", "stale");
  EXPECT_FALSE(passes(basic("admin:wrong"), &w));
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(w.body(), "Unauthorized.\n");
  EXPECT_EQ(w.GetHeader().Values("WWW-Authenticate"),
            std::vector<std::string>{"Basic realm=\"Restricted\""});
  EXPECT_EQ(w.GetHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.GetHeader().Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(BasicAuthTest, AStoredCryptHashIsCheckedWithCrypt) {
  for (const char* prefix : {"$6$", "$5$", "$y$", "$2b$"}) {
    // The colon in the password checks that splitting at the first one also holds when the stored
    // value is a hash.
    const std::string hash = hashOf(prefix, "s3cret:x");
    credentials("admin", hash);
    EXPECT_TRUE(passes(basic("admin:s3cret:x"))) << prefix;
    EXPECT_TRUE(passes(basic("admin:s3cret:x"))) << prefix << ": a remembered check passes again";
    EXPECT_FALSE(passes(basic("admin:s3cret:y"))) << prefix;
    EXPECT_FALSE(passes(basic("admin:" + hash))) << prefix << ": the hash itself is no password";
    EXPECT_FALSE(passes(basic("other:s3cret:x"))) << prefix << ": the user still counts";
  }
}

TEST_F(BasicAuthTest, OtherValuesAreComparedAsPlainText) {
  const struct {
    const char* stored;
    const char* sent;
    bool ok;
  } cases[] = {
      {"$1$abc$def", "$1$abc$def", true},  // MD5-crypt is not among the accepted hashes
      {"$6", "$6", true},                  // too short to be a hash
      {"$2a$xyz", "$2a$xyz", true},
      {"plain", "plain", true},
      {"plain", "plai", false},
      {"plain", "plainx", false},
  };
  for (const auto& c : cases) {
    // The sent pair comes first, the stored pair second. "plai" and "plainx" would pass a
    // comparison that stopped at the shorter length.
    EXPECT_EQ(CheckBasicCredentials("u", c.sent, "u", c.stored), c.ok) << c.stored;
  }
}

TEST_F(BasicAuthTest, AMalformedHashNeverMatches) {
  // Unlike "$6" in the test above, "$6$" already counts as a hash. Sending the stored text itself
  // would succeed if a failed crypt fell back to comparing plain text.
  for (const char* stored : {"$6$", "$2b$99$short", "$y$"}) {
    EXPECT_FALSE(CheckBasicCredentials("u", stored, "u", stored)) << stored;
    EXPECT_FALSE(CheckBasicCredentials("u", "", "u", stored)) << stored;
  }
}

// What can be told on the event loop, and what needs a hash (and so another thread).
TEST_F(BasicAuthTest, QuickVerdictNeedsNoHashOrSaysItCannotTell) {
  const std::string hash = hashOf("$6$", "quick-right");
  credentials("admin", hash);
  // This full check must come first: it puts the password and hash among the remembered ones,
  // which the "remembered" cases below depend on.
  ASSERT_TRUE(passes(basic("admin:quick-right"))) << "a hash check that is remembered";
  const std::string unchecked = hashOf("$6$", "quick-right");  // another salt: not remembered
  const struct {
    const char* why;
    const char* user;
    std::string stored;
    std::string header;
    std::optional<bool> want;
  } cases[] = {
      {"nothing demanded", "", "", "", true},
      {"no credentials", "admin", hash, "", false},
      {"another scheme", "admin", hash, "Bearer abc", false},
      {"plain text, right", "admin", "plain", basic("admin:plain"), true},
      {"plain text, wrong", "admin", "plain", basic("admin:plainx"), false},
      {"plain text, wrong user", "admin", "plain", basic("Admin:plain"), false},
      {"remembered hash check", "admin", hash, basic("admin:quick-right"), true},
      {"remembered password, wrong user", "admin", hash, basic("root:quick-right"), false},
      {"a hash not yet checked", "admin", unchecked, basic("admin:quick-right"), std::nullopt},
      {"a wrong password needs the hash", "admin", hash, basic("admin:quick-wrong"), std::nullopt},
      {"so does a wrong user", "admin", hash, basic("root:quick-wrong"), std::nullopt},
  };
  // The configuration changes with every case, so the remembered check must outlive the plain-text
  // cases that run in between. A known password leaves only the user to compare, which is why
  // "root:quick-right" is refused at once while "root:quick-wrong" stays undecided.
  for (const auto& c : cases) {
    credentials(c.user, c.stored);
    EXPECT_EQ(QuickBasicAuth(request(c.header)), c.want) << c.why;
  }
}

TEST_F(BasicAuthTest, AStoredVerdictIsTakenInsteadOfTheCredentials) {
  credentials("admin", "secret");
  // The verdict disagrees with the credentials in the first two cases, so a pass or refusal there
  // can only come from the verdict.
  const struct {
    const char* why;
    std::string header;
    bool verdict;
    bool ok;
  } cases[] = {
      {"granted, no credentials", "", true, true},
      {"refused, right credentials", basic("admin:secret"), false, false},
      {"refused, wrong credentials", basic("admin:wrong"), false, false},
  };
  for (const auto& c : cases) {
    MemoryResponseWriter w;
    EXPECT_EQ(passes(c.header, &w, c.verdict), c.ok) << c.why;
    if (!c.ok) {
      EXPECT_EQ(w.Status(), 401) << c.why;
      EXPECT_EQ(w.body(), "Unauthorized.\n") << c.why;
      EXPECT_EQ(w.GetHeader().Get("WWW-Authenticate"), "Basic realm=\"Restricted\"") << c.why;
    }
  }
  credentials("admin", "");
  EXPECT_TRUE(passes("", nullptr, false)) << "nothing demanded: a refusal stored earlier is moot";
}

TEST_F(BasicAuthTest, APasswordWithANulByteNeverMatches) {
  // The explicit length keeps all 10 bytes (5 + NUL + 4). Built from the literal alone, the string
  // would end at "right" and be the correct password.
  const std::string with_nul("right\0tail", 10);
  credentials("admin", hashOf("$6$", "right"));
  EXPECT_FALSE(passes(basic("admin:" + with_nul))) << "crypt would stop reading at the NUL";
  // Shows that the hash itself works, so the refusal above is due to the NUL.
  EXPECT_TRUE(passes(basic("admin:right")));
  credentials("admin", "right");
  // Plain text needs the same check, as a C string comparison would also stop at the NUL and
  // accept.
  EXPECT_FALSE(passes(basic("admin:" + with_nul)));
}

}  // namespace
}  // namespace tarvex::server
