// TLS serving end to end: what the handshake accepts and refuses (openssl s_client), the ALPN
// choice, and HTTP/1.1 over TLS for a client that does not offer h2.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/send_file_cases.h"
#include "h2_test_support.h"
#include "platform/http/drain.h"
#include "support/harness.h"

namespace tarvex::platform::http {
namespace {

using test::Protocol;
using test::TestServer;
using ::testing::HasSubstr;

struct Handshake {
  std::optional<int> status;
  std::string out;  // stdout and stderr of s_client
};

// One openssl s_client handshake with the given options; stdin is /dev/null, so it ends right
// after the handshake.
Handshake sClient(int port, std::vector<std::string> options) {
  test::TempDir dir;
  std::vector<std::string> args = {"/usr/bin/openssl", "s_client", "-connect",
                                   "127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), options.begin(), options.end());
  pid_t pid = test::SpawnProgram(args[0], args, {"PATH=/usr/bin:/bin"}, dir.path(),
                                 dir.path() + "/out", dir.path() + "/err");
  Handshake h;
  if (pid < 0) return h;
  h.status = test::WaitChild(pid, std::chrono::seconds(15));
  if (!h.status) {
    kill(pid, SIGKILL);
    test::WaitChild(pid, std::chrono::seconds(5));
  }
  h.out = test::ReadFile(dir.path() + "/out") + test::ReadFile(dir.path() + "/err");
  return h;
}

class TlsServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(
        Protocol::kHttps, HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
          w.Write(r.proto + " " + (r.tls ? "tls" : "plain"));
          co_return;
        }));
  }
  int port() const { return server_->port(); }
  std::unique_ptr<TestServer> server_;
};

TEST_F(TlsServingTest, HandshakePolicy) {
  struct Case {
    const char* why;
    std::vector<std::string> options;
    bool accepted;
    std::string shows;  // a line of s_client's report
  };
  const Case cases[] = {
      // SECLEVEL=0 lets the client really try the old protocol, so the refusal is ours.
      {"TLS 1.0 refused", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
      {"TLS 1.1 refused", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, ""},
      {"TLS 1.2 with a CBC (non-AEAD) suite refused",
       {"-tls1_2", "-cipher", "AES128-SHA"},
       false,
       ""},
      {"TLS 1.2 with RSA key exchange refused",
       {"-tls1_2", "-cipher", "AES128-GCM-SHA256"},
       false,
       ""},
      {"TLS 1.2 with ECDHE and AES-GCM accepted",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
       true,
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.2 with ChaCha20-Poly1305 accepted",
       {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
       true,
       "ECDHE-RSA-CHACHA20-POLY1305"},
      {"TLS 1.3 accepted", {"-tls1_3"}, true, "TLSv1.3"},
      // The server's order, whatever the client prefers.
      {"TLS 1.3: AES-128-GCM first",
       {"-tls1_3", "-ciphersuites",
        "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
       true,
       "Cipher is TLS_AES_128_GCM_SHA256"},
      {"TLS 1.3: ChaCha20-Poly1305 before AES-256-GCM",
       {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"},
       true,
       "Cipher is TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS 1.2: AES-128-GCM first",
       {"-tls1_2", "-cipher",
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256"},
       true,
       "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.2: ChaCha20-Poly1305 before AES-256-GCM",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305"},
       true,
       "Cipher is ECDHE-RSA-CHACHA20-POLY1305"},
      {"X25519 before P-256", {"-tls1_2", "-curves", "P-256:X25519"}, true, "X25519"},
      // TLS 1.3: the client's key share is taken unless it is of a costly group and the client
      // supports a cheap one; then a HelloRetryRequest asks for the cheap one.
      {"TLS 1.3: a P-384 share is retried as X25519",
       {"-tls1_3", "-groups", "P-384:X25519"},
       true,
       "Server Temp Key: X25519"},
      {"TLS 1.3: a P-521 share is retried as P-256",
       {"-tls1_3", "-groups", "P-521:P-256"},
       true,
       "Server Temp Key: ECDH, prime256v1"},
      {"TLS 1.3: a P-256 share is taken as it is",
       {"-tls1_3", "-groups", "P-256:X25519"},
       true,
       "Server Temp Key: ECDH, prime256v1"},
      {"TLS 1.3: P-384 alone is still served",
       {"-tls1_3", "-groups", "P-384"},
       true,
       "Server Temp Key: ECDH, secp384r1"},
      {"ALPN h2 chosen over http/1.1", {"-alpn", "http/1.1,h2"}, true, "ALPN protocol: h2"},
      {"ALPN http/1.1 alone", {"-alpn", "http/1.1"}, true, "ALPN protocol: http/1.1"},
      {"unknown ALPN: no protocol, no failure", {"-alpn", "spdy/3"}, true, "No ALPN negotiated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Handshake h = sClient(port(), c.options);
    ASSERT_TRUE(h.status.has_value()) << "s_client did not end";
    if (c.accepted) {
      EXPECT_EQ(*h.status, 0) << h.out;
      EXPECT_THAT(h.out, HasSubstr(c.shows));
    } else {
      EXPECT_NE(*h.status, 0) << h.out;
      // The server's alert, not a client that declined to try.
      EXPECT_THAT(h.out, HasSubstr("alert")) << h.out;
      EXPECT_THAT(h.out, ::testing::Not(HasSubstr("Cipher is ECDHE"))) << h.out;
    }
  }
}

size_t collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

TEST_F(TlsServingTest, ProtocolFollowsWhatTheClientOffers) {
  struct Case {
    const char* why;
    long curl_version;
    long want_version;
    std::string want_body;
  };
  const Case cases[] = {
      {"h2 offered", CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_2_0, "HTTP/2.0 tls"},
      {"only http/1.1 offered", CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1, "HTTP/1.1 tls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CURL* curl = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(port()) + "/";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, c.curl_version);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    curl_easy_cleanup(curl);
    ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(version, c.want_version);
    EXPECT_EQ(body, c.want_body);
  }
}

TEST_F(TlsServingTest, ClientWithoutAlpnGetsHttp11) {
  test::RawH2Client client;
  ASSERT_TRUE(client.ConnectTls(port(), {}));
  EXPECT_EQ(client.alpn(), "");
  ASSERT_TRUE(client.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string reply;
  ASSERT_TRUE(client.ReadRawUntilClosed(&reply));
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 tls"));
}

// One TLS 1.3 connection of a client with the given key exchange groups, offering session (when
// not null): a GET with Connection: close, read to the server's close. The session it was given
// (for the next connection), whether it resumed, the group it used, and whether the reply
// ended with a close_notify.
struct Resumed {
  SSL_SESSION* next = nullptr;
  bool reused = false;
  int group = 0;
  bool close_notify = false;
  std::string reply;
};
Resumed connectWith(int port, const char* groups, SSL_SESSION* session) {
  Resumed r;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx, groups);
  int fd = test::ConnectLoopback(port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  if (fd >= 0) {
    SSL_set_fd(ssl, fd);
    if (session) SSL_set_session(ssl, session);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, get.data(), static_cast<int>(get.size())) > 0) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) r.reply.append(buf, static_cast<size_t>(n));
      r.close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
      r.reused = SSL_session_reused(ssl) == 1;
      r.group = SSL_get_negotiated_group(ssl);
      r.next = SSL_get1_session(ssl);
    }
  }
  // Marked as shut down without sending anything (the server has closed), so that freeing the
  // connection leaves its session resumable.
  SSL_set_quiet_shutdown(ssl, 1);
  SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (fd >= 0) ::close(fd);
  return r;
}

// A client that prefers P-384 but also supports X25519 is asked for X25519 on every connection,
// a resumed one too (the ticket's key and binder go through the retry); one that knows only
// P-384 gets it. Each reply ends with close_notify.
TEST_F(TlsServingTest, ResumptionGoesThroughTheRetryForACheapGroup) {
  struct Case {
    const char* groups;
    int want_group;
  };
  const Case cases[] = {{"P-384:X25519", NID_X25519}, {"P-384", NID_secp384r1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    Resumed first = connectWith(port(), c.groups, nullptr);
    ASSERT_NE(first.next, nullptr);
    EXPECT_FALSE(first.reused);
    EXPECT_EQ(first.group, c.want_group);
    EXPECT_TRUE(first.close_notify);
    EXPECT_THAT(first.reply, HasSubstr("HTTP/1.1 tls"));
    ASSERT_TRUE(SSL_SESSION_is_resumable(first.next));
    Resumed again = connectWith(port(), c.groups, first.next);
    SSL_SESSION_free(first.next);
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.group, c.want_group);
    EXPECT_TRUE(again.close_notify);
    EXPECT_THAT(again.reply, HasSubstr("HTTP/1.1 tls"));
    if (again.next) SSL_SESSION_free(again.next);
  }
}

// Reads until the server ends the connection: true when it ended with a close_notify, false
// for a bare close or when timeout passed first.
bool readUntilCloseNotify(test::RawH2Client& c, std::string* out,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    int n = SSL_read(c.ssl(), buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    int err = SSL_get_error(c.ssl(), n);
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN) return true;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
    pollfd p{c.fd(), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  return false;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// A keep-alive connection between requests waits without a coroutine when nothing of it is at
// hand, and in its coroutine when bytes are (the rest of a record, a request that came with the
// previous one): either way the next request is served, and the idle timeout ends the
// connection with a close_notify.
TEST(TlsKeepAlive, NextRequestIsServedAfterAWaitAndTheIdleTimeoutSendsCloseNotify) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each one SSL_write, a pause after it
    size_t responses;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Several records, of which the server's reads leave some for later.
  const std::string big =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40000, 'p') + "\r\n\r\n";
  const Case cases[] = {
      {"one request, then another after an idle moment", {get, get}, 2},
      {"two requests in one record", {get + get}, 2},
      {"a large request and a small one in one write", {big + get}, 2},
      {"a request split over two records, the second after a pause",
       {get.substr(0, 10), get.substr(10)},
       1},
  };
  TestServer server(Protocol::kHttps,
                    HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                      w.Write("ok");
                      co_return;
                    }),
                    ServerOptions{.idle_timeout = std::chrono::milliseconds(400)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawH2Client client;
    ASSERT_TRUE(client.ConnectTls(server.port(), {}));
    std::string got;
    for (const std::string& w : c.writes) {
      ASSERT_TRUE(client.WriteRaw(w));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      client.ReadRawSome(&got, std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(readUntilCloseNotify(client, &got, std::chrono::seconds(5)));
    EXPECT_EQ(count(got, "HTTP/1.1 200"), c.responses) << got;
  }
}

// A file under TLS is framed as on a plain connection (the same cases): by its length (never
// beyond the one declared), in a chunk without one, and a file shorter than promised ends the
// connection once what it had has gone.
TEST(TlsWrite, SendFileFramesTheFileLikeBufferedBytes) {
  int file = ::memfd_create("ten", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "0123456789", 10), 10);
  const test::SendFileCase* current = nullptr;
  TestServer server(Protocol::kHttps,
                    HandlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                      w.GetHeader().Set("Content-Type", "application/octet-stream");
                      if (current->declared) w.GetHeader().Set("Content-Length", current->declared);
                      co_await w.SendFile(file, current->offset, current->count);
                    }));
  for (const test::SendFileCase& c : test::SendFileCases()) {
    SCOPED_TRACE(c.why);
    current = &c;
    test::RawH2Client client;
    ASSERT_TRUE(client.ConnectTls(server.port(), {}));
    ASSERT_TRUE(client.WriteRaw(
        "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(client.ReadRawUntilClosed(&got, std::chrono::seconds(5)));
    size_t body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << got;
    EXPECT_TRUE(got.substr(body_at + 4).starts_with(c.want_body)) << got;
    EXPECT_EQ(count(got, "HTTP/1.1 200"), c.kept ? 2u : 1u) << got;
  }
  ::close(file);
}

// A long reply over TLS is bounded by lack of progress, not as a whole: a client that reads
// slowly but steadily gets all of a reply that takes several bounds to send, and one that stops
// reading is cut about a bound later. Both ways of sending a body: one flush of it all, and a
// file.
TEST(TlsWrite, BoundedByLackOfProgressNotByTheWholeReply) {
  constexpr size_t kBody = 12 << 20;  // far more than the socket buffers on both sides hold
  constexpr auto kBound = std::chrono::milliseconds(500);
  struct Outcome {
    std::mutex m;
    bool done = false;
    boost::system::error_code ec;
  };
  auto out = std::make_shared<Outcome>();
  int file = ::memfd_create("body", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::ftruncate(file, kBody), 0);
  TestServer server(
      Protocol::kHttps,
      HandlerFunc([out, file](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        boost::system::error_code ec;
        w.GetHeader().Set("Content-Length", std::to_string(kBody));
        if (r.url.path == "/file") {
          ec = co_await w.SendFile(file, 0, kBody);
        } else {
          w.Write(std::string(kBody, '\0'));
          ec = co_await w.Flush();
        }
        std::lock_guard lock(out->m);
        out->done = true;
        out->ec = ec;
      }),
      ServerOptions{.io_timeout = kBound});
  struct Case {
    const char* name;
    const char* path;
    std::chrono::milliseconds pause;  // after the first MiB the client reads nothing this long
    bool complete;
  };
  const Case cases[] = {
      {"one flush, steady reader", "/flush", {}, true},
      {"file, steady reader", "/file", {}, true},
      {"one flush, reader stops", "/flush", 4 * kBound, false},
      {"file, reader stops", "/file", 4 * kBound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(out->m);
      out->done = false;
    }
    test::RawH2Client client;
    ASSERT_TRUE(client.ConnectTls(server.port(), {}));
    int small = 64 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client.WriteRaw(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // About 6 MB/s: the whole reply takes four bounds and more.
    std::string got;
    auto began = std::chrono::steady_clock::now();
    bool paused = false;
    auto bodyBytes = [&got] {
      size_t head_end = got.find("\r\n\r\n");
      return head_end == std::string::npos ? 0 : got.size() - head_end - 4;
    };
    char buf[16384];
    for (size_t step = 0; bodyBytes() < kBody;) {
      int n = SSL_read(client.ssl(), buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else {
        int err = SSL_get_error(client.ssl(), n);
        ERR_clear_error();
        if (err != SSL_ERROR_WANT_READ) break;
        pollfd p{client.fd(), POLLIN, 0};
        ::poll(&p, 1, 50);
      }
      if (got.size() >= step + 64 * 1024) {
        step = got.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!paused && got.size() > (1 << 20) && c.pause.count() > 0) {
        paused = true;
        std::this_thread::sleep_for(c.pause);
      }
      if (std::chrono::steady_clock::now() - began > std::chrono::seconds(20)) break;
    }
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    size_t body = bodyBytes();
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(out->m);
        if (out->done) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(out->m);
    ASSERT_TRUE(out->done);
    if (c.complete) {
      EXPECT_EQ(body, kBody);
      EXPECT_FALSE(out->ec) << out->ec.message();
      EXPECT_GT(std::chrono::steady_clock::now() - began, 2 * kBound);
    } else {
      EXPECT_LT(body, kBody);
      EXPECT_EQ(out->ec, asio::error::timed_out) << out->ec.message();
    }
  }
  ::close(file);
}

}  // namespace
}  // namespace tarvex::platform::http

namespace tarvex::platform::http {
namespace {

// A drain closes TLS connections that wait for a next request after the short grace, both one
// that served a request and one that never sent a byte (a TLS 1.3 server's tickets still wait
// for its first write, so that one waits in its coroutine). Last in this file: the drain is
// process-wide.
TEST(TlsDrain, WaitingConnectionsCloseSoonAfterTheDrain) {
  net::EventLoops& loops = net::EventLoops::Default();
  TestServer server(Protocol::kHttps,
                    HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                      w.Write("ok");
                      co_return;
                    }),
                    ServerOptions{.idle_timeout = std::chrono::seconds(20)}, loops);
  test::RawH2Client fresh, used;
  ASSERT_TRUE(fresh.ConnectTls(server.port(), {}));
  ASSERT_TRUE(used.ConnectTls(server.port(), {}));
  std::string got_used;
  ASSERT_TRUE(used.WriteRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (got_used.find("ok") == std::string::npos &&
         used.ReadRawSome(&got_used, std::chrono::milliseconds(500))) {
  }
  ASSERT_NE(got_used.find("ok"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  StartDrain(loops);
  std::string got_fresh;
  // Far below the 20 s idle timeout.
  EXPECT_TRUE(readUntilCloseNotify(used, &got_used, std::chrono::seconds(3)))
      << "a TLS connection that served a request outlived the drain's grace";
  EXPECT_TRUE(readUntilCloseNotify(fresh, &got_fresh, std::chrono::seconds(3)))
      << "a fresh TLS connection outlived the drain's grace";
}

}  // namespace
}  // namespace tarvex::platform::http
