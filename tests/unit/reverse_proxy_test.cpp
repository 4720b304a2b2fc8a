// The platform reverse proxy against scripted raw-socket upstreams on loopback, with a
// recording response writer in place of the HTTP server: what goes out, what comes back,
// pooling and the one retry, the 502 and the cut, bodies, 1xx and the Upgrade tunnel.
#include "platform/proxy/reverse_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/upstream_pool.h"
#include "proxy/fake_writer.h"

namespace tarvex::platform::proxy {
namespace {

using namespace tarvex::proxytest;

// Keeps the order of the fields and lists a repeated name once per field, so a comparison shows
// lost, added, merged and moved fields alike.
std::vector<std::string> names(const http::Header& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h.Fields()) out.push_back(k);
  return out;
}

// An upstream's side of a connection: reads up to the end of the request head; the bytes that
// came behind it (the body's first ones) are counted in *body_bytes.
asio::awaitable<void> readRequestHead(tcp::socket& s, uint64_t* body_bytes = nullptr) {
  std::string buf;
  char tmp[4096];
  // Set by the loop condition before it is read: the loop is left only when the blank line was
  // found, and end is then its offset in buf.
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // With plain use_awaitable a close or an error is thrown, so an upstream that loses its
    // connection inside the head leaves by exception and does not loop on empty reads.
    size_t n = co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
    buf.append(tmp, n);
  }
  // Subtracts the head and its four closing bytes. With 100 bytes read and the blank line at
  // offset 90, 100 - 90 - 4 leaves 6 bytes of the body.
  if (body_bytes) *body_bytes = buf.size() - end - 4;
}

class ReverseProxyExchange : public ::testing::Test {
 protected:
  // Declared before the upstream so that it is destroyed after it: the upstream is built on this
  // context and must not outlive it.
  asio::io_context ctx;
  // Empty until upstream() is called, so a test has to set its script before it asks for
  // up->url().
  std::unique_ptr<ScriptedUpstream> up;
  // Counts replies that reached the response hook. It stays 0 when the proxy answers by itself, as
  // with a 502 for a failed connect.
  int hook_calls = 0;

  void upstream(Script s) { up = std::make_unique<ScriptedUpstream>(ctx, std::move(s)); }

  std::shared_ptr<ReverseProxy> proxyTo(std::string scheme_host, ResponseHook extra = nullptr,
                                        ReverseProxyOptions options = {}) {
    auto pos = scheme_host.find("://");
    std::string scheme = pos == std::string::npos ? "" : scheme_host.substr(0, pos);
    std::string host = pos == std::string::npos ? "" : scheme_host.substr(pos + 3);
    return std::make_shared<ReverseProxy>(
        [scheme, host](OutgoingRequest& out) {
          // The hook overwrites both parts even with empty strings, so nothing the client put into
          // its URL survives as a destination.
          out.url.scheme = scheme;
          out.url.host = host;
        },
        [this, extra](UpstreamResponse& resp) {
          // Counted before the test's own hook runs, so the count does not depend on what that
          // hook does.
          ++hook_calls;
          if (extra) extra(resp);
        },
        options);
  }

  // A test that calls this more than once on the shared context has to call ctx.restart() in
  // between: once an io_context has run out of work, it returns at once from the next run.
  void run(std::function<asio::awaitable<void>()> test) { runTest(ctx, std::move(test)); }
};

TEST_F(ReverseProxyExchange, SendsTheOutgoingCopyWithoutHopByHopFields) {
  upstream([](const std::string&, int, int) { return Reply{okReply("ok")}; });
  auto p = proxyTo(up->url());
  // The path is given decoded, with a real space. It must leave as "%20", while the raw query is
  // appended as it stands.
  auto r = request("GET", "/app/a b");
  r.url.raw_query = "q=1";
  r.header.Add("Accept", "text/plain");
  // Connection does two things here: it is dropped itself, and it names X-Secret, which must then
  // be dropped too although that field is not special on its own.
  r.header.Add("Connection", "keep-alive, X-Secret");
  r.header.Add("X-Secret", "s");
  r.header.Add("Keep-Alive", "timeout=5");
  r.header.Add("Proxy-Authorization", "Basic eA==");
  r.header.Add("Te", "trailers, deflate");
  r.header.Add("Expect", "100-continue");
  r.header.Add("X-Forwarded-For", "203.0.113.1");
  FakeWriter w;
  run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  ASSERT_EQ(up->Requests().size(), 1u);
  EXPECT_EQ(up->Requests()[0],
            "GET /app/a%20b?q=1 HTTP/1.1\r\n"
            "Host: front.example\r\n"
            "Accept: text/plain\r\n"
            "X-Forwarded-For: 203.0.113.1, 192.0.2.7\r\n"
            "Te: trailers\r\n"
            "\r\n");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "ok");
}

TEST_F(ReverseProxyExchange, RelaysTheReplyThroughTheHookWithoutHopByHopFields) {
  upstream([](const std::string&, int, int) {
    return Reply{
        "HTTP/1.1 201 Created\r\nConnection: X-Private, keep-alive\r\nX-Private: p\r\n"
        "Keep-Alive: timeout=5\r\nProxy-Authenticate: Basic\r\nX-Kept: y\r\n"
        "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 4\r\n\r\nbody"};
  });
  auto p = proxyTo(up->url(), [](UpstreamResponse& resp) {
    // The fields named by Connection are already gone when the hook sees the reply, so a hook
    // works on the cleaned header. Its changes to status and fields are what the client gets.
    EXPECT_FALSE(resp.header.Has("X-Private"));
    resp.status = 202;
    resp.header.Add("X-Hook", "h");
  });
  auto r = request("GET", "/");
  FakeWriter w;
  run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(w.status, 202);
  // Both Set-Cookie fields stay separate and in place, since joining cookies into one field would
  // change their meaning. The hook's field comes last because it was added last.
  EXPECT_EQ(names(w.header), (std::vector<std::string>{"X-Kept", "Set-Cookie", "Set-Cookie",
                                                       "Content-Length", "X-Hook"}));
  EXPECT_EQ(w.header.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(w.body, "body");
  EXPECT_FALSE(w.aborted);
}

TEST_F(ReverseProxyExchange, ReusesAKeptAliveConnectionAndHonoursClose) {
  upstream([](const std::string&, int, int req) {
    // req counts the requests on one connection from 0. The first connection answers "one", then
    // "two" with a close; the third request opens a new connection, where counting starts again
    // and the answer is "one".
    return req == 1 ? Reply{okReply("two", "Connection: close\r\n"), true} : Reply{okReply("one")};
  });
  auto p = proxyTo(up->url());
  std::vector<std::string> bodies;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = request("GET", "/" + std::to_string(i));
      FakeWriter w;
      co_await serve(*p, r, w);
      bodies.push_back(w.body);
    }
  });
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "one"}));
  EXPECT_EQ(up->Accepted(), 2);  // the third request needed a new connection after the close
}

TEST_F(ReverseProxyExchange, IdleConnectionsExpireFromThePool) {
  upstream([](const std::string&, int, int) { return Reply{okReply("ok")}; });
  // The wait below is three times this limit, 150 ms against 50 ms, which leaves room for a sweep
  // that runs a little late.
  ReverseProxyOptions o{.idle_pooled_timeout = std::chrono::milliseconds(50)};
  auto p = proxyTo(up->url(), nullptr, o);
  size_t idle_after_first = 0, idle_after_wait = 0;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r = request("GET", "/");
    FakeWriter w;
    co_await serve(*p, r, w);
    // The pool belongs to the executor, so the test sees the same pool the proxy uses without
    // asking the proxy for it. The counts are taken inside the coroutine, while the exchanges are
    // still going on.
    idle_after_first = UpstreamPool::Of(ex).IdleCount();
    // Past the idle limit: the sweep closes the connection and the next request dials anew.
    asio::steady_timer t(ex, std::chrono::milliseconds(150));
    co_await t.async_wait(asio::use_awaitable);
    idle_after_wait = UpstreamPool::Of(ex).IdleCount();
    auto r2 = request("GET", "/");
    FakeWriter w2;
    co_await serve(*p, r2, w2);
    EXPECT_EQ(w2.body, "ok");
  });
  EXPECT_EQ(idle_after_first, 1u);
  EXPECT_EQ(idle_after_wait, 0u);
  EXPECT_EQ(up->Accepted(), 2);
}

// A pooled connection waits with its buffers for up to the idle limit, many of them per
// upstream: the memory a large head made them grow goes back before they wait.
TEST_F(ReverseProxyExchange, PooledConnectionsGiveBackTheBuffersOfLargeHeads) {
  struct Case {
    const char* name;
    size_t request_field, reply_field;  // bytes of one large field in each head
  };
  // 1000 << 10 is 1,024,000 bytes and 900 << 10 is 921,600. Both are large enough to make buffers
  // grow, and the reply stays below the 1 MiB (1,048,576 bytes) at which a reply head is refused.
  const Case cases[] = {
      {"large request head", 1000 << 10, 0},
      {"large reply head", 0, 900 << 10},
      {"both large", 1000 << 10, 900 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own context and with it its own pool, so the counts of idle connections
    // and held bytes start at zero.
    asio::io_context case_ctx;
    std::string big_reply_field(c.reply_field, 'r');
    ScriptedUpstream upstream(case_ctx, [&](const std::string&, int, int) {
      return Reply{okReply("ok", c.reply_field ? "X-Big: " + big_reply_field + "\r\n" : "")};
    });
    auto p = proxyTo(upstream.url());
    size_t idle = 0, held = 0;
    std::vector<std::string> bodies;
    runTest(case_ctx, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < 2; ++i) {
        auto r = request("GET", "/");
        if (c.request_field) r.header.Add("X-Big", std::string(c.request_field, 'q'));
        FakeWriter w;
        co_await serve(*p, r, w);
        bodies.push_back(w.body);
      }
      // Measured after the second exchange, when the connection has gone through the pool twice.
      // Memory kept from either round would show in the held bytes.
      idle = UpstreamPool::Of(ex).IdleCount();
      held = UpstreamPool::Of(ex).IdleBufferBytes();
    });
    // Still one kept-alive connection, reused after its buffers shrank.
    EXPECT_EQ(bodies, (std::vector<std::string>{"ok", "ok"}));
    EXPECT_EQ(upstream.Accepted(), 1);
    EXPECT_EQ(idle, 1u);
    // The limit is 128 KiB for the one idle connection, while a large head alone takes about seven
    // to eight times that, so a buffer that kept its size fails here.
    EXPECT_LE(held, size_t{128} << 10);
    if (c.request_field) {
      auto reqs = upstream.Requests();
      ASSERT_EQ(reqs.size(), 2u);
      // The second request is sent from buffers that had shrunk and must grow again. Equal text
      // shows that nothing was cut off or left over from the first round.
      EXPECT_EQ(reqs[0], reqs[1]);
      EXPECT_GT(reqs[1].size(), c.request_field);
    }
  }
}

// Every idle connection closes close to its own limit, also one pooled just after another
// that set the sweep going: none may wait a second idle period for the next sweep.
TEST_F(ReverseProxyExchange, EachPooledConnectionClosesNearItsOwnIdleLimit) {
  using namespace std::chrono;
  constexpr auto kIdle = milliseconds(400);
  upstream([](const std::string&, int, int) { return Reply{okReply("a")}; });
  // A second upstream is needed to have two idle connections at once: a second request to the
  // first one would simply reuse its pooled connection.
  ScriptedUpstream second(ctx, [](const std::string&, int, int) { return Reply{okReply("b")}; });
  ReverseProxyOptions o{.idle_pooled_timeout = kIdle};
  auto to_first = proxyTo(up->url(), nullptr, o);
  auto to_second = proxyTo(second.url(), nullptr, o);
  std::optional<steady_clock::duration> first_lived, second_lived;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto& pool = UpstreamPool::Of(ex);
    auto r = request("GET", "/");
    FakeWriter w;
    co_await serve(*to_first, r, w);
    auto first_pooled = steady_clock::now();
    asio::steady_timer t(ex, milliseconds(40));
    co_await t.async_wait(asio::use_awaitable);
    auto r2 = request("GET", "/");
    FakeWriter w2;
    co_await serve(*to_second, r2, w2);
    auto second_pooled = steady_clock::now();
    EXPECT_EQ(pool.IdleCount(), 2u);
    // A bound of 1600 ms on the polling. If a connection is not closed by then, the loop ends,
    // second_lived stays unset and the ASSERT below fails instead of the test hanging.
    auto give_up = second_pooled + 4 * kIdle;
    while (pool.IdleCount() > 0 && steady_clock::now() < give_up) {
      t.expires_after(milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
      auto now = steady_clock::now();
      // Read by polling every 5 ms, so a lifetime can be recorded slightly too long. The first
      // drop below two is taken as the end of the connection that was pooled first.
      if (pool.IdleCount() < 2 && !first_lived) first_lived = now - first_pooled;
      if (pool.IdleCount() == 0) second_lived = now - second_pooled;
    }
  });
  ASSERT_TRUE(first_lived && second_lived);
  // Not before the limit; after it by at most the sweep's slack (an eighth) and a margin
  // for a loaded machine, well short of a second idle period.
  EXPECT_GE(*first_lived, kIdle - milliseconds(10));
  EXPECT_GE(*second_lived, kIdle - milliseconds(50));
  // The limit is 600 ms. If the second connection, pooled about 40 ms after the first, missed the
  // sweep at 400 ms and waited for one at 800 ms, it would live about 760 ms and fail.
  EXPECT_LT(*second_lived, kIdle * 3 / 2);
}

TEST_F(ReverseProxyExchange, ConnectionClosedByTheUpstreamLeavesThePoolAtOnce) {
  // The reply says nothing of closing, but the upstream closes right after it.
  upstream([](const std::string&, int, int) { return Reply{okReply("ok"), true}; });
  auto p = proxyTo(up->url());
  size_t idle_after_reply = 0;
  bool left = false;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto r = request("GET", "/");
    FakeWriter w;
    co_await serve(*p, r, w);
    // Either 0 or 1 is right here: the upstream's close may reach the pool before or after this
    // line. What counts is that the connection is gone later, without waiting for its idle limit.
    idle_after_reply = UpstreamPool::Of(ex).IdleCount();
    asio::steady_timer t(ex);
    for (int i = 0; i < 200 && !left; ++i) {  // long before the 90 s sweep
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
      left = UpstreamPool::Of(ex).IdleCount() == 0;
    }
    auto r2 = request("GET", "/");
    FakeWriter w2;
    co_await serve(*p, r2, w2);
    EXPECT_EQ(w2.body, "ok");
  });
  EXPECT_LE(idle_after_reply, 1u);
  EXPECT_TRUE(left);
  // Two connections for two requests: the second request found the pool empty and dialled, and did
  // not fail on the closed connection.
  EXPECT_EQ(up->Accepted(), 2);
}

// The upstream closes a pooled connection and the next request comes before the pool has
// heard of it: that request still must not fail. A POST must not get the closed connection,
// since it is never sent again on a fresh one; a GET may skip the look (taken again within
// moments of its connection's last reply, or after its watch was armed) and is then sent
// again on a fresh connection.
TEST_F(ReverseProxyExchange, ConnectionTheUpstreamClosedIsNeverReusedEvenBeforeThePoolNotices) {
  struct Case {
    const char* method;
    std::chrono::milliseconds idle;  // before the upstream closes; past kWatchDelay: watched
  };
  const Case cases[] = {
      {"POST", std::chrono::milliseconds(0)},
      {"GET", std::chrono::milliseconds(0)},
      {"POST", UpstreamPool::kWatchDelay * 3},
      {"GET", UpstreamPool::kWatchDelay * 3},
  };
  for (const auto& c : cases) {
    const char* method = c.method;
    SCOPED_TRACE(std::string(method) + " after " + std::to_string(c.idle.count()) + " ms");
    // Port 0 lets the system pick a free port. The test accepts by hand because it must close one
    // particular connection at a chosen moment.
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Shared by this list and by the coroutine that serves the connection. The test closes a
    // socket while that coroutine still waits to read from it, so the object has to stay alive
    // until the coroutine has ended.
    std::vector<std::shared_ptr<tcp::socket>> conns;
    // Captures nothing and takes the socket by value, so the coroutine keeps what it needs in its
    // own frame. It answers requests until reading or writing fails.
    auto keepServing = [](std::shared_ptr<tcp::socket> s) -> asio::awaitable<void> {
      std::string buf, req, reply = okReply("ok");
      while (co_await readRequest(*s, buf, req)) {
        auto [ec, n] = co_await asio::async_write(*s, asio::buffer(reply),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    };
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            conns.push_back(std::make_shared<tcp::socket>(std::move(s)));
            asio::co_spawn(ctx, keepServing(conns.back()), asio::detached);
          }
        },
        asio::detached);
    auto p = proxyTo("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    FakeWriter w, w2;
    size_t idle_before_close = 0;  // kept by this upstream (the pool outlives one round)
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The cases share one context and so one pool, which may still hold a connection from an
      // earlier case. Subtracting the count at the start leaves the ones this round added.
      size_t idle_at_start = UpstreamPool::Of(ex).IdleCount();
      auto r = request("GET", "/");
      co_await serve(*p, r, w);
      idle_before_close = UpstreamPool::Of(ex).IdleCount() - idle_at_start;
      asio::steady_timer idle(ex, c.idle);
      co_await idle.async_wait(asio::use_awaitable);
      // Loopback delivers the end of stream at once; the pool's watch has not run yet.
      conns.at(0)->close();
      // Nothing is awaited between the close and the start of this exchange. A pause here would
      // give the pool time to notice the close, and the case under test would be gone.
      auto r2 = request(method, "/");
      co_await serve(*p, r2, w2);
      error_code ignored;
      // Ends the pending accept with an error, on which the accepting loop returns. Left open, it
      // would keep work on the context for good.
      acceptor.close(ignored);
    });
    EXPECT_EQ(idle_before_close, 1u);
    EXPECT_EQ(w.body, "ok");
    EXPECT_EQ(w2.status, 200);
    EXPECT_EQ(w2.body, "ok");
    // Exactly two: the second request went out on a fresh connection, and no attempt opened a
    // third.
    EXPECT_EQ(conns.size(), 2u);
    // The next case runs on the same context, which stays stopped after a finished run until it is
    // restarted.
    ctx.restart();
  }
}

TEST_F(ReverseProxyExchange, SilentUpstreamTimesOutWith502) {
  // No bytes and no close: the proxy gets neither a reply nor an end of stream, so only its own
  // limit of 100 ms can end the wait.
  upstream([](const std::string&, int, int) { return Reply{"", false, false, true}; });
  ReverseProxyOptions o{.no_progress_timeout = std::chrono::milliseconds(100)};
  auto p = proxyTo(up->url(), nullptr, o);
  auto r = request("GET", "/");
  FakeWriter w;
  // Without an on_error hook the proxy writes its error line to standard error. Capture has to
  // start before the run and be read after it.
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 502);
  EXPECT_NE(err.find("timeout"), std::string::npos) << err;
}

struct RetryCase {
  const char* why;
  std::string method;
  bool streamed_body;
  int status;
  // Tells whether a retry took place: 2 means the request was sent again on a fresh connection, 1
  // means the failure on the reused connection was final.
  int connections;
};

TEST_F(ReverseProxyExchange, RetriesOnlyRequestsThatCanBeSentAgain) {
  // The first connection answers one request, then drops the next without a byte of reply,
  // as an upstream does that closes an idle connection just as it is reused.
  const RetryCase cases[] = {
      {"idempotent GET is sent again", "GET", false, 200, 2},
      {"DELETE is idempotent too", "DELETE", false, 200, 2},
      {"POST is never sent twice", "POST", false, 502, 1},
      {"a consumed body cannot be sent again", "PUT", true, 502, 1},
  };
  // A fresh context and upstream for each case, so that connection 0 is really the first and the
  // pool starts empty.
  for (const auto& c : cases) {
    asio::io_context local;
    ScriptedUpstream u(local, [](const std::string&, int conn, int req) {
      // Both numbers count from 0, so this is the second request on the first connection. The
      // warm-up is request 0 and is answered; a retry arrives as request 0 on connection 1 and
      // gets "fine".
      if (conn == 0 && req == 1) return Reply{"", true, true};
      return Reply{okReply("fine")};
    });
    auto p = std::make_shared<ReverseProxy>(
        [port = u.port()](OutgoingRequest& out) {
          out.url.scheme = "http";
          out.url.host = "127.0.0.1:" + std::to_string(port);
        },
        nullptr);
    FakeWriter second;
    testing::internal::CaptureStderr();
    runTest(local, [&]() -> asio::awaitable<void> {
      // Puts a connection into the pool. The retry is meant for a reused connection that turns out
      // to be dead, so the request under test must not be the first one.
      auto warm = request("GET", "/warm");
      FakeWriter w;
      co_await serve(*p, warm, w);
      auto r = request(c.method, "/again");
      if (c.streamed_body) {
        // PUT may be repeated by its method, but this body is read piece by piece and its three
        // bytes are gone after the first attempt. The method alone does not decide.
        r.body = std::make_shared<PieceBody>(std::vector<std::string>{"abc"});
        r.content_length = 3;
      }
      co_await serve(*p, r, second);
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.status, c.status) << c.why;
    EXPECT_EQ(u.Accepted(), c.connections) << c.why;
    // The error line is expected exactly when the client gets a 502: a retry that worked is not
    // reported.
    EXPECT_EQ(err.empty(), c.status == 200) << c.why << ": " << err;
  }
}

TEST_F(ReverseProxyExchange, UnreachableUpstreamGets502WithEmptyBody) {
  // Bound for the whole test and never listening: connecting is refused, and no other program
  // (tests run side by side) can be given the port and accept there meanwhile.
  tcp::socket held(ctx, tcp::v4());
  held.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = held.local_endpoint().port();
  auto p = proxyTo("http://127.0.0.1:" + std::to_string(port));
  auto r = request("GET", "/");
  FakeWriter w;
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(hook_calls, 0);
  EXPECT_EQ(err, "http: proxy error: connect 127.0.0.1:" + std::to_string(port) +
                     ": Connection refused\n");
}

TEST_F(ReverseProxyExchange, RequestWithoutSchemeOrHostGets502) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "http: proxy error: unsupported protocol scheme \"\"\n"},
      {"http://", "http: proxy error: no Host in request URL\n"},
      {"gopher://h", "http: proxy error: unsupported protocol scheme \"gopher\"\n"},
  };
  for (const auto& [target, line] : cases) {
    asio::io_context local;
    auto p = proxyTo(target);
    auto r = request("GET", "/");
    // An absolute-form target names a destination, but only the hook may choose one.
    r.url.scheme = "http";
    r.url.host = "127.0.0.1:9";
    FakeWriter w;
    testing::internal::CaptureStderr();
    runTest(local, [&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(w.status, 502);
    EXPECT_EQ(w.body, "");
  }
}

// The lines the proxy's error hook received (a plain function, so they are kept here).
std::vector<std::string> hook_lines;
// The view is copied into a string of its own, so the list does not depend on how long the
// caller's text lives.
void recordLine(std::string_view line) { hook_lines.emplace_back(line); }

TEST_F(ReverseProxyExchange, ErrorHookTakesTheLineInsteadOfStandardError) {
  // The list is global and keeps its lines between tests, so it is emptied before use.
  hook_lines.clear();
  ReverseProxyOptions o{.on_error = recordLine};
  auto p = proxyTo("gopher://h", nullptr, o);
  auto r = request("GET", "/");
  FakeWriter w;
  testing::internal::CaptureStderr();
  run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(w.status, 502);
  // The hook gets the line without the newline that ends it on standard error.
  EXPECT_THAT(hook_lines,
              testing::ElementsAre("http: proxy error: unsupported protocol scheme \"gopher\""));
}

struct BadReply {
  const char* why;
  std::string bytes;
  int status;    // what the client gets: 502 before the head, else the upstream's
  bool aborted;  // the reply was cut
  // What reached the client before the cut: data that was already passed on cannot be taken back.
  std::string body;
};

TEST_F(ReverseProxyExchange, RefusesBadFramingAndCutsBrokenReplies) {
  // The outcome depends on when the fault shows. A fault in the head is found before anything is
  // sent and gives a 502. A fault in the body comes after the status has gone out: with chunks
  // "abc" and then size "zz", the client has 200 and "abc", and the reply can only be aborted.
  // Sizes of 2 << 20 are twice the 1 MiB limit on a head.
  const BadReply cases[] = {
      {"Content-Length with chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       502, false, ""},
      {"chunked with Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       502, false, ""},
      {"two different lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 502, false, ""},
      {"a transfer coding the proxy cannot undo",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 502,
       false, ""},
      {"a body under a coding, ended by the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", 502, false, ""},
      {"switching protocols unasked",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n", 502, false,
       ""},
      {"head over 1 MiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       502, false, ""},
      {"chunk header that never ends",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5;" +
           std::string(2 << 20, 'e'),
       200, true, "abc"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 502, false, ""},
      {"bare LF in the head", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 502, false, ""},
      {"closed before the head ended", "HTTP/1.1 200 OK\r\nContent-Len", 502, false, ""},
      {"closed before any byte", "", 502, false, ""},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..",
       200, true, "only ten.."},
      {"chunked body without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 200, true, "abc"},
      {"chunk size that is no number",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\nxx\r\n0\r\n\r\n",
       200, true, "abc"},
      {"framing field among the trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nContent-Length: "
       "5\r\n\r\n",
       200, true, "hello"},
  };
  for (const auto& c : cases) {
    asio::io_context local;
    // The upstream closes after its bytes in every case. That close is what ends the short bodies
    // and the unfinished heads, so no case has to wait for a timeout.
    ScriptedUpstream u(local, [&c](const std::string&, int, int) { return Reply{c.bytes, true}; });
    auto p = std::make_shared<ReverseProxy>(
        [port = u.port()](OutgoingRequest& out) {
          out.url.scheme = "http";
          out.url.host = "127.0.0.1:" + std::to_string(port);
        },
        nullptr);
    auto r = request("GET", "/");
    FakeWriter w;
    testing::internal::CaptureStderr();
    runTest(local, [&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, c.status) << c.why;
    EXPECT_EQ(w.aborted, c.aborted) << c.why;
    EXPECT_EQ(w.body, c.body) << c.why;
    // rfind with position 0 tests for a prefix. Both kinds of failure, the 502 and the cut, must
    // leave an error line.
    EXPECT_EQ(err.rfind("http: proxy error: ", 0), 0u) << c.why << ": " << err;
  }
}

TEST_F(ReverseProxyExchange, ChunkedReplyKeepsItsTrailersAndAnnouncesNoLength) {
  upstream([](const std::string&, int, int) {
    // The second chunk has an extension, ";ext=1", which must not end up in the body: 5 and 6
    // bytes give the 11 of "hello world".
    return Reply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
        "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n"};
  });
  auto p = proxyTo(up->url());
  auto r = request("GET", "/");
  FakeWriter w;
  run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  EXPECT_EQ(w.body, "hello world");
  // The upstream's framing ends at the proxy. The writer gets neither a length nor a coding from
  // it, since the length is unknown and the chunks have been taken apart.
  EXPECT_FALSE(w.header.Has("Content-Length"));
  EXPECT_FALSE(w.header.Has("Transfer-Encoding"));
  EXPECT_EQ(names(w.trailer), std::vector<std::string>{"X-Sum"});
  EXPECT_EQ(w.trailer.Get("X-Sum"), "42");
  EXPECT_FALSE(w.aborted);
}

TEST_F(ReverseProxyExchange, ReplyEndingWithTheConnectionIsComplete) {
  upstream([](const std::string&, int, int) {
    // With neither a length nor chunks, the close is the regular end of the body. The same close
    // after too few bytes of a stated length counts as a cut.
    return Reply{"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close", true};
  });
  auto p = proxyTo(up->url());
  auto r = request("GET", "/");
  FakeWriter w;
  run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  EXPECT_EQ(w.body, "until close");
  EXPECT_FALSE(w.aborted);
}

TEST_F(ReverseProxyExchange, PassesOnInformationalReplies) {
  // All three heads are in one string, so the bytes of the next head can arrive together with the
  // one before. The parser must go on from what is left over and not read afresh for each reply.
  const std::string replies =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\nConnection: X-A\r\nX-A: "
      "1\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  upstream([&](const std::string&, int, int) { return Reply{replies}; });
  auto p = proxyTo(up->url());
  // The second round has the same replies with an HTTP/1.0 client, a version that does not know
  // interim replies.
  for (int minor : {1, 0}) {
    auto r = request("GET", "/");
    r.proto_minor = minor;
    FakeWriter w;
    run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
    ctx.restart();
    EXPECT_EQ(w.body, "ok");
    if (minor == 0) {
      EXPECT_TRUE(w.interim.empty()) << "HTTP/1.0 clients get no 1xx";
      continue;
    }
    ASSERT_EQ(w.interim.size(), 1u);  // 100 Continue stays with the proxy
    EXPECT_EQ(w.interim[0].first, 103);
    // Interim replies are cleaned like final ones: Connection names X-A, so both go and only Link
    // is passed on.
    EXPECT_EQ(names(w.interim[0].second), std::vector<std::string>{"Link"});
  }
}

struct BodyCase {
  const char* why;
  std::string method;
  // Applied to a request that has its method and path but no body, so each case states only what
  // differs.
  std::function<void(http::Request&)> setup;
  std::string sent;  // what the upstream reads after the request line and Host
};

TEST_F(ReverseProxyExchange, ForwardsRequestBodiesWithTheirOwnFraming) {
  const BodyCase cases[] = {
      {"in-memory body", "POST",
       [](http::Request& r) {
         r.body = http::NewMemoryBody("hello");
         r.content_length = 5;
       },
       "Content-Length: 5\r\n\r\nhello"},
      {"streamed with a length", "PUT",
       [](http::Request& r) {
         // The two pieces are joined under one length. How the body was cut when it came in must
         // not show upstream.
         r.body = std::make_shared<PieceBody>(std::vector<std::string>{"he", "llo"});
         r.content_length = 5;
       },
       "Content-Length: 5\r\n\r\nhello"},
      {"streamed without length, trailers kept", "POST",
       [](http::Request& r) {
         r.body = std::make_shared<PieceBody>(std::vector<std::string>{"he", "llo"});
         // -1 stands for an unknown length and makes the proxy send chunks. Each piece becomes a
         // chunk of its own, "he" with size 2 and "llo" with size 3, and the trailers follow the
         // last chunk.
         r.content_length = -1;
         r.trailer.Add("X-Check", "1");
         // A framing field has no place among trailers. The expected text shows it dropped while
         // X-Check is kept.
         r.trailer.Add("Content-Length", "5");
       },
       "Transfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\nX-Check: 1\r\n\r\n"},
      {"empty POST still says its length", "POST", [](http::Request& r) {},
       "Content-Length: 0\r\n\r\n"},
      {"GET without body announces none", "GET", [](http::Request& r) {}, "\r\n"},
      {"client framing fields are never copied", "POST",
       [](http::Request& r) {
         // Disagrees with content_length on purpose. If 999 were copied, the upstream would wait
         // for 994 more bytes; the framing has to come from content_length and the body.
         r.header.Add("Content-Length", "999");
         r.header.Add("Transfer-Encoding", "chunked");
         r.body = http::NewMemoryBody("hello");
         r.content_length = 5;
       },
       "Content-Length: 5\r\n\r\nhello"},
  };
  upstream([](const std::string&, int, int) { return Reply{okReply("ok")}; });
  auto p = proxyTo(up->url());
  for (const auto& c : cases) {
    // Without this, index 0 would still be the first case's request, since one upstream serves all
    // cases.
    up->ClearRequests();
    auto r = request(c.method, "/b");
    c.setup(r);
    FakeWriter w;
    run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
    ctx.restart();
    ASSERT_EQ(up->Requests().size(), 1u) << c.why;
    EXPECT_EQ(up->Requests()[0], c.method +
                                     " /b HTTP/1.1\r\nHost: front.example\r\n"
                                     "X-Forwarded-For: 192.0.2.7\r\n" +
                                     c.sent)
        << c.why;
    EXPECT_EQ(w.body, "ok") << c.why;
  }
  EXPECT_EQ(up->Accepted(), 1);  // every exchange completed cleanly and kept the connection
}

TEST_F(ReverseProxyExchange, BrokenClientBodyGets400AndNeverACompleteRequestUpstream) {
  upstream([](const std::string&, int, int) { return Reply{okReply("ok")}; });
  auto p = proxyTo(up->url());
  // Both kinds of framing have to stay visibly unfinished: with a length of 100 only the four
  // bytes of "part" may be sent, and with chunks the closing zero chunk must be missing. Otherwise
  // the upstream would take the broken body for a whole one.
  for (int64_t length : {int64_t{100}, int64_t{-1}}) {
    auto r = request("POST", "/b");
    r.body = std::make_shared<BrokenBody>("part");
    r.content_length = length;
    FakeWriter w;
    testing::internal::CaptureStderr();
    run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
    ctx.restart();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, 400) << length;
    // The fault is on the client's side, so the answer is 400 with a text, not the empty 502 used
    // for upstream faults.
    EXPECT_EQ(w.body, "Bad Request\n") << length;
    EXPECT_EQ(err.rfind("http: proxy error: read request body: ", 0), 0u) << err;
  }
  EXPECT_TRUE(up->Requests().empty());  // the upstream read no complete request
}

TEST_F(ReverseProxyExchange, EarlyReplyEndsTheUploadInsteadOfWaitingForIt) {
  // The upstream refuses after the head and never reads the body: a proxy that sent the whole
  // body before reading would stall on a full socket until its write timeout.
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  // Keeps the socket open after the coroutine has ended. Closing it with unread upload bytes could
  // reset the connection and destroy the reply before the proxy has read it.
  std::optional<tcp::socket> held;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        co_await readRequestHead(s);
        std::string reply = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\n\r\nbig!";
        co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
        held.emplace(std::move(s));  // open, unread
      },
      asio::detached);
  ReverseProxyOptions o{.no_progress_timeout = std::chrono::seconds(5)};
  auto p = proxyTo("http://127.0.0.1:" + std::to_string(port), nullptr, o);
  // 1 GiB, made on demand, far more than the sockets can buffer. The test keeps its own pointer to
  // the body to see afterwards how much was taken.
  auto body = std::make_shared<GeneratedBody>(uint64_t{1} << 30);
  auto r = request("POST", "/upload");
  r.body = body;
  r.content_length = int64_t{1} << 30;
  FakeWriter w;
  run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  // The upstream's own answer must reach the client, not a 502 for the upload that was broken off.
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.body, "big!");
  EXPECT_FALSE(w.aborted);
  EXPECT_LT(body->read, uint64_t{1} << 30);  // the rest of the upload was never taken
}

// An upload beside the wait for its reply: the upload's progress keeps the wait alive, and its
// end does not lift the bound of the wait.
struct SlowUploadCase {
  const char* why;
  std::chrono::milliseconds pause;     // before the upstream reads any of the body
  std::chrono::milliseconds interval;  // between its reads of the body
  bool answers;                        // after the whole body
  int status;
};

TEST_F(ReverseProxyExchange, UploadProgressKeepsTheReplyWaitAliveAndItsEndDoesNotLiftTheBound) {
  constexpr auto kTimeout = std::chrono::milliseconds(400);
  // In the first case the pause of 200 ms is half the bound, so the upload itself survives it. In
  // the second each read takes at most 64 KiB, so 32 MiB need about 512 reads; at 2 ms or more
  // each that is over a second, against a bound of 400 ms.
  const SlowUploadCase cases[] = {
      // Its sending has to wait for the socket, so the upload's bound comes and goes beside
      // the reply's; silence after the upload must still end in a timeout.
      {"takes the body after a pause, then says nothing", std::chrono::milliseconds(200),
       std::chrono::milliseconds(0), false, 502},
      // The whole upload lasts several times the bound, the upstream taking some of it all along.
      {"takes the body slowly all along, then answers", std::chrono::milliseconds(0),
       std::chrono::milliseconds(2), true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Far more than the sockets' buffers hold, so that the proxy's sending waits for the
    // upstream's reading.
    constexpr uint64_t kBody = uint64_t{32} << 20;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    uint64_t body_read = 0;
    std::optional<tcp::socket> held;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
          // The first bytes of the body can arrive together with the head. If they were not
          // counted, the loop below would wait for bytes that have already been read.
          co_await readRequestHead(s, &body_read);
          // Kept on the heap because a local array of this size would become part of the
          // coroutine's frame.
          std::vector<char> tmp(64 << 10);
          asio::steady_timer pause(ctx, c.pause);
          co_await pause.async_wait(asio::use_awaitable);
          while (body_read < kBody) {
            body_read += co_await s.async_read_some(asio::buffer(tmp), asio::use_awaitable);
            if (c.interval.count() > 0) {
              pause.expires_after(c.interval);
              co_await pause.async_wait(asio::use_awaitable);
            }
          }
          if (c.answers) {
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone";
            co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
          }
          held.emplace(std::move(s));  // open: a silent upstream, or one that keeps alive
        },
        asio::detached);
    ReverseProxyOptions o{.no_progress_timeout = kTimeout};
    auto p = proxyTo("http://127.0.0.1:" + std::to_string(port), nullptr, o);
    auto r = request("POST", "/upload");
    r.body = std::make_shared<GeneratedBody>(kBody);
    r.content_length = static_cast<int64_t>(kBody);
    FakeWriter w;
    testing::internal::CaptureStderr();
    run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
    ctx.restart();
    std::string err = testing::internal::GetCapturedStderr();
    // Also checked for the silent case: the timeout there has to come from the wait for the reply,
    // not from an upload that got stuck.
    EXPECT_EQ(body_read, kBody);  // the upload went through whole
    EXPECT_EQ(w.status, c.status) << err;
    if (c.answers) {
      EXPECT_EQ(w.body, "done");
    } else {
      EXPECT_NE(err.find("timeout"), std::string::npos) << err;
    }
    // The cases share one pool, and the connection of the answering case may still be idle in it.
    // Taking it out and dropping the result removes it even if the system hands out the same port
    // again.
    UpstreamPool::Of(ctx.get_executor())
        .Take("http://127.0.0.1:" + std::to_string(port),
              std::chrono::seconds(1));  // no reuse across cases
  }
}

TEST_F(ReverseProxyExchange, DropsFieldsThatWouldSplitTheRequestHead) {
  upstream([](const std::string&, int, int) { return Reply{okReply("ok")}; });
  auto good = proxyTo(up->url());
  auto p = std::make_shared<ReverseProxy>(
      [&](OutgoingRequest& out) {
        // Borrows the working proxy's hook to set the destination, then adds the fields under
        // test. What a hook adds is thus checked like what a client sends.
        good->request_hook()(out);
        out.header.Add("X-Evil", "a\r\nGET /smuggled HTTP/1.1");
        out.header.Add("X-Fine", "b");
        // A line break in the host cannot simply be dropped with its field, because HTTP/1.1
        // requires Host. The proxy falls back to the host of the URL, as the expected text shows.
        out.host = "h\r\nX-Injected: 1";
      },
      nullptr);
  auto r = request("GET", "/");
  FakeWriter w;
  run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  ASSERT_EQ(up->Requests().size(), 1u);
  // X-Evil is left out as a whole, not sent with its line break removed, while X-Fine beside it is
  // kept.
  EXPECT_EQ(up->Requests()[0], "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(up->port()) +
                                   "\r\nX-Fine: b\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n");
}

TEST_F(ReverseProxyExchange, HeadReplyKeepsItsLengthWithoutABody) {
  upstream([](const std::string& req, int, int) {
    // States 1000 bytes and sends none, as a reply to HEAD does. A proxy that believed the length
    // would wait here, or take the next reply for the missing body.
    if (req.rfind("HEAD", 0) == 0) return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"};
    return Reply{okReply("after")};
  });
  auto p = proxyTo(up->url());
  FakeWriter head, after;
  run([&]() -> asio::awaitable<void> {
    auto r = request("HEAD", "/");
    co_await serve(*p, r, head);
    auto r2 = request("GET", "/");
    co_await serve(*p, r2, after);
  });
  EXPECT_EQ(head.header.Get("Content-Length"), "1000");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(after.body, "after");
  // The second request used the same connection, so the first reply was seen as complete right
  // after its head.
  EXPECT_EQ(up->Accepted(), 1);
}

TEST_F(ReverseProxyExchange, LargeReplyStreamsThroughABoundedBuffer) {
  constexpr size_t kSize = 64 << 20;
  std::string block(1 << 20, '\0');
  // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern slowly, so blocks that
  // were swapped, repeated or moved do not look alike.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  uint64_t want = 0;
  for (int k = 0; k < 64; ++k) {
    // Must be the same calculation as the writer's checksum. Each step multiplies what came
    // before, so the order of the bytes counts; the sum wraps in 64 bits without harm. Bytes are
    // taken unsigned so that values over 127 do not become negative.
    for (unsigned char ch : block) want = want * 31 + ch;
  }
  // The upstream writes the whole reply at once; the proxy must still hand it on in pieces.
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
  for (int k = 0; k < 64; ++k) reply += block;
  upstream([&](const std::string&, int, int) { return Reply{reply}; });
  auto p = proxyTo(up->url());
  auto r = request("GET", "/big");
  FakeWriter w;
  // The writer only counts and sums the bytes. Keeping them would add another 64 MiB to what the
  // test already holds.
  w.keep_body = false;
  run([&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  EXPECT_EQ(w.body_bytes, kSize);
  EXPECT_EQ(w.checksum, want);
  // At most 128 KiB waited in the writer at any time, out of 64 MiB: the proxy stops reading when
  // the client side does not keep up.
  EXPECT_LE(w.max_pending, 128u << 10);
  EXPECT_FALSE(w.aborted);
}

TEST_F(ReverseProxyExchange, TunnelsAnUpgradedConnectionBothWays) {
  upstream([](const std::string& req, int, int) {
    // Upgrade and Connection are otherwise removed as hop-by-hop fields. For an upgrade they have
    // to be sent on, or the upstream would see a plain GET.
    EXPECT_NE(req.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << req;
    // The greeting follows the head directly and can be read together with it. Those bytes already
    // sit in the proxy's buffer when the tunnel starts and must be delivered first.
    return Reply{
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Accept: x\r\n\r\nhello from upstream"};
  });
  auto p = proxyTo(up->url());
  auto r = request("GET", "/ws");
  r.header.Add("Connection", "Upgrade");
  r.header.Add("Upgrade", "websocket");
  FakeWriter w;
  // A connected pair stands in for the client's connection: the proxy gets server_end through the
  // writer's hijack, and the test plays the client on the other end.
  asio::local::stream_protocol::socket client(ctx), server_end(ctx);
  asio::local::connect_pair(client, server_end);
  w.hijack = std::make_unique<PairStream>(std::move(server_end));
  std::string got;
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto drive = [&]() -> asio::awaitable<void> {
      char buf[64];
      // The upstream's bytes after the 101 come first; then it echoes nothing, so send ours.
      size_t n = co_await client.async_read_some(asio::buffer(buf), asio::use_awaitable);
      got.assign(buf, n);
      co_await asio::async_write(client, asio::buffer(std::string("ping")), asio::use_awaitable);
      // The client's close is what ends the tunnel, so that serve() can return.
      client.close();
    };
    // Both sides have to run at the same time: serve() stays in the tunnel until the client
    // closes, so awaiting it first and the client after it would hang. The && waits for both to
    // finish.
    co_await (serve(*p, r, w) && drive());
  });
  EXPECT_EQ(w.status, 101);
  EXPECT_EQ(w.header.Get("Upgrade"), "websocket");
  EXPECT_EQ(w.header.Get("Connection"), "Upgrade");
  EXPECT_EQ(got, "hello from upstream");
}

}  // namespace
}  // namespace tarvex::platform::proxy
