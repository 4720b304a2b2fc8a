// The proxy handler served by the real HTTP server (in process, on loopback), with upstreams
// made by the test: balancing and stickiness, the updaters, hop-by-hop fields, bodies both
// ways, a large download in flat memory, the Upgrade tunnel, failures and smuggling attempts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/proxy/upstream_pool.h"
#include "proxy_test_support.h"

namespace tarvex::test {
namespace {

using namespace proxye2e;
using proxytest::okReply;
using proxytest::Reply;
using tcp = asio::ip::tcp;

// Runs every case over HTTP/1.1 (plain) and HTTP/2 (TLS, negotiated by ALPN).
class ProxyE2E : public ::testing::TestWithParam<Protocol> {
 protected:
  // Lets a case leave out what HTTP/1.1 alone has: connection-specific fields and chunked request
  // bodies.
  bool h2() const { return GetParam() == Protocol::kHttp2; }

  // Must run before url() or get(), which dereference front_. On a second call the new server is
  // built before the old one is destroyed, so the table-driven cases reset front_ themselves
  // first.
  void front(http::HandlerPtr h) {
    front_ = std::make_unique<TestServer>(GetParam(), std::move(h));
  }
  std::string url(const std::string& path) const { return front_->Url(path); }
  HttpReply get(const std::string& path, HttpOptions opts = {}) {
    return front_->Fetch(path, std::move(opts));
  }

  // Belongs to the fixture and is destroyed after the test body's locals: a test's upstreams are
  // gone before the front that points at them stops.
  std::unique_ptr<TestServer> front_;
};

// Each TEST_P runs once per protocol. The ProxyE2EPlain cases stand outside this and run once,
// because they write raw HTTP/1.1, need a special upstream or call the proxy directly.
INSTANTIATE_TEST_SUITE_P(Protocols, ProxyE2E, ::testing::Values(Protocol::kHttp1, Protocol::kHttp2),
                         ProtocolParamName);

// The requests carry no cookie, so the counter alone chooses: request i goes to upstream i mod 3,
// and the reply's s cookie holds that index.
TEST_P(ProxyE2E, RoundRobinMarksEachReplyWithItsUpstream) {
  Upstream u0(echo("u0")), u1(echo("u1")), u2(echo("u2"));
  auto h = handlerFor(proxyPath({u0.url(), u1.url(), u2.url()}));
  front(h);
  std::vector<std::string> names, cookies;
  for (int i = 0; i < 5; ++i) {
    auto r = get("/app/x");
    ASSERT_EQ(r.status, 200) << r.curl_code;
    names.push_back(upstreamName(r));
    cookies.push_back(r.Header("Set-Cookie"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"u0", "u1", "u2", "u0", "u1"}));
  EXPECT_EQ(cookies, (std::vector<std::string>{"s=0", "s=1", "s=2", "s=0", "s=1"}));
  // The counter holds the next index, already wrapped to the list: five picks starting from 0
  // leave 5 mod 3 = 2.
  EXPECT_EQ(h->count.load(), 2);
}

// One row: the cookie sent, the upstream expected to answer, and the exact Set-Cookie values in
// the order the client gets them.
struct StickyCase {
  const char* why;
  std::string cookie;
  std::string upstream;
  std::vector<std::string> set_cookies;
};

// The cookie's number is an index into the four upstreams: 0 is u0, 1 is u1, 2 is own and 3 is
// capital. "s=9" and "s=-2" fall outside 0..3 and go to the counter, which stands at 0 in a new
// handler, hence u0.
TEST_P(ProxyE2E, StickyCookieChoosesTheUpstream) {
  Upstream u0(echo("u0")), u1(echo("u1"));
  // This upstream sets the sticky cookie's name itself, so the proxy must add no second s behind
  // it.
  Upstream own([](const std::string&, int, int) {
    return Reply{okReply("own\n", "Set-Cookie: s=mine; Path=/\r\n")};
  });
  // Cookie names are case-sensitive: S does not count as the sticky cookie, so the proxy's own s=3
  // is added after it.
  Upstream capital([](const std::string&, int, int) {
    return Reply{okReply("capital\n", "Set-Cookie: S=1\r\n")};
  });
  const StickyCase cases[] = {
      {"s=1 sticks to upstream 1", "s=1", "u1", {"s=1"}},
      {"s=abc means upstream 0", "s=abc", "u0", {"s=0"}},
      {"outside the list: round-robin, and the reply says where it went", "s=9", "u0", {"s=0"}},
      {"negative: round-robin", "s=-2", "u0", {"s=0"}},
      {"the upstream's own s is kept", "s=2", "own", {"s=mine; Path=/"}},
      {"a capital S is another cookie", "s=3", "capital", {"S=1", "s=3"}},
  };
  for (const auto& c : cases) {
    // A new handler per row puts the counter back to 0; with a shared one the round-robin rows
    // would depend on the rows before them. The old front is stopped before its successor starts.
    front_.reset();
    auto h = handlerFor(proxyPath({u0.url(), u1.url(), own.url(), capital.url()}));
    front(h);
    for (int i = 0; i < 2; ++i) {  // twice: a sticky request never moves the counter
      HttpOptions o{.cookie = c.cookie};
      auto r = get("/app/", o);
      ASSERT_EQ(r.status, 200) << c.why;
      EXPECT_EQ(upstreamName(r), c.upstream) << c.why;
      EXPECT_EQ(r.Headers("Set-Cookie"), c.set_cookies) << c.why;
      // A second round-robin request would rightly go to u1, so rows that expect "s=0" make one
      // request. That includes "s=abc", which shares the expected value.
      if (c.set_cookies == std::vector<std::string>{"s=0"}) break;
    }
  }
}

// Semicolons and newlines both separate updaters, and the unknown "Bogus x" must neither fail the
// request nor stop the others. The upstream URL's own path, /ignored/base, must not show up in the
// request line.
TEST_P(ProxyE2E, UpdatersRewriteTheOutgoingRequest) {
  Upstream u(echo("u"));
  auto h = handlerFor(
      proxyPath({u.url() + "/ignored/base"},
                "HostSchemas $target; HeaderOrigin\nPath /app/ /v2/; RemoveCookie theme; Bogus x"));
  front(h);
  HttpOptions o;
  o.cookie = "a=1; theme=dark; b=2";
  auto r = get("/app/items?q=1", o);
  ASSERT_EQ(r.status, 200);
  std::string seen = seenRequest(r);
  // rfind with position 0 can match at the start alone, so this is a prefix test; the same form is
  // used throughout. `Path /app/ /v2/` turns /app/items into /v2/items and leaves the query as it
  // was.
  EXPECT_EQ(seen.rfind("GET /v2/items?q=1 HTTP/1.1\r\n", 0), 0u) << seen;
  // Cutting after "//" works for http and https alike and leaves host:port. Host must stay the
  // front's while Origin becomes the upstream's.
  std::string front_host = url("").substr(url("").find("//") + 2);
  EXPECT_NE(seen.find("\r\nHost: " + front_host + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nOrigin: " + u.url() + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nCookie: a=1; b=2\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("theme"), std::string::npos) << seen;
}

// The other updaters still run, but none of them sets a scheme, so the request fails before a
// connection is made: the log names the empty scheme and the upstream sees nothing.
TEST_P(ProxyE2E, WithoutHostSchemasEveryRequestGets502) {
  Upstream u(echo("u"));
  front(handlerFor(proxyPath({u.url()}, "HeaderOrigin; Path /app/ /")));
  // The front runs in this process, so its log lands on this stderr. The capture has to start
  // before the request and end after the reply.
  testing::internal::CaptureStderr();
  auto r = get("/app/x");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.Headers("Set-Cookie").empty());
  EXPECT_NE(err.find("http: proxy error: unsupported protocol scheme \"\"\n"), std::string::npos);
  EXPECT_TRUE(u->Requests().empty());
}

// A request line with a whole URL must be written by hand, so the exchange is raw. The same target
// is sent to two fronts, without and with HostSchemas, and the upstream it names must stay
// untouched by both.
TEST(ProxyE2EPlain, AbsoluteFormTargetDoesNotChooseTheUpstream) {
  Upstream named(echo("named")), configured(echo("configured"));
  const std::string named_host = named.url().substr(7);
  // Without HostSchemas the path has no destination; the client's URL must not become one.
  TestServer open(Protocol::kHttp1, handlerFor(proxyPath({configured.url()}, "")));
  testing::internal::CaptureStderr();
  std::string reply = RawExchange(open.port(), "GET http://" + named_host +
                                                   "/app/x HTTP/1.1\r\nHost: " + named_host +
                                                   "\r\nConnection: close\r\n\r\n");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.rfind("HTTP/1.1 502", 0), 0u) << reply.substr(0, 80);
  EXPECT_TRUE(named->Requests().empty());
  // With it, the request goes to the configured upstream whatever the target names.
  TestServer set(Protocol::kHttp1, handlerFor(proxyPath({configured.url()})));
  reply = RawExchange(set.port(), "GET http://" + named_host + "/app/x HTTP/1.1\r\nHost: " +
                                      named_host + "\r\nConnection: close\r\n\r\n");
  // The echo upstream's body is its name, a newline and the request as it arrived. The match
  // therefore proves both who answered and that the target was sent on as a plain path, without
  // the client's host.
  EXPECT_NE(reply.find("\r\n\r\nconfigured\nGET /app/x HTTP/1.1\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(named->Requests().empty());
}

TEST_P(ProxyE2E, UnreachableUpstreamGets502WithEmptyBody) {
  int port = FreePort();  // nothing listens there
  front(handlerFor(proxyPath({"http://127.0.0.1:" + std::to_string(port)})));
  testing::internal::CaptureStderr();
  auto r = get("/app/x");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  // A sticky cookie on a failed reply would send the client back to the same dead upstream.
  EXPECT_TRUE(r.Headers("Set-Cookie").empty());
  EXPECT_NE(err.find("http: proxy error: connect 127.0.0.1:" + std::to_string(port) +
                     ": Connection refused\n"),
            std::string::npos)
      << err;
}

// Both sides name a private field in Connection, which makes it hop-by-hop along with the standard
// ones. X-Custom and X-Up-Public are there to show that ordinary fields still pass.
TEST_P(ProxyE2E, HopByHopFieldsStayOnTheirHopAndTheClientIsNamed) {
  Upstream u([](const std::string& req, int, int) {
    // The body returns the request as received, so one exchange shows what was forwarded in each
    // direction.
    return Reply{okReply("u\n" + req,
                         "Connection: X-Up-Private\r\nX-Up-Private: 1\r\nKeep-Alive: timeout=9\r\n"
                         "X-Up-Public: 2\r\n")};
  });
  front(handlerFor(proxyPath({u.url()})));
  HttpOptions o{.headers = {"X-Forwarded-For: 203.0.113.9", "Proxy-Authorization: Basic eDp5",
                            "X-Custom: kept"}};
  if (!h2()) {  // HTTP/2 has no connection-specific fields (RFC 9113 8.2.2)
    o.headers.push_back("Connection: X-Private");
    o.headers.push_back("X-Private: secret");
    o.headers.push_back("Keep-Alive: timeout=5");
  }
  auto r = get("/app/h", o);
  ASSERT_EQ(r.status, 200);
  std::string seen = seenRequest(r);
  EXPECT_NE(seen.find("\r\nX-Forwarded-For: 203.0.113.9, 127.0.0.1\r\n"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("\r\nX-Custom: kept\r\n"), std::string::npos) << seen;
  // Over HTTP/2 the client sent only Proxy-Authorization of these; the other names then check that
  // the front adds none of its own.
  for (std::string gone : {"X-Private", "Keep-Alive", "Proxy-Authorization", "Connection:"}) {
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << " in " << seen;
  }
  EXPECT_EQ(r.Header("X-Up-Private"), "");
  EXPECT_EQ(r.Header("Keep-Alive"), "");
  EXPECT_EQ(r.Header("X-Up-Public"), "2");
}

TEST_P(ProxyE2E, PostBodiesArriveWhateverTheirFraming) {
  Upstream u(echo("u"));
  front(handlerFor(proxyPath({u.url()})));
  std::string big(3 << 20, '\0');
  // A repeating alphabet makes a lost or doubled piece shift what follows, so the comparison
  // catches it unless the piece is a multiple of 26 bytes long.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  for (bool chunked : {false, true}) {
    if (chunked && h2()) continue;  // HTTP/2 frames bodies itself
    // Both passes share one upstream; without this the second would find two requests and fail the
    // count below.
    u->ClearRequests();
    HttpOptions o{
        .method = "POST",
        .body = big,
    };
    if (chunked) o.headers = {"Transfer-Encoding: chunked"};
    auto r = get("/app/post", o);
    ASSERT_EQ(r.status, 200) << chunked;
    auto reqs = u->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string& seen = reqs[0];
    size_t head_end = seen.find("\r\n\r\n");
    std::string head = seen.substr(0, head_end + 4);
    std::string body = seen.substr(head_end + 4);
    // A client that states a length must have it passed on unchanged, with the body unframed
    // behind it.
    if (!chunked && !h2()) {
      EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(big.size()) + "\r\n"),
                std::string::npos)
          << head;
      EXPECT_EQ(body, big);
      continue;
    }
    // Without a length the body goes on chunked: undo the framing and compare.
    if (head.find("\r\nContent-Length: ") != std::string::npos) {
      // HTTP/2 can come here too: when the front passes a length on, there is no chunk framing to
      // undo.
      EXPECT_EQ(body, big);
      continue;
    }
    ASSERT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
    std::string plain;
    size_t pos = 0;
    // Each turn reads a hex size line, then that many bytes and their CRLF. For
    // "5\r\nhello\r\n0\r\n\r\n" the line ends at 1, the data starts at 3, and pos moves on by 5 +
    // 2 to 10, where size 0 ends the loop.
    for (;;) {
      size_t eol = body.find("\r\n", pos);
      size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      pos = eol + 2;
      if (n == 0) break;
      plain += body.substr(pos, n);
      pos += n + 2;
    }
    EXPECT_EQ(plain, big);
  }
}

TEST_P(ProxyE2E, UpstreamThatAnswersWhileItReadsStreamsBothWays) {
  // Echoes each piece of the body as soon as it arrives: neither direction may wait for the
  // other to finish, or both stall once the socket buffers are full.
  CoUpstream u([](tcp::socket s) -> asio::awaitable<void> {
    std::string buf;
    char tmp[65536];
    // The head may arrive in several reads, and the last of them may already hold the start of the
    // body.
    while (buf.find("\r\n\r\n") == std::string::npos) {
      size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
      buf.append(tmp, n);
    }
    size_t head_end = buf.find("\r\n\r\n") + 4;
    std::string lower = buf.substr(0, head_end);
    // Field names are case-insensitive, so the head is lowered before the search. The prefix
    // "content-length: " is 16 characters long, and stoull stops at the CR after the digits.
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    size_t cl = lower.find("content-length: ");
    if (cl == std::string::npos) co_return;  // this upstream takes bodies with a length only
    uint64_t left = std::stoull(lower.substr(cl + 16));
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(left) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    // Body bytes that came in with the head must be echoed and counted here; otherwise left would
    // never reach 0 and the loop would wait for bytes that were already taken.
    std::string first = buf.substr(head_end);
    left -= first.size();
    co_await asio::async_write(s, asio::buffer(first), asio::use_awaitable);
    while (left > 0) {
      size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
      left -= n;
      co_await asio::async_write(s, asio::buffer(tmp, n), asio::use_awaitable);
    }
  });
  front(handlerFor(proxyPath({u.url()})));
  // 24 MiB is meant to exceed what the socket buffers on the way can hold, so a proxy that
  // finished one direction before starting the other would hang until the 30 s timeout.
  std::string big(24 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + (i * 7) % 26);
  // The length is stated explicitly because the upstream above hangs up on a request without one.
  HttpOptions o{
      .method = "PUT",
      .headers = {"Content-Length: " + std::to_string(big.size())},
      .body = big,
      .timeout_ms = 30000,
  };
  auto r = get("/app/echo", o);
  ASSERT_EQ(r.status, 200) << r.curl_code;
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 24 MiB of text.
  EXPECT_TRUE(r.body == big) << "echo of " << r.body.size() << " bytes differs";
}

TEST_P(ProxyE2E, ReplyBrokenAfterItsHeadIsCutNotCompleted) {
  // The first reply promises 100000 bytes and brings 7; the second brings a whole 7-byte chunk but
  // no zero chunk. In both the 200 may already be with the client, too late for a 502, so the
  // front can report the failure only by breaking off its own reply.
  const std::pair<const char*, std::string> cases[] = {
      {"shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial"},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n"},
  };
  for (const auto& [why, bytes] : cases) {
    Upstream u([b = bytes](const std::string&, int, int) { return Reply{b, true}; });
    front_.reset();
    front(handlerFor(proxyPath({u.url()})));
    testing::internal::CaptureStderr();
    auto r = get("/app/cut");
    testing::internal::GetCapturedStderr();
    // The status could still read 200, so the transfer result is what has to show the cut.
    EXPECT_NE(r.curl_code, CURLE_OK) << why << ": the client took a cut body as complete";
  }
}

// Upstream, front and client all live in this process, so its resident size covers all three. The
// test's own two sides reuse one 64 KiB buffer each, which leaves the proxy as the place where
// held bytes would show.
TEST(ProxyE2EPlain, LargeDownloadStreamsInFlatMemory) {
  constexpr uint64_t kBlock = 64 << 10;
  constexpr uint64_t kBlocks = 4096;  // 256 MiB
  CoUpstream u([](tcp::socket s) -> asio::awaitable<void> {
    char req[4096];
    co_await s.async_read_some(asio::buffer(req), asio::use_awaitable);
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(kBlock * kBlocks) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    std::string block(kBlock, '\0');
    for (uint64_t b = 0; b < kBlocks; ++b) {
      // Stamping one byte per 4096 with the block number, modulo 256, is cheap and still lets the
      // reader check the order: 16 marks per block.
      for (uint64_t i = 0; i < kBlock; i += 4096) block[i] = static_cast<char>(b);
      co_await asio::async_write(s, asio::buffer(block), asio::use_awaitable);
    }
  });
  TestServer f(Protocol::kHttp1, handlerFor(proxyPath({u.url()})));
  int fd = rawConnect(f.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /app/big HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string rest;
  std::string head = readHead(fd, rest);
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 268435456"), std::string::npos) << head;
  uint64_t got = 0, marks_ok = 0;
  long base = -1, peak = 0;
  std::vector<char> buf(1 << 16);
  // got is the offset within the body across calls. At every multiple of 4096 the byte must equal
  // the block number: offset 69632 lies in block 1, so its mark is 1.
  auto account = [&](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i, ++got) {
      if (got % 4096 == 0 && p[i] == static_cast<char>(got / kBlock)) ++marks_ok;
    }
  };
  // Body bytes read along with the head go first; skipping them would shift every later offset and
  // break the marks.
  account(rest.data(), rest.size());
  while (got < kBlock * kBlocks) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    account(buf.data(), static_cast<size_t>(n));
    // The baseline is taken after 16 MiB, once the buffers on the path have been allocated, so
    // start-up growth is not counted as a leak.
    if (base < 0 && got > (16u << 20)) base = rssKiB();
    // True when the last n bytes crossed a multiple of 8 MiB: with got at 24 MiB + 100 and n =
    // 4096, the remainder 100 is below n. This keeps the size from being read on each recv.
    if (base >= 0 && got % (8u << 20) < static_cast<uint64_t>(n)) peak = std::max(peak, rssKiB());
  }
  ::close(fd);
  EXPECT_EQ(got, kBlock * kBlocks);
  // 268435456 / 4096 = 65536 marks: the right byte count with a wrong order would fail here.
  EXPECT_EQ(marks_ok, kBlock * kBlocks / 4096);
  EXPECT_LT(peak - base, 8 * 1024) << "RSS grew from " << base << " KiB to " << peak << " KiB";
}

TEST(ProxyE2EPlain, ClientThatStopsReadingStopsTheUpstream) {
  constexpr uint64_t kBlock = 64 << 10;
  constexpr uint64_t kTotal = 1ull << 30;
  // Shared ownership keeps the counter alive for a session that is still writing when the test
  // body ends.
  auto written = std::make_shared<std::atomic<uint64_t>>(0);
  CoUpstream u([written](tcp::socket s) -> asio::awaitable<void> {
    char req[4096];
    co_await s.async_read_some(asio::buffer(req), asio::use_awaitable);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    std::string block(kBlock, 'x');
    for (uint64_t sent = 0; sent < kTotal; sent += kBlock) {
      // The write is expected to fail once the front drops the connection; as_tuple returns that
      // as a value and the session ends without an exception. A block is counted after it has been
      // written whole.
      auto [ec, n] =
          co_await asio::async_write(s, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      *written += n;
    }
  });
  TestServer f(Protocol::kHttp1, handlerFor(proxyPath({u.url()})));
  int fd = rawConnect(f.port());
  ASSERT_GE(fd, 0);
  // A small receive buffer limits how much the kernel takes in for a client that has stopped
  // reading.
  int small = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(sendAll(fd, "GET /app/huge HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string rest;
  ASSERT_EQ(readHead(fd, rest).rfind("HTTP/1.1 200", 0), 0u);
  // The client reads nothing more: once the socket buffers on the way are full, the proxy
  // must stop taking bytes from the upstream instead of holding them.
  uint64_t last = 0;
  // The count is settled once it has stood still for 300 ms. The wait's own result is ignored,
  // because a proxy that went on reading is caught by the total below.
  auto stable_since = std::chrono::steady_clock::now();
  WaitUntil(
      [&] {
        uint64_t now = written->load();
        if (now != last) {
          last = now;
          stable_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - stable_since > std::chrono::milliseconds(300);
      },
      std::chrono::seconds(10));
  // 64 MiB of the 1 GiB leaves ample room for socket buffers and data in flight, yet is far below
  // what unchecked reading would take.
  EXPECT_LT(written->load(), 64ull << 20) << "the proxy kept reading for a client that did not";
  ::close(fd);
}

// The upstream sends an interim 103 and the final 200 in one string. The front must not take the
// 103 for the answer, and has to pass it on ahead of the 200 with its Link field.
TEST(ProxyE2EPlain, InformationalRepliesReachTheClient) {
  Upstream u([](const std::string&, int, int) {
    return Reply{"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n" +
                 okReply("final", "Connection: close\r\n")};
  });
  TestServer f(Protocol::kHttp1, handlerFor(proxyPath({u.url()})));
  std::string reply =
      RawExchange(f.port(), "GET /app/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n", 0), 0u)
      << reply;
  // The final status line must follow the blank line of the interim reply directly, as a second
  // head and not as body bytes.
  EXPECT_NE(reply.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 5), "final");
}

// Read raw, since the framing itself is under test: the trailer has to stand between the zero
// chunk and the closing blank line. A front that dropped it would end with "0\r\n\r\n".
TEST(ProxyE2EPlain, ChunkedReplyKeepsItsTrailersToTheClient) {
  Upstream u([](const std::string&, int, int) {
    return Reply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Digest\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-Digest: abc\r\n\r\n"};
  });
  TestServer f(Protocol::kHttp1, handlerFor(proxyPath({u.url()})));
  std::string reply =
      RawExchange(f.port(), "GET /app/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(reply.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("hello\r\n0\r\nX-Digest: abc\r\n\r\n"), std::string::npos) << reply;
}

// Reads the upgrade request's head and answers 101 (with "hi" behind it) when it asks for a
// WebSocket, 400 otherwise; false when it did not ask.
asio::awaitable<bool> acceptUpgrade(tcp::socket& s) {
  std::string buf;
  char tmp[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
    buf.append(tmp, n);
  }
  // Connection and Upgrade are hop-by-hop, so a front that merely strips such fields would deliver
  // a plain request here. It has to send both again for the upstream to see an upgrade.
  bool asked = buf.find("\r\nUpgrade: websocket\r\n") != std::string::npos &&
               buf.find("\r\nConnection: Upgrade\r\n") != std::string::npos;
  // "hi" goes out in the same write as the 101, so it can reach the front in the read that brings
  // the head. Those bytes already belong to the tunnel and must not be lost.
  std::string reply = asked ? "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                              "Upgrade: websocket\r\n\r\nhi"
                            : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
  co_return asked;
}

// A raw client's side of a tunnel through the front: the 101 head is checked, the bytes
// behind it kept for the first read.
class TunnelClient {
 public:
  // A constructor cannot use ASSERT, so a failed connect or send just leaves head_ empty, and the
  // caller's check for the 101 fails.
  explicit TunnelClient(int port) : fd_(rawConnect(port)) {
    if (fd_ < 0 || !sendAll(fd_,
                            "GET /app/ws HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\n"
                            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
      return;
    }
    head_ = readHead(fd_, rest_);
  }
  // The object owns the descriptor, and a copy would close it twice; the tests hand it around by
  // reference.
  ~TunnelClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& head() const { return head_; }
  bool Send(const std::string& s) { return sendAll(fd_, s); }
  // Serves the bytes kept from the head first, then reads no further than n, so a later message
  // stays in the socket for the next call. The result is shorter than n when the connection ends
  // or the receive bound passes.
  std::string ReadN(size_t n) {
    std::string out = std::move(rest_);
    rest_.clear();
    char tmp[256];
    while (out.size() < n) {
      ssize_t got = ::recv(fd_, tmp, std::min(sizeof tmp, n - out.size()), 0);
      if (got <= 0) break;
      out.append(tmp, got);
    }
    return out;
  }
  // True when the front closes the connection (within the socket's 10 s receive bound).
  bool ReadsEnd() {
    char tmp[256];
    for (;;) {
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      // A peer that closes with unread data may send a reset instead of an orderly end; both count
      // as closed. Bytes that arrive before the end are thrown away.
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0) return false;
    }
  }

 private:
  int fd_;
  std::string head_;
  // Filled by the constructor with what followed the 101 head, and emptied by the first ReadN.
  std::string rest_;
};

TEST(ProxyE2EPlain, UpgradeTunnelsBytesBothWays) {
  CoUpstream u([](tcp::socket s) -> asio::awaitable<void> {
    if (!co_await acceptUpgrade(s)) co_return;
    char tmp[4096];
    for (;;) {  // echo in upper case until the client goes
      // The client's leaving shows up as an error code here and ends the session quietly instead
      // of throwing.
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      for (size_t i = 0; i < n; ++i) tmp[i] = static_cast<char>(std::toupper(tmp[i]));
      co_await asio::async_write(s, asio::buffer(tmp, n), asio::use_awaitable);
    }
  });
  TestServer f(Protocol::kHttp1, handlerFor(proxyPath({u.url()})));
  TunnelClient c(f.port());
  ASSERT_EQ(c.head().rfind("HTTP/1.1 101", 0), 0u) << c.head();
  EXPECT_NE(c.head().find("\r\nUpgrade: websocket\r\n"), std::string::npos) << c.head();
  // Has to be read before the echoes, or "hi" would be taken for the start of the first answer.
  EXPECT_EQ(c.ReadN(2), "hi");
  for (std::string msg : {"ping", "second message"}) {
    ASSERT_TRUE(c.Send(msg));
    std::string up = msg;
    for (char& ch : up) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(c.ReadN(msg.size()), up);
  }
}

// With the idle bound set short: bytes one way only, spread over longer than the bound, keep
// the tunnel open; silence both ways then closes both sides.
TEST(ProxyE2EPlain, UpgradeTunnelEndsAfterSilenceBothWays) {
  using namespace std::chrono_literals;
  // Counts the upstream sessions whose read has ended. Declared before the upstream that refers to
  // it, so it is destroyed after it.
  std::atomic<int> upstream_ends{0};
  // "q" bytes are taken without a reply, "push" is answered by eight dots 60 ms apart, the
  // rest is echoed in upper case.
  CoUpstream u([&upstream_ends](tcp::socket s) -> asio::awaitable<void> {
    if (!co_await acceptUpgrade(s)) co_return;
    char tmp[4096];
    asio::steady_timer pause(s.get_executor());
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      std::string msg(tmp, n);
      // TCP may join messages: if "q" and "still" arrive together as "qstill", dropping the q
      // leaves "still", and the answer is the expected "STILL".
      std::erase(msg, 'q');
      if (msg.empty()) continue;
      if (msg == "push") {
        // Eight pauses of 60 ms make 480 ms, longer than the 400 ms bound, while no single gap
        // comes near it. Only the upstream sends during that time.
        for (int i = 0; i < 8; ++i) {
          pause.expires_after(60ms);
          co_await pause.async_wait(asio::use_awaitable);
          co_await asio::async_write(s, asio::buffer(".", 1), asio::use_awaitable);
        }
        continue;
      }
      for (char& c : msg) c = static_cast<char>(std::toupper(c));
      co_await asio::async_write(s, asio::buffer(msg), asio::use_awaitable);
    }
    // Reached when the read fails, which is how the upstream notices that the front has closed its
    // side.
    ++upstream_ends;
  });
  platform::proxy::ReverseProxyOptions options{.tunnel_idle_timeout = 400ms};
  TestServer f(Protocol::kHttp1, handler::makeProxy(u.url(), proxyPath({u.url()}), 0, options));
  struct Case {
    const char* why;
    std::function<void(TunnelClient&)> traffic;  // lasts longer than the bound
  };
  const Case cases[] = {
      {"the client alone speaks, every 100 ms",
       [](TunnelClient& c) {
         // Eight sends 100 ms apart last 800 ms, twice the bound, and get no answer. The tunnel
         // survives only if bytes from the client alone restart the idle clock.
         for (int i = 0; i < 8; ++i) {
           std::this_thread::sleep_for(100ms);
           ASSERT_TRUE(c.Send("q"));
         }
       }},
      {"the upstream alone speaks, every 60 ms",
       [](TunnelClient& c) {
         ASSERT_TRUE(c.Send("push"));
         EXPECT_EQ(c.ReadN(8), "........");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // The sessions of both rows add to one counter, so the row compares with its value at the
    // start.
    int ends_before = upstream_ends.load();
    TunnelClient c(f.port());
    ASSERT_EQ(c.head().rfind("HTTP/1.1 101", 0), 0u) << c.head();
    EXPECT_EQ(c.ReadN(2), "hi");
    k.traffic(c);
    // Proves that the tunnel still carries bytes both ways after the one-way spell. Its answer is
    // also the last traffic, so the silence starts here.
    ASSERT_TRUE(c.Send("still"));
    EXPECT_EQ(c.ReadN(5), "STILL");
    auto silent_from = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.ReadsEnd());
    // The front's clock starts when it forwards the last bytes, a little before the client has
    // read them, so the check allows 300 ms against a bound of 400.
    EXPECT_GE(std::chrono::steady_clock::now() - silent_from, 300ms);
    // The client's side closing does not prove that the upstream's did; that session ends in its
    // own time and is waited for.
    EXPECT_TRUE(WaitUntil([&] { return upstream_ends.load() > ends_before; }, 5s));
  }
}

// Rows name just what differs from the defaults. An empty sni on a 200 means that the upstream
// must have seen no server name.
struct VerifyCase {
  const char* why;
  const char* bind = "127.0.0.1";  // the upstream's loopback address
  std::string host = {};           // as the request hook names the upstream; "" for bind
  bool trusted = false;            // the test's certificate given as extra_ca_file
  int status = 0;
  std::string sni = {};        // for a 200
  std::string log_error = {};  // for a 502: part of the line logged
};

// The upstream's certificate is checked against the trusted roots and against the name or
// address the request goes to; SNI names the host, never an address (RFC 6066 3).
TEST(ProxyE2EPlain, HttpsUpstreamIsVerifiedWithSniAndAlpn) {
  const VerifyCase cases[] = {
      {.why = "a name the certificate holds, trusted",
       .host = "localhost",
       .trusted = true,
       .status = 200,
       .sni = "localhost"},
      {.why = "an address the certificate holds: verified, no SNI", .trusted = true, .status = 200},
      {.why = "the system's roots alone do not vouch for a self-signed certificate",
       .host = "localhost",
       .status = 502,
       .log_error = "self-signed certificate"},
      {.why = "an address the certificate does not hold",
       .bind = "127.0.0.2",
       .trusted = true,
       .status = 502,
       .log_error = "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TlsUpstream up(TlsUpstream::Options{.address = c.bind});
    std::string host = c.host.empty() ? c.bind : c.host;
    // The target is copied into the hook, which therefore needs nothing from this scope when the
    // server calls it.
    auto hook = [target = host + ":" +
                          std::to_string(up.port())](platform::proxy::OutgoingRequest& out) {
      out.url.scheme = "https";
      out.url.host = target;
    };
    platform::proxy::ReverseProxyOptions options;
    // The certificate is self-signed, so it serves as its own root once it is given as an extra
    // CA.
    if (c.trusted) options.extra_ca_file = certDir().path() + "/cert.pem";
    TestServer f(Protocol::kHttp1,
                 std::make_shared<platform::proxy::ReverseProxy>(hook, nullptr, options));
    testing::internal::CaptureStderr();
    auto r = HttpRequest("http://127.0.0.1:" + std::to_string(f.port()) + "/x");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "secure");
      EXPECT_EQ(up.sni(), c.sni);
      // ALPN's wire form puts a length byte before each name: 8, then the eight letters of
      // "http/1.1". Equality proves that no other protocol was offered. The escape ends after 08
      // because h is not a hex digit.
      EXPECT_EQ(up.alpn(), std::string("\x08http/1.1"));
    } else {
      EXPECT_EQ(r.body, "");
      // The log must place the failure in the handshake and name the host as requested; the row's
      // own text then tells the reason.
      EXPECT_NE(err.find("TLS handshake with " + host), std::string::npos) << err;
      EXPECT_NE(err.find(c.log_error), std::string::npos) << err;
    }
  }
}

// An upstream that takes the connection and never answers the ClientHello is given up at the
// handshake timeout and counted as a timeout, not waited on for the no-progress bound.
TEST(ProxyE2EPlain, HttpsUpstreamSilentInItsHandshakeIsGivenUpAtTheTimeout) {
  // Takes the connection and holds it open for 10 s without reading or writing, so neither a
  // refusal nor a close can end the handshake early.
  CoUpstream silent([](tcp::socket s) -> asio::awaitable<void> {
    asio::steady_timer t(s.get_executor(), std::chrono::seconds(10));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  std::string port = silent.url().substr(silent.url().rfind(':') + 1);
  platform::proxy::ReverseProxyOptions options{.tls_handshake_timeout =
                                                   std::chrono::milliseconds(300)};
  // Atomic because the front reports failures while this thread is blocked in its request.
  std::atomic<int> timeouts{0};
  options.on_upstream_failure = [&](platform::proxy::UpstreamFailure f) {
    if (f == platform::proxy::UpstreamFailure::kTimeout) ++timeouts;
  };
  TestServer f(Protocol::kHttp1, std::make_shared<platform::proxy::ReverseProxy>(
                                     [&](platform::proxy::OutgoingRequest& out) {
                                       out.url.scheme = "https";
                                       out.url.host = "localhost:" + port;
                                     },
                                     nullptr, options));
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  auto r = HttpRequest("http://127.0.0.1:" + std::to_string(f.port()) + "/x");
  auto took = std::chrono::steady_clock::now() - start;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 502);
  // The lower bound shows that the front did wait for its 300 ms timeout, with some slack for the
  // clock. The upper one lies below the upstream's 10 s, so it was the front that gave up.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_NE(err.find("TLS handshake with localhost:" + port), std::string::npos) << err;
  EXPECT_EQ(timeouts.load(), 1);
}

// An https upstream's connection goes back to the loop's pool after each reply and carries the
// next request, with bodies both ways larger than one TLS record and than the transport's
// buffers; while it waits there it holds no buffer of the transport's. An upstream that ends
// its connections after each reply (close_notify) costs a fresh connection per request and
// no failure.
TEST(ProxyE2EPlain, HttpsUpstreamConnectionsArePooledAndReused) {
  using platform::proxy::UpstreamPool;
  using proxytest::FakeWriter;
  using proxytest::GeneratedBody;
  // A TLS record carries at most 16 KiB of plaintext, so 300 KiB takes at least 19 of them.
  const std::string large(300 << 10, 'z');
  struct Case {
    const char* why;
    // Replies the upstream gives before it closes a connection: 1000 is beyond the four requests
    // made here, 1 closes after each.
    int requests_per_conn;
    std::string reply_body;
    // Connections the upstream should have accepted once all four requests are done.
    int accepted;
    // Idle connections expected in the pool after each single reply, not just at the end.
    size_t idle_after;
  };
  const Case cases[] = {
      {"kept alive: one connection for all", 1000, "secure", 1, 1},
      {"a reply larger than the transport's buffers", 1000, large, 1, 1},
      {"closed by the upstream after each reply", 1, "secure", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TlsUpstream up(
        TlsUpstream::Options{.reply_body = c.reply_body, .requests_per_conn = c.requests_per_conn});
    platform::proxy::ReverseProxyOptions options{.extra_ca_file = certDir().path() + "/cert.pem"};
    platform::proxy::ReverseProxy proxy(
        [target = "localhost:" + std::to_string(up.port())](platform::proxy::OutgoingRequest& out) {
          out.url.scheme = "https";
          out.url.host = target;
        },
        nullptr, options);
    // The pool is looked up by executor, so a new context per row starts with no connections from
    // the row before.
    asio::io_context ctx;
    std::vector<std::string> bodies;
    std::vector<size_t> idle, held;
    proxytest::runTest(ctx, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // GET and POST alternate on what should be one connection: no body, 200 KiB, no body, then
      // "hello" in two pieces. A byte left over from one exchange would spoil the next.
      for (int i = 0; i < 4; ++i) {
        auto r = proxytest::request(i % 2 ? "POST" : "GET", "/x");
        if (i == 1) {
          r.body = std::make_shared<GeneratedBody>(200 << 10);
          r.content_length = 200 << 10;
        }
        if (i == 3) {
          r.body = std::make_shared<proxytest::PieceBody>(std::vector<std::string>{"he", "llo"});
          r.content_length = 5;
        }
        FakeWriter w;
        co_await proxytest::serve(proxy, r, w);
        bodies.push_back(w.body);
        // Time for an upstream's close_notify to reach the pool's watch: a while past its
        // delay, and up to a second on a loaded machine when the connection is to go.
        asio::steady_timer t(ex);
        // Each turn sleeps 20 ms. The early exit needs waited to reach 3, so the wait is 80 ms at
        // least and 50 turns, one second, at most. The minimum matters for kept connections, whose
        // count may be right at once but must stay so.
        for (int waited = 0; waited < 50; ++waited) {
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
          if (waited >= 3 && UpstreamPool::Of(ex).IdleCount() == c.idle_after) break;
        }
        idle.push_back(UpstreamPool::Of(ex).IdleCount());
        held.push_back(UpstreamPool::Of(ex).IdleBufferBytes());
      }
    });
    // Sizes first, then the bodies whole: a failure prints no 300 KiB body.
    std::vector<size_t> sizes;
    for (const auto& b : bodies) sizes.push_back(b.size());
    EXPECT_EQ(sizes, std::vector<size_t>(4, c.reply_body.size()));
    EXPECT_TRUE(bodies == std::vector<std::string>(4, c.reply_body));
    // What the upstream should have read, in order; the empty strings are the two GETs.
    const std::vector<std::string> sent = {"", std::string(200 << 10, 'b'), "", "hello"};
    EXPECT_TRUE(up.bodies() == sent) << up.bodies().size() << " bodies arrived";
    EXPECT_EQ(up.accepted(), c.accepted);
    EXPECT_EQ(idle, std::vector<size_t>(4, c.idle_after));
    // 128 KiB is less than either large body, so a connection that kept one whole while idle would
    // show.
    for (size_t bytes : held) EXPECT_LE(bytes, size_t{128} << 10);
  }
}

// The bytes are sent exactly as written, since most rows are requests that a normal client would
// not produce.
struct SmuggleCase {
  const char* why;
  std::string bytes;
};

// Every attempt is refused by the front, or reaches the upstream as exactly one well-formed
// request; the hidden second request never does.
TEST(ProxyE2EPlain, SmugglingAttemptsNeverReachTheUpstream) {
  // The hidden request is 39 bytes long. With the five bytes of "0\r\n\r\n" before it that makes
  // 44, the length the second row states.
  const std::string tail = "GET /app/smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  // The rows make the end of the first request doubtful. In the second, a reader that goes by
  // length takes everything as body, while one that goes by chunks stops at the zero chunk and
  // sees a new request. The overflowing size is 2^64 + 5, which would wrap to 5, the length of
  // "hello", in a 64-bit counter.
  const SmuggleCase cases[] = {
      {"Content-Length and chunked",
       "POST /app/s HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n" +
           tail},
      {"chunked and Content-Length",
       "POST /app/s HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "44\r\n\r\n0\r\n\r\n" +
           tail},
      {"two Content-Length values",
       "POST /app/s HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nContent-Length: 41\r\n\r\n" + tail},
      {"Content-Length list",
       "POST /app/s HTTP/1.1\r\nHost: t\r\nContent-Length: 0, 41\r\n\r\n" + tail},
      {"chunk size with a sign",
       "POST /app/s HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n" +
           tail},
      {"chunk size in hex notation",
       "POST /app/s HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n" +
           tail},
      {"chunk size overflow",
       "POST /app/s HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n" +
           tail},
      {"chunked not last",
       "POST /app/s HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" +
           tail},
      {"obs-fold",
       "GET /app/s HTTP/1.1\r\nHost: t\r\nX-A: a\r\n b\r\nContent-Length: 41\r\n\r\n" + tail},
      {"bare LF line ends", "GET /app/s HTTP/1.1\nHost: t\nContent-Length: 41\n\n" + tail},
      {"space before the colon",
       "POST /app/s HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked\r\nContent-Length: "
       "41\r\n\r\n" +
           tail},
  };
  for (const auto& c : cases) {
    // A new upstream and front per row, so the recorded requests belong to this row alone.
    Upstream u(echo("u"));
    TestServer f(Protocol::kHttp1, handlerFor(proxyPath({u.url()})));
    // The time limit covers a front that keeps the connection open while it waits for more bytes.
    std::string reply = RawExchange(f.port(), c.bytes, std::chrono::milliseconds(1500));
    auto reqs = u->Requests();
    for (const auto& req : reqs) {
      EXPECT_EQ(req.find("/app/smuggled"), std::string::npos) << c.why << ":\n" << req;
      // Visits each LF in the forwarded request and wants a CR before it: bare line ends from the
      // client must not be passed on for the upstream to interpret.
      for (size_t i = req.find('\n'); i != std::string::npos; i = req.find('\n', i + 1)) {
        EXPECT_TRUE(i > 0 && req[i - 1] == '\r') << c.why << ": bare LF sent upstream";
      }
    }
    EXPECT_LE(reqs.size(), 1u) << c.why;
    // When nothing reached the upstream, silence or a dropped connection is not enough: the client
    // must get an explicit refusal.
    if (reqs.empty()) {
      // Refused: 400, or 501 for a transfer coding the front does not implement (RFC 9112 6.1).
      bool refused = reply.rfind("HTTP/1.1 400", 0) == 0 || reply.rfind("HTTP/1.1 501", 0) == 0;
      EXPECT_TRUE(refused) << c.why << ": " << reply.substr(0, 60);
    }
  }
}

}  // namespace
}  // namespace tarvex::test
