// The reverse proxy's short cuts against loopback upstreams: replies read whole with their head
// and relayed without suspending (or in pieces, through the streaming path), request heads and
// bodies written at once or partly waited for, deadlines of plain upstream connections, and the
// pool's watch on idle ones.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/reverse_proxy.h"
#include "platform/proxy/upstream_pool.h"
#include "proxy/fake_writer.h"

namespace tarvex::platform::proxy {
namespace {

using namespace tarvex::proxytest;
using namespace std::chrono_literals;

// An upstream that answers each request with the given pieces, pausing between them so that
// the proxy reads them apart. The pause shapes the delivery only; no result depends on it.
class PacedUpstream {
 public:
  PacedUpstream(asio::io_context& ctx, std::vector<std::string> pieces)
      : acceptor_(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        pieces_(std::move(pieces)) {
    asio::co_spawn(ctx, acceptLoop(), asio::detached);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int accepted = 0;

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    std::string buf, req;
    asio::steady_timer pause(s.get_executor());
    while (co_await readRequest(s, buf, req)) {
      for (size_t i = 0; i < pieces_.size(); ++i) {
        if (i > 0) {
          pause.expires_after(5ms);
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(pieces_[i]),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    }
  }

  tcp::acceptor acceptor_;
  std::vector<std::string> pieces_;
};

class ProxyFastPath : public ::testing::Test {
 protected:
  asio::io_context ctx;

  static std::shared_ptr<ReverseProxy> proxyTo(const std::string& url,
                                               ReverseProxyOptions options = {}) {
    std::string host = url.substr(url.find("://") + 3);
    return std::make_shared<ReverseProxy>(
        [host](OutgoingRequest& out) {
          out.url.scheme = "http";
          out.url.host = host;
        },
        nullptr, options);
  }
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }
};

struct ReplyShape {
  const char* name;
  std::string method;
  std::string head;  // the reply head, through its empty line
  std::string body;  // the body bytes as sent (chunked framing included)
  std::string want_body;
  std::string want_length;   // the Content-Length the client gets, "" for none
  std::string want_trailer;  // the X-Sum trailer the client gets, "" for none
};

std::vector<ReplyShape> replyShapes() {
  const std::string kib(1024, 'k');
  const std::string big(256 << 10, 'g');
  return {
      {"fixed length 1 KiB", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n", kib, kib,
       "1024", ""},
      {"empty with a length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", "", "0",
       ""},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", "", "", "", ""},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", "", ""},
      {"chunked with a trailer", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n",
       "3\r\nabc\r\n0\r\nX-Sum: 7\r\n\r\n", "abc", "", "7"},
      {"HEAD keeps the length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n", "", "",
       "1024", ""},
      {"256 KiB", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 262144\r\n\r\n", big, big, "262144",
       ""},
  };
}

// Every reply shape, delivered in one write or with its head and body (and the body's halves)
// apart, reaches the client the same, and leaves the connection fit for the next request.
TEST_F(ProxyFastPath, RepliesAreTheSameWhetherReadWholeOrInPieces) {
  for (const auto& shape : replyShapes()) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) + (split ? ", in pieces" : ", whole"));
      asio::io_context local;
      std::vector<std::string> pieces = {shape.head + shape.body};
      if (split) {
        size_t half = shape.body.size() / 2;
        pieces = {shape.head, shape.body.substr(0, half), shape.body.substr(half)};
      }
      PacedUpstream up(local, pieces);
      auto p = proxyTo(up.url());
      std::vector<FakeWriter> w(2);
      runTest(local, [&]() -> asio::awaitable<void> {
        for (auto& one : w) {
          auto r = request(shape.method);
          one.head = shape.method == "HEAD";
          co_await serve(*p, r, one);
        }
      });
      for (const auto& one : w) {
        EXPECT_EQ(one.status, shape.head.substr(9, 3) == "204" ? 204 : 200);
        EXPECT_EQ(one.body, shape.want_body);
        EXPECT_EQ(one.header.Get("Content-Length"), shape.want_length);
        EXPECT_FALSE(one.header.Has("Transfer-Encoding"));
        EXPECT_EQ(one.trailer.Get("X-Sum"), shape.want_trailer);
        EXPECT_FALSE(one.aborted);
      }
      EXPECT_EQ(up.accepted, 1);  // both exchanges ended cleanly on one connection
    }
  }
}

// A small reply read with its head is handed to the writer whole, so that the server sends
// it in one write with a length; trailers still commit the head early to stay chunked.
TEST_F(ProxyFastPath, ReplyReadWithItsHeadLeavesInOneWrite) {
  struct Case {
    const char* name;
    std::string reply;
    int flushes;
  };
  const Case cases[] = {
      {"fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       0},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context local;
    PacedUpstream up(local, {c.reply});
    auto p = proxyTo(up.url());
    FakeWriter w;
    runTest(local, [&]() -> asio::awaitable<void> {
      auto r = request("GET");
      co_await p->ServeHTTP(w, r);
    });
    EXPECT_EQ(w.flushes, c.flushes);
    w.Finish();
    EXPECT_EQ(w.body, "hello");
  }
}

// Fields the front set before the proxy ran stay, beside the upstream's.
TEST_F(ProxyFastPath, UpstreamFieldsJoinThoseAlreadySet) {
  PacedUpstream up(ctx, {"HTTP/1.1 200 OK\r\nX-Up: 1\r\nContent-Length: 2\r\n\r\nok"});
  auto p = proxyTo(up.url());
  FakeWriter fresh, preset;
  preset.header.Add("X-Front", "f");
  runTest(ctx, [&]() -> asio::awaitable<void> {
    for (FakeWriter* w : {&fresh, &preset}) {
      auto r = request("GET");
      co_await serve(*p, r, *w);
    }
  });
  EXPECT_EQ(fresh.header.Fields(),
            (std::vector<http::Header::Field>{{"X-Up", "1"}, {"Content-Length", "2"}}));
  EXPECT_EQ(preset.header.Fields(), (std::vector<http::Header::Field>{
                                        {"X-Front", "f"}, {"X-Up", "1"}, {"Content-Length", "2"}}));
}

// A body the socket does not take at once: the rest is waited for, and arrives byte-exact.
TEST_F(ProxyFastPath, BufferedBodyLargerThanTheSocketTakesArrivesWhole) {
  std::string body(24 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 4093);
  ScriptedUpstream up(ctx, [](const std::string&, int, int) { return Reply{okReply("ok")}; });
  auto p = proxyTo(up.url());
  auto r = request("POST", "/upload");
  r.body = http::NewMemoryBody(body);
  r.content_length = static_cast<int64_t>(body.size());
  FakeWriter w;
  runTest(ctx, [&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "ok");
  auto reqs = up.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_GT(reqs[0].size(), body.size());
  EXPECT_TRUE(reqs[0].compare(reqs[0].size() - body.size(), body.size(), body) == 0);
}

// An upstream that stops reading: the write that waits is given up after the no-progress
// timeout, the client gets the 502, and the connection is not kept.
TEST_F(ProxyFastPath, WriteTheUpstreamDoesNotTakeTimesOut) {
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::optional<tcp::socket> held;
  acceptor.async_accept([&](error_code ec, tcp::socket s) {
    if (!ec) held.emplace(std::move(s));  // open, never read
  });
  ReverseProxyOptions o{.no_progress_timeout = 200ms};
  auto p = proxyTo("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), o);
  auto r = request("POST", "/upload");
  r.body = http::NewMemoryBody(std::string(96 << 20, 'x'));  // more than loopback buffers hold
  r.content_length = 96 << 20;
  FakeWriter w;
  size_t idle = 1;
  testing::internal::CaptureStderr();
  runTest(ctx, [&]() -> asio::awaitable<void> {
    co_await serve(*p, r, w);
    idle = UpstreamPool::Of(co_await asio::this_coro::executor).IdleCount();
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 502);
  EXPECT_NE(err.find("write request to http://127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("timeout"), std::string::npos) << err;
  EXPECT_EQ(idle, 0u);
}

// The deadline of one read or write ends with it: a pooled connection that waits longer than
// the no-progress timeout, and a reply slower than it in total but never silent that long,
// are both fine.
TEST_F(ProxyFastPath, DeadlinesBoundOneOperationNotTheConnection) {
  PacedUpstream up(ctx, {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n", "ab", "cd", "ef"});
  ReverseProxyOptions o{.no_progress_timeout = 150ms};
  auto p = proxyTo(up.url(), o);
  std::vector<FakeWriter> w(2);
  runTest(ctx, [&]() -> asio::awaitable<void> {
    auto r = request("GET");
    co_await serve(*p, r, w[0]);
    co_await pause(400ms);  // idle in the pool, well past the timeout
    auto r2 = request("GET");
    co_await serve(*p, r2, w[1]);
  });
  for (const auto& one : w) {
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, "abcdef");
    EXPECT_FALSE(one.aborted);
  }
  EXPECT_EQ(up.accepted, 1);
}

// An idle connection on which the upstream sends bytes unasked leaves the pool: they would
// be read as the reply to the next request.
TEST_F(ProxyFastPath, IdleConnectionThatTurnsReadableLeavesThePool) {
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int accepted = 0;
  std::vector<std::shared_ptr<tcp::socket>> conns;
  auto answer = [](std::shared_ptr<tcp::socket> s, int index) -> asio::awaitable<void> {
    std::string buf, req, ok = okReply("ok"),
                          stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
    while (co_await readRequest(*s, buf, req)) {
      co_await asio::async_write(*s, asio::buffer(ok), asio::use_awaitable);
      if (index == 0) {  // then, unasked, a second reply
        co_await asio::async_write(*s, asio::buffer(stray), asio::use_awaitable);
      }
    }
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          conns.push_back(std::make_shared<tcp::socket>(std::move(s)));
          asio::co_spawn(ctx, answer(conns.back(), accepted++), asio::detached);
        }
      },
      asio::detached);
  auto p = proxyTo("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
  FakeWriter first, second;
  bool left = false;
  runTest(ctx, [&]() -> asio::awaitable<void> {
    auto& pool = UpstreamPool::Of(co_await asio::this_coro::executor);
    auto r = request("GET");
    co_await serve(*p, r, first);
    for (int i = 0; i < 200 && !left; ++i) {  // bounded: two seconds
      co_await pause(10ms);
      left = pool.IdleCount() == 0;
    }
    auto r2 = request("GET");
    co_await serve(*p, r2, second);
    acceptor.close();
  });
  EXPECT_TRUE(left);
  EXPECT_EQ(first.body, "ok");
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(accepted, 2);
}

// X-Forwarded-For is written into the head, not into the outgoing copy: it must land where
// setting the field would have put it.
TEST_F(ProxyFastPath, ForwardedForTakesThePlaceOfTheFirstValueOrComesLast) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string remote;
    std::string sent;  // the fields after Host
  };
  const Case cases[] = {
      {"earlier values joined in the first one's place",
       {{"X-A", "1"},
        {"X-Forwarded-For", "203.0.113.1"},
        {"X-B", "2"},
        {"X-Forwarded-For", "10.0.0.1"}},
       "192.0.2.7:5555",
       "X-A: 1\r\nX-Forwarded-For: 203.0.113.1, 10.0.0.1, 192.0.2.7\r\nX-B: 2\r\n"},
      {"none before: last",
       {{"X-A", "1"}},
       "192.0.2.7:5555",
       "X-A: 1\r\nX-Forwarded-For: 192.0.2.7\r\n"},
      {"no client address: left as they are",
       {{"X-Forwarded-For", "203.0.113.1"}, {"X-A", "1"}, {"X-Forwarded-For", "10.0.0.1"}},
       "",
       "X-Forwarded-For: 203.0.113.1\r\nX-A: 1\r\nX-Forwarded-For: 10.0.0.1\r\n"},
      {"named hop-by-hop: dropped, then the client alone",
       {{"Connection", "X-Forwarded-For"}, {"X-Forwarded-For", "203.0.113.1"}, {"X-A", "1"}},
       "[::ffff:192.0.2.9]:80",
       "X-A: 1\r\nX-Forwarded-For: 192.0.2.9\r\n"},
      {"a value that would split the head is dropped with it",
       {{"X-Forwarded-For", "a\r\nX-Evil: 1"}, {"X-A", "1"}},
       "192.0.2.7:5555",
       "X-A: 1\r\n"},
  };
  ScriptedUpstream up(ctx, [](const std::string&, int, int) { return Reply{okReply("ok")}; });
  auto p = proxyTo(up.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up.ClearRequests();
    auto r = request("GET");
    r.remote_addr = c.remote;
    for (const auto& [name, value] : c.fields) r.header.Add(name, value);
    FakeWriter w;
    runTest(ctx, [&]() -> asio::awaitable<void> { co_await serve(*p, r, w); });
    ctx.restart();
    ASSERT_EQ(up.Requests().size(), 1u);
    EXPECT_EQ(up.Requests()[0], "GET / HTTP/1.1\r\nHost: front.example\r\n" + c.sent + "\r\n");
  }
}

// Parsed targets are remembered per loop: whichever upstream a request names, and however
// many there are (more than are remembered), it reaches that one.
TEST_F(ProxyFastPath, EveryRequestReachesTheUpstreamItNames) {
  constexpr int kUpstreams = 80;
  std::vector<std::unique_ptr<ScriptedUpstream>> ups;
  for (int i = 0; i < kUpstreams; ++i) {
    ups.push_back(std::make_unique<ScriptedUpstream>(
        ctx, [i](const std::string&, int, int) { return Reply{okReply(std::to_string(i))}; }));
  }
  std::vector<uint16_t> ports;
  for (const auto& u : ups) ports.push_back(u->port());
  auto p = std::make_shared<ReverseProxy>(
      [&ports](OutgoingRequest& out) {
        out.url.scheme = "http";
        out.url.host = "127.0.0.1:" + std::to_string(ports.at(std::stoi(out.url.path.substr(1))));
      },
      nullptr);
  std::vector<int> order;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kUpstreams; ++i) order.push_back(round ? kUpstreams - 1 - i : i);
  }
  std::vector<std::string> got;
  runTest(ctx, [&]() -> asio::awaitable<void> {
    for (int i : order) {
      auto r = request("GET", "/" + std::to_string(i));
      FakeWriter w;
      co_await serve(*p, r, w);
      got.push_back(w.body);
    }
  });
  ASSERT_EQ(got.size(), order.size());
  for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(got[k], std::to_string(order[k]));
}

// A tunnel whose upstream keeps talking but stops reading: the reads that go on must not lift
// the bound of the write that waits, so the tunnel ends after the no-progress timeout.
TEST_F(ProxyFastPath, TunnelWriteTheUpstreamDoesNotTakeTimesOutWhileItTalks) {
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
        std::string buf, req;
        if (!co_await readRequest(s, buf, req)) co_return;
        std::string reply =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n";
        asio::steady_timer tick(s.get_executor());
        for (;;) {  // never reads again
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          reply = "tick";
          tick.expires_after(10ms);
          co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::detached);
  ReverseProxyOptions o{.no_progress_timeout = 200ms};
  auto p = proxyTo("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), o);
  auto r = request("GET", "/ws");
  r.header.Add("Connection", "Upgrade");
  r.header.Add("Upgrade", "x");
  FakeWriter w;
  asio::local::stream_protocol::socket client(ctx), server_end(ctx);
  asio::local::connect_pair(client, server_end);
  w.hijack = std::make_unique<PairStream>(std::move(server_end));
  size_t ticks = 0;
  uint64_t sent = 0;
  constexpr uint64_t kUpload = uint64_t{256} << 20;
  auto started = std::chrono::steady_clock::now();
  runTest(ctx, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto reader = [&]() -> asio::awaitable<void> {
      char buf[256];
      for (;;) {
        auto [ec, n] =
            co_await client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++ticks;
      }
    };
    auto writer = [&]() -> asio::awaitable<void> {
      std::string chunk(1 << 20, 'u');
      while (sent < kUpload) {
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(chunk),
                                                  asio::as_tuple(asio::use_awaitable));
        sent += n;
        if (ec) co_return;
      }
    };
    co_await (serve(*p, r, w) && reader() && writer());
  });
  EXPECT_EQ(w.status, 101);
  EXPECT_GT(ticks, 2u);      // the upstream's side kept flowing meanwhile
  EXPECT_LT(sent, kUpload);  // cut, not finished
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A connection keeps the storage of a reply's fields for its next reply: each reply still
// reaches the client with its own fields alone, whether the writer's header was empty or not,
// and the storage of a reply with very many fields is not kept.
TEST_F(ProxyFastPath, ReusedConnectionsCarryOnlyTheirOwnReplyFields) {
  constexpr int kMany = 4000;
  std::string many;
  for (int i = 0; i < kMany; ++i) many += "X-N" + std::to_string(i) + ": v\r\n";
  const std::vector<std::string> extra = {"X-A: 1\r\n", "X-B: 2\r\nX-C: 3\r\n", many, "X-D: 4\r\n"};
  ScriptedUpstream up(
      ctx, [&](const std::string&, int, int req) { return Reply{okReply("ok", extra.at(req))}; });
  auto p = proxyTo(up.url());
  std::vector<FakeWriter> w(4);
  w[1].header.Add("X-Front", "f");  // the writer's header is not empty: fields are added
  size_t held_after_many = 0;
  runTest(ctx, [&]() -> asio::awaitable<void> {
    auto& pool = UpstreamPool::Of(co_await asio::this_coro::executor);
    for (size_t i = 0; i < w.size(); ++i) {
      auto r = request("GET");
      co_await serve(*p, r, w[i]);
      if (i == 2) held_after_many = pool.IdleBufferBytes();
    }
  });
  using Fields = std::vector<http::Header::Field>;
  // The length is written back from what was parsed, so it comes last.
  EXPECT_EQ(w[0].header.Fields(), (Fields{{"X-A", "1"}, {"Content-Length", "2"}}));
  EXPECT_EQ(w[1].header.Fields(),
            (Fields{{"X-Front", "f"}, {"X-B", "2"}, {"X-C", "3"}, {"Content-Length", "2"}}));
  ASSERT_EQ(w[2].header.Fields().size(), size_t{kMany} + 1);
  EXPECT_EQ(w[2].header.Fields()[kMany - 1], (http::Header::Field{"X-N3999", "v"}));
  EXPECT_EQ(w[3].header.Fields(), (Fields{{"X-D", "4"}, {"Content-Length", "2"}}));
  EXPECT_LE(held_after_many, size_t{128} << 10);
  EXPECT_EQ(up.Accepted(), 1);
}

// Exchanges are reused by the next requests of their loop: each request reaches the upstream
// with its own head and body alone, whatever the one before it carried or how it ended.
TEST_F(ProxyFastPath, EachRequestSendsOnlyItsOwnHeadWhateverCameBefore) {
  enum BodyKind { kNone, kInMemory, kStreamed };
  struct Step {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    BodyKind kind;
    std::string body;
    bool to_nowhere;   // names an upstream that does not listen: a 502
    std::string want;  // the request as the upstream reads it ("" when none arrives)
  };
  const std::string long_value(300, 'v');
  const std::string plain_get =
      "GET / HTTP/1.1\r\nHost: front.example\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n";
  const Step steps[] = {
      {"body in memory, earlier hops, trailers asked for",
       "POST",
       {{"X-Forwarded-For", "203.0.113.9"}, {"Te", "trailers"}, {"X-Long", long_value}},
       kInMemory,
       "abc",
       false,
       "POST / HTTP/1.1\r\nHost: front.example\r\nX-Forwarded-For: 203.0.113.9, 192.0.2.7\r\n"
       "X-Long: " +
           long_value + "\r\nTe: trailers\r\nContent-Length: 3\r\n\r\nabc"},
      {"POST without a body",
       "POST",
       {},
       kNone,
       "",
       false,
       "POST / HTTP/1.1\r\nHost: front.example\r\nX-Forwarded-For: 192.0.2.7\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"plain GET", "GET", {}, kNone, "", false, plain_get},
      {"streamed body",
       "PUT",
       {},
       kStreamed,
       "defg",
       false,
       "PUT / HTTP/1.1\r\nHost: front.example\r\nX-Forwarded-For: 192.0.2.7\r\n"
       "Content-Length: 4\r\n\r\ndefg"},
      {"no upstream there", "PUT", {{"X-Gone", "1"}}, kStreamed, "xy", true, ""},
      {"HEAD after the failure",
       "HEAD",
       {{"Accept", "*/*"}},
       kNone,
       "",
       false,
       "HEAD / HTTP/1.1\r\nHost: front.example\r\nAccept: */*\r\n"
       "X-Forwarded-For: 192.0.2.7\r\n\r\n"},
      {"GET once more", "GET", {}, kNone, "", false, plain_get},
  };
  ScriptedUpstream up(ctx, [](const std::string&, int, int) { return Reply{okReply("ok")}; });
  uint16_t closed_port;
  {
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = a.local_endpoint().port();
  }
  bool to_nowhere = false;
  auto p = std::make_shared<ReverseProxy>(
      [&](OutgoingRequest& out) {
        out.url.scheme = "http";
        out.url.host = "127.0.0.1:" + std::to_string(to_nowhere ? closed_port : up.port());
      },
      nullptr);
  std::vector<FakeWriter> w(std::size(steps));
  testing::internal::CaptureStderr();
  runTest(ctx, [&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < std::size(steps); ++i) {
      const Step& step = steps[i];
      auto r = request(step.method);
      for (const auto& [name, value] : step.fields) r.header.Add(name, value);
      if (step.kind == kInMemory) r.body = http::NewMemoryBody(step.body);
      if (step.kind == kStreamed) {
        r.body = std::make_shared<PieceBody>(std::vector<std::string>{step.body});
      }
      if (step.kind != kNone) r.content_length = static_cast<int64_t>(step.body.size());
      w[i].head = step.method == "HEAD";
      to_nowhere = step.to_nowhere;
      co_await serve(*p, r, w[i]);
    }
  });
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> want;
  for (const auto& step : steps) {
    if (!step.want.empty()) want.push_back(step.want);
  }
  EXPECT_EQ(up.Requests(), want);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(w[i].status, steps[i].to_nowhere ? 502 : 200);
    EXPECT_EQ(w[i].body, steps[i].to_nowhere || w[i].head ? "" : "ok");
    EXPECT_FALSE(w[i].aborted);
  }
  EXPECT_NE(err.find("connect 127.0.0.1:" + std::to_string(closed_port)), std::string::npos) << err;
}

// A reply is read at once when it is already there, else waited for; an upstream that
// answers late, now and then or every time, has every reply relayed whole on one connection.
TEST_F(ProxyFastPath, LateRepliesAreWaitedForAndRelayedWhole) {
  const std::string reply = okReply("late or not");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // an empty first piece and a pause: the reply is late
  };
  const Case cases[] = {
      {"in time", {reply}},
      {"late every time", {"", reply}},
      {"head in time, body late",
       {reply.substr(0, reply.size() - 4), reply.substr(reply.size() - 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context local;
    PacedUpstream up(local, c.pieces);
    auto p = proxyTo(up.url());
    std::vector<FakeWriter> w(20);  // more than the replies waited for after one found late
    runTest(local, [&]() -> asio::awaitable<void> {
      for (auto& one : w) {
        auto r = request("GET");
        co_await serve(*p, r, one);
      }
    });
    for (const auto& one : w) {
      EXPECT_EQ(one.status, 200);
      EXPECT_EQ(one.body, "late or not");
    }
    EXPECT_EQ(up.accepted, 1);
  }
}

}  // namespace
}  // namespace tarvex::platform::proxy
