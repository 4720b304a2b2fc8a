// Server TLS contexts: loading failures come back as errors that name the file, the protocol
// and cipher policy holds, and ALPN picks h2 before http/1.1.
#include "platform/http/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/http/tls_tickets.h"

namespace tarvex::platform::http {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened yields an empty string rather than an error, because nothing is
// copied into the stream. Binary mode keeps the bytes unchanged.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// Self-signed EC certificates made once for the suite with the openssl tool.
class TlsContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // rather than a pointer to a literal. Assigning the result to dir_ copies the name before the
    // array goes out of scope.
    char tmpl[] = "/tmp/tarvex-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* name : {"a", "b"}) {
      // Each pass makes a separate key, so b-key.pem cannot fit a-cert.pem. The -nodes option
      // leaves the keys unencrypted, and timeout keeps a stuck tool from hanging the suite.
      std::string cmd =
          "timeout 30 openssl req -x509 -newkey ec -pkeyopt "
          "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost -keyout " +
          path(std::string(name) + "-key.pem") + " -out " + path(std::string(name) + "-cert.pem") +
          " >/dev/null 2>&1";
      // The tool's output is thrown away, so the command itself is printed to let a failure be
      // reproduced by hand.
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // This is the key of a-cert.pem again, only encrypted. Since it would otherwise match, the
    // missing passphrase is the sole reason for loading it to fail.
    std::string enc = "timeout 30 openssl pkey -in " + path("a-key.pem") +
                      " -aes256 -passout pass:secret -out " + path("enc-key.pem") +
                      " >/dev/null 2>&1";
    ASSERT_EQ(std::system(enc.c_str()), 0);
    // Order matters: the first certificate is the leaf and has to belong to a-key.pem. Certificate
    // b did not sign a; it merely serves as a second entry to be kept.
    writeAll(path("chain.pem"), readAll(path("a-cert.pem")) + readAll(path("b-cert.pem")));
    writeAll(path("garbage.pem"), "this is not PEM\n");
    // A directory exists and can even be opened for reading on Linux, so it exercises a different
    // failure from a missing file.
    fs::create_directory(path("dir.pem"));
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::string path(const std::string& name) { return dir_ + "/" + name; }

  static std::string dir_;
};
// A static member that is not inline needs this one definition outside the class.
std::string TlsContextTest::dir_;

TEST_F(TlsContextTest, ValidFilesGiveContextWithOurPolicy) {
  auto ctx = NewServerTlsContext(path("a-cert.pem"), path("a-key.pem"));
  ASSERT_TRUE(ctx) << ctx.error().message();
  // The handle is borrowed from the context, so ctx must stay alive for as long as c is used.
  SSL_CTX* c = (*ctx)->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(c), TLS1_3_VERSION);
  uint64_t opts = SSL_CTX_get_options(c);
  EXPECT_TRUE(opts & SSL_OP_NO_COMPRESSION);
  EXPECT_TRUE(opts & SSL_OP_NO_RENEGOTIATION);
  EXPECT_TRUE(opts & SSL_OP_CIPHER_SERVER_PREFERENCE);

  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(c);
  ASSERT_NE(ciphers, nullptr);
  // Without this check an empty cipher list would skip the loop below and pass unnoticed.
  ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    std::string name = SSL_CIPHER_get_name(cipher);
    EXPECT_TRUE(SSL_CIPHER_is_aead(cipher)) << name;
    // TLS 1.3 suites leave the key exchange to the handshake; TLS 1.2 ones must be ECDHE.
    int kx = SSL_CIPHER_get_kx_nid(cipher);
    EXPECT_TRUE(kx == NID_kx_ecdhe || kx == NID_kx_any) << name;
  }
}

TEST_F(TlsContextTest, ChainCertificatesAfterTheLeafAreKept) {
  auto ctx = NewServerTlsContext(path("chain.pem"), path("a-key.pem"));
  ASSERT_TRUE(ctx) << ctx.error().message();
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs((*ctx)->native_handle(), &chain), 1);
  ASSERT_NE(chain, nullptr);
  // OpenSSL keeps the leaf apart from the extra chain, so the two certificates in chain.pem leave
  // a count of one. The get0 call hands over no ownership, so the stack must not be freed here.
  EXPECT_EQ(sk_X509_num(chain), 1);
}

// Every loading failure is an error value whose message names the failing file.
TEST_F(TlsContextTest, LoadingFailuresAreErrorsNamingTheFile) {
  struct Case {
    const char* why;
    std::string cert, key;
    std::string named_file;  // must appear in the message
    std::string reason;      // and so must this
    // Compared as a generic condition, so the error may come from a category of its own as long as
    // that category declares the two equivalent.
    boost::system::errc::errc_t condition;
  };
  namespace errc = boost::system::errc;
  // For the empty path the expected text is the quoted phrase, because an empty substring would
  // match every message. Where the certificate is also passed as the key, the file name cannot
  // tell the two roles apart, so the words "private key" do.
  const Case cases[] = {
      {"certificate file missing", path("none-cert.pem"), path("a-key.pem"), path("none-cert.pem"),
       "No such file", errc::no_such_file_or_directory},
      {"key file missing", path("a-cert.pem"), path("none-key.pem"), path("none-key.pem"),
       "No such file", errc::no_such_file_or_directory},
      {"key of another certificate", path("a-cert.pem"), path("b-key.pem"), path("b-key.pem"),
       "does not match", errc::invalid_argument},
      {"certificate file is no PEM", path("garbage.pem"), path("a-key.pem"), path("garbage.pem"),
       "no PEM certificate", errc::invalid_argument},
      {"key file holds a certificate", path("a-cert.pem"), path("a-cert.pem"), path("a-cert.pem"),
       "private key", errc::invalid_argument},
      // Must fail rather than wait for a passphrase on the terminal.
      {"encrypted key without passphrase", path("a-cert.pem"), path("enc-key.pem"),
       path("enc-key.pem"), "private key", errc::invalid_argument},
      {"certificate path is a directory", path("dir.pem"), path("a-key.pem"), path("dir.pem"),
       "directory", errc::is_a_directory},
      {"empty certificate path", "", path("a-key.pem"), "certificate file \"\"", "No such file",
       errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto ctx = NewServerTlsContext(c.cert, c.key);
    ASSERT_FALSE(ctx);
    std::string message = ctx.error().message();
    EXPECT_THAT(message, HasSubstr(c.named_file));
    EXPECT_THAT(message, HasSubstr(c.reason));
    // Callers may test the generic condition behind the message.
    EXPECT_TRUE(ctx.error() == boost::system::errc::make_error_condition(c.condition)) << message;
  }
}

TEST_F(TlsContextTest, ErrorMessageOutlivesLaterFailures) {
  auto first = NewServerTlsContext(path("x-cert.pem"), path("a-key.pem"));
  ASSERT_FALSE(first);
  // A Boost error_code holds a number and a category pointer, not the text, so the message is
  // looked up again when asked for. The twenty failures that follow each name a different file and
  // would expose a shared buffer being overwritten.
  boost::system::error_code kept = first.error();
  for (int i = 0; i < 20; ++i) {
    (void)NewServerTlsContext(path("y" + std::to_string(i) + ".pem"), path("a-key.pem"));
  }
  EXPECT_THAT(kept.message(), HasSubstr("x-cert.pem"));
}

// Builds the ALPN wire form, one length byte before each name: {"h2", "http/1.1"} becomes 1+2+1+8
// = 12 bytes. A name must fit the single length byte, so 255 characters is the limit.
std::string offer(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view n : names) {
    out.push_back(static_cast<char>(n.size()));
    out.append(n);
  }
  return out;
}

TEST(ChooseAlpnProtocol, PrefersH2ThenHttp11) {
  struct Case {
    const char* why;
    std::string offer;
    std::string_view want;
  };
  // The malformed offers pass explicit lengths because a leading zero byte would otherwise end the
  // string at once. In the zero-length case a well-formed h2 entry follows and the answer is still
  // empty, so one bad entry rejects the whole offer.
  const Case cases[] = {
      {"both, client prefers http/1.1: the server's order wins", offer({"http/1.1", "h2"}), "h2"},
      {"both in the usual order", offer({"h2", "http/1.1"}), "h2"},
      {"only http/1.1", offer({"http/1.1"}), "http/1.1"},
      {"h2 among unknown ones", offer({"spdy/3", "h2", "acme-tls/1"}), "h2"},
      {"neither: no ALPN at all", offer({"spdy/3", "h2c"}), ""},
      {"prefixes of names do not count", offer({"h", "http/1.10"}), ""},
      {"empty offer", "", ""},
      {"length running past the end", std::string("\x05h2", 3), ""},
      {"zero-length name is malformed", std::string("\x00\x02h2", 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string_view got = ChooseAlpnProtocol(c.offer);
    EXPECT_EQ(got, c.want);
    // An empty answer means no protocol was chosen and need not point anywhere.
    if (!got.empty()) {
      // OpenSSL keeps a pointer to the answer: it must point into the client's offer.
      EXPECT_GE(got.data(), c.offer.data());
      // Equality is allowed because the chosen name may be the last one, ending exactly where the
      // offer ends.
      EXPECT_LE(got.data() + got.size(), c.offer.data() + c.offer.size());
    }
  }
}

// Extension bodies in wire form: a two-byte length, then the entries.
std::string withLength(const std::string& body) {
  // The high byte goes first, so a body of 101 bytes starts with 00 65 in hex. The braces matter:
  // with parentheses the two values would be taken as a repeat count and a fill character.
  return std::string{static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)} +
         body;
}
std::string u16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
// key_share entries: each a group with a key of key_len bytes.
std::string shares(std::initializer_list<unsigned> groups, size_t key_len = 32) {
  // One P-384 share with a 97-byte key gives 2+2+97 = 101 bytes, or 103 with the list length in
  // front. All groups in a call get the same key length.
  std::string body;
  for (unsigned g : groups)
    body += u16(g) + u16(static_cast<unsigned>(key_len)) + std::string(key_len, 'k');
  return withLength(body);
}
std::string groupList(std::initializer_list<unsigned> groups) {
  std::string body;
  for (unsigned g : groups) body += u16(g);
  return withLength(body);
}

TEST(WantsCheaperKeyShare, RetriesOnlyForACostlyShareWhenACheapGroupIsSupported) {
  constexpr unsigned kX25519 = 0x1d, kP256 = 0x17, kP384 = 0x18, kP521 = 0x19, kGrease = 0x0a0a;
  struct Case {
    const char* why;
    std::string key_share;
    std::string groups;
    bool want;
  };
  // Apart from the empty body, the malformed cases pair a P-384 share with X25519 support, as the
  // first case does, so only the damage turns the answer to false. The GREASE case gives P-384 a
  // one-byte key and still expects true, so the key size is not held against the group.
  const Case cases[] = {
      {"P-384 share, X25519 supported", shares({kP384}, 97), groupList({kP384, kX25519}), true},
      {"P-521 share, P-256 supported", shares({kP521}, 133), groupList({kP521, kP256}), true},
      {"GREASE and P-384 shares, X25519 supported", shares({kGrease, kP384}, 1),
       groupList({kGrease, kP384, kX25519}), true},
      {"X25519 share", shares({kX25519}), groupList({kP384, kX25519}), false},
      {"P-256 share kept: cheap enough", shares({kP256}, 65), groupList({kP256, kX25519}), false},
      {"a cheap share beside a costly one", shares({kP384, kX25519}), groupList({kP384, kX25519}),
       false},
      {"only costly groups supported", shares({kP384}, 97), groupList({kP384, kP521}), false},
      {"no share: a retry comes anyway", shares({}), groupList({kP384, kX25519}), false},
      {"key running past the end", shares({kP384}, 97).substr(0, 50), groupList({kP384, kX25519}),
       false},
      {"list length says more than there is", withLength(u16(kP384) + u16(4) + "kkkk") + "x",
       groupList({kP384, kX25519}), false},
      {"share entry cut inside its head", withLength(u16(kP384) + "\x01"),
       groupList({kP384, kX25519}), false},
      {"empty key_share body", "", groupList({kX25519}), false},
      {"odd supported_groups", shares({kP384}, 97),
       groupList({kP384, kX25519}) + std::string(1, '\0'), false},
      {"supported_groups length wrong", shares({kP384}, 97), u16(6) + u16(kP384) + u16(kX25519),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(WantsCheaperKeyShare(c.key_share, c.groups), c.want);
  }
}

// Ticket keys: the same secret and hour give the same key (another worker accepts the ticket),
// another hour or another secret a different one; a bad hex secret is refused.
TEST(TicketKeys, FollowTheSecretAndTheHour) {
  // The secret is shared state that TicketKeyFor reads implicitly, so it has to be set before any
  // key is derived. 64 hex digits stand for 32 bytes.
  ASSERT_TRUE(SetTicketSecretHex(std::string(64, '1')));
  TicketKey a = TicketKeyFor(1000), again = TicketKeyFor(1000), next = TicketKeyFor(1001);
  EXPECT_EQ(a.hour, 1000u);
  EXPECT_EQ(a.name, again.name);
  EXPECT_EQ(a.aes, again.aes);
  EXPECT_EQ(a.hmac, again.hmac);
  EXPECT_NE(a.name, next.name);
  EXPECT_NE(a.aes, next.aes);
  // Encryption and authentication must not share key material, even within one hour.
  EXPECT_NE(a.aes, a.hmac);
  for (const char* bad :
       {"", "12", "not hex at all, and long enough to be a secret of 32 bytes.."}) {
    EXPECT_FALSE(SetTicketSecretHex(bad)) << bad;
  }
  EXPECT_EQ(TicketKeyFor(1000).aes, a.aes);  // a refused secret changes nothing
  // The same hour under a new secret must give a new key. This secret stays in force after the
  // test, so a later test that depends on one should set its own.
  ASSERT_TRUE(SetTicketSecretHex(std::string(64, '2')));
  EXPECT_NE(TicketKeyFor(1000).aes, a.aes);
  EXPECT_EQ(NewTicketSecretHex().size(), 64u);
  // Two calls in a row must differ, which a fixed or cached value would fail.
  EXPECT_NE(NewTicketSecretHex(), NewTicketSecretHex());
}

}  // namespace
}  // namespace tarvex::platform::http
