// The HTTP/1 engine without a network: whole connections over a socket pair (pipelining in
// every split, framing refusals, bodies, 100-continue, drain, HEAD, streaming, upgrade,
// timeouts, a body read beside the response's write). The response head rules:
// http1_response_head_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <regex>

#include "common/send_file_cases.h"
#include "common/split.h"
#include "platform/http/h1_connection.h"

namespace tarvex::platform::http {
namespace {

using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

// ---- Whole connections over a socket pair --------------------------------------------------

// One step of the client: send bytes, or wait until the output so far contains a text.
struct Step {
  std::string send;
  std::string await;
  std::chrono::milliseconds quiet{0};  // then the client stays quiet this long
};

struct Result {
  std::string output;   // everything the server sent, Date values replaced by "D"
  bool closed = false;  // the server closed the connection (EOF reached)
};

std::string normalizeDates(std::string s) {
  static const std::regex date("Date: [^\r]*");
  return std::regex_replace(s, date, "Date: D");
}

asio::awaitable<void> serveOn(std::shared_ptr<Socket> s, HandlerPtr h, ServerOptions o,
                              std::string preread) {
  auto setup = std::make_shared<const ServerSetup>(ServerSetup{std::move(h), o});
  co_await H1Connection<Socket>::Serve(
      std::make_unique<H1Connection<Socket>>(std::move(*s), std::move(setup), "peer:1"),
      std::move(preread));
}

// The client side: each step's bytes (yielding to the server after each, so that each step
// arrives as a separate read), then a half-close unless keep_open, then everything up to EOF.
asio::awaitable<void> driveClient(asio::io_context& ctx, std::shared_ptr<Socket> client,
                                  std::vector<Step> steps, bool keep_open, Result* result) {
  char buf[4096];
  for (const Step& step : steps) {
    if (!step.send.empty()) {
      // The server may have closed already (and then this write fails): read anyway.
      co_await asio::async_write(*client, asio::buffer(step.send),
                                 asio::as_tuple(asio::use_awaitable));
      for (int i = 0; i < 20; ++i) co_await asio::post(ctx, asio::use_awaitable);
    }
    while (!step.await.empty() && result->output.find(step.await) == std::string::npos) {
      auto [ec, n] =
          co_await client->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      result->output.append(buf, n);
    }
    if (step.quiet.count() > 0) {
      asio::steady_timer quiet(ctx, step.quiet);
      co_await quiet.async_wait(asio::use_awaitable);
    }
  }
  boost::system::error_code ignored;  // the server may have closed already
  if (!keep_open) client->shutdown(asio::socket_base::shutdown_send, ignored);
  for (;;) {
    auto [ec, n] =
        co_await client->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      result->closed = ec == asio::error::eof;
      break;
    }
    result->output.append(buf, n);
  }
}

// Starts one connection with handler on ctx and its client driven by steps into result.
void startConnection(asio::io_context& ctx, HandlerPtr handler, std::vector<Step> steps,
                     Result& result, ServerOptions options = {}, bool keep_open = false,
                     std::string preread = "") {
  auto server = std::make_shared<Socket>(ctx);
  auto client = std::make_shared<Socket>(ctx);
  asio::local::connect_pair(*server, *client);
  asio::co_spawn(ctx, serveOn(server, std::move(handler), options, std::move(preread)),
                 asio::detached);
  asio::co_spawn(ctx, driveClient(ctx, client, std::move(steps), keep_open, &result),
                 asio::detached);
}

// Runs one connection with handler, driving the client side by steps.
Result runConnection(HandlerPtr handler, std::vector<Step> steps, ServerOptions options = {},
                     bool keep_open = false, std::string preread = "") {
  asio::io_context ctx;
  Result result;
  startConnection(ctx, std::move(handler), std::move(steps), result, options, keep_open,
                  std::move(preread));
  ctx.run_for(10s);  // bounded: a hang fails the test instead of stalling the suite
  result.output = normalizeDates(result.output);
  return result;
}

Result runConnection(HandlerPtr handler, std::string input, ServerOptions options = {}) {
  return runConnection(std::move(handler), std::vector<Step>{{std::move(input), ""}}, options);
}

// Answers "<method> <path> body=<body> t=<trailer X-T>", reading the whole body.
HandlerPtr echoHandler() {
  return HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto body = co_await ReadAll(*r.body, 1 << 20);
    if (!body) {
      Error(w, "body: " + body.error().message(), 400);
      co_return;
    }
    w.GetHeader().Set("Content-Type", "text/plain");
    w.Write(r.method + " " + r.url.path + " host=" + r.host + " body=" + *body +
            " t=" + r.trailer.Get("X-T"));
  });
}

int countResponses(const std::string& out) {
  int n = 0;
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos;
       at = out.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

int countOf103(const std::string& out) {
  int n = 0;
  for (size_t at = out.find(" 103 "); at != std::string::npos; at = out.find(" 103 ", at + 1)) ++n;
  return n;
}

const std::string kPipelined =
    "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
    "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
    "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-T: tv\r\n\r\n"
    "GET /d HTTP/1.0\r\n\r\n"
    "GET /never HTTP/1.1\r\nHost: x\r\n\r\n";  // after the 1.0 request closed the connection

TEST(H1ConnectionTest, PipelinedRequestsAnsweredInOrder) {
  Result r = runConnection(echoHandler(), kPipelined);
  EXPECT_TRUE(r.closed);
  auto ok = [](std::string body, std::string extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "Date: D\r\n\r\n" + body;
  };
  const std::string want = ok("GET /a host=x body= t=") + ok("POST /b host=x body=hello t=") +
                           ok("POST /c host=x body=abcde t=tv") +
                           ok("GET /d host= body= t=", "Connection: close\r\n");
  EXPECT_EQ(r.output, want);
}

TEST(H1ConnectionTest, SameAnswerForEverySplitOfThePipelinedInput) {
  const std::string reference = runConnection(echoHandler(), kPipelined).output;
  ASSERT_EQ(countResponses(reference), 4);
  test::ForEachSplit(kPipelined, [&](std::string head, std::string tail) {
    ASSERT_EQ(runConnection(echoHandler(), {{head, ""}, {tail, ""}}).output, reference);
  });
}

TEST(H1ConnectionTest, ReadAheadBytesAreReadFirst) {
  // A shared port's multiplexer read part of the first request already.
  const size_t cut = 40;
  Result r = runConnection(echoHandler(), {{kPipelined.substr(cut), ""}}, {}, false,
                           kPipelined.substr(0, cut));
  EXPECT_EQ(r.output, runConnection(echoHandler(), kPipelined).output);
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(H1ConnectionTest, EveryHostByteOfTheGrammarIsAccepted) {
  // uri-host [":" port] (RFC 3986 3.2.2): IP literals, reg-names with sub-delims and escapes.
  for (std::string host : {"[::1]:8080", "a.b-c_d~e%41", "x!$&'()*+,;=", "127.0.0.1:1"}) {
    Result r = runConnection(echoHandler(), "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_TRUE(r.output.starts_with("HTTP/1.1 200 ")) << host << "\n" << r.output;
    EXPECT_NE(r.output.find("host=" + host + " "), std::string::npos) << host;
  }
}

TEST(H1ConnectionTest, RefusalsAnswerOnceAndClose) {
  struct Case {
    const char* why;
    std::string head;
    int status;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with userinfo", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"Host with a non-ASCII byte", "GET / HTTP/1.1\r\nHost: caf\xc3\xa9\r\n\r\n", 400},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"Transfer-Encoding with Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"repeated equal lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", 400},
      {"a length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\n", 400},
      {"a signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"coding after chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
      {"two Transfer-Encoding fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       400},
      {"Transfer-Encoding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"no request line", "HELLO\r\n\r\n", 400},
      {"space in the name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", 400},
      {"bad escape in the target", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"unknown expectation",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n", 417},
      {"head over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"request line over the limit", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n", 431},
      {"too many fields", "GET / HTTP/1.1\r\nHost: x\r\n" + repeat("a:\r\n", 1001) + "\r\n", 431},
  };
  ServerOptions options{.max_head_bytes = 8192};
  for (const Case& c : cases) {
    // A valid request follows: a refused one must never let it be read (no smuggling).
    Result r =
        runConnection(echoHandler(), c.head + "GET /after HTTP/1.1\r\nHost: x\r\n\r\n", options);
    std::string want = "HTTP/1.1 " + std::to_string(c.status) + " ";
    EXPECT_TRUE(r.output.starts_with(want)) << c.why << "\n" << r.output;
    EXPECT_EQ(countResponses(r.output), 1) << c.why;
    EXPECT_NE(r.output.find("Connection: close\r\n"), std::string::npos) << c.why;
    EXPECT_TRUE(r.closed) << c.why;
  }
}

TEST(H1ConnectionTest, BrokenChunkEndsTheConnection) {
  Result r = runConnection(echoHandler(),
                           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                           "chunked\r\n\r\nzz\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 400 ")) << r.output;
  EXPECT_EQ(countResponses(r.output), 1);
  EXPECT_TRUE(r.closed);
}

TEST(H1ConnectionTest, ContinueIsSentWhenTheHandlerReadsTheBody) {
  Result r = runConnection(
      echoHandler(),
      {{"POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n",
        "100 Continue\r\n\r\n"},
       {"data", "body=data"}});
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << r.output;
  EXPECT_NE(r.output.find("POST /up host=x body=data"), std::string::npos);
}

TEST(H1ConnectionTest, NoContinueAndCloseWhenTheHandlerIgnoresTheBody) {
  auto handler = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    Error(w, "no", 403);
    co_return;
  });
  Result r = runConnection(
      handler,
      {{"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", "no\n"}},
      {}, /*keep_open=*/true);
  EXPECT_EQ(r.output.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_TRUE(r.closed);  // the body may never come: the connection is not kept
}

TEST(H1ConnectionTest, UnreadBodyIsDrainedOrTheConnectionCloses) {
  auto ignore = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.Write("seen " + r.url.path);
    co_return;
  });
  ServerOptions options{.max_drain_bytes = 16};
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  Result small = runConnection(
      ignore, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" + next,
      options);
  EXPECT_EQ(countResponses(small.output), 2) << small.output;
  EXPECT_NE(small.output.find("seen /next"), std::string::npos);

  Result big = runConnection(
      ignore,
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'z') + next,
      options);
  EXPECT_EQ(countResponses(big.output), 1) << big.output;
  EXPECT_TRUE(big.closed);
}

// A handler may keep its request's body reader after its response: the reader then reads
// nothing, neither the next request's body on its connection nor that of a later connection
// on the same thread (whose exchange, and reader, come from the same pool).
TEST(H1ConnectionTest, AKeptBodyReaderReadsNoLaterRequestsBody) {
  std::vector<BodyPtr> kept;
  auto handler = HandlerFunc([&kept](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto own = co_await ReadAll(*r.body, 1 << 10);
    std::string seen = "own=" + (own ? *own : "error");
    if (r.url.path == "/keep") {
      kept.push_back(r.body);
    } else {
      char buf[16];
      auto late = co_await kept.at(0)->Read(asio::buffer(buf));
      seen += " kept=" + (late ? std::string(buf, *late) : "error");
    }
    w.Write(seen + ";");
    co_return;
  });
  const std::string keep = "POST /keep HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\naaaa";
  const std::string probe = "POST /probe HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbbbb";
  Result same = runConnection(handler, keep + probe);
  EXPECT_EQ(countResponses(same.output), 2) << same.output;
  EXPECT_NE(same.output.find("own=aaaa;"), std::string::npos) << same.output;
  EXPECT_NE(same.output.find("own=bbbb kept=error;"), std::string::npos) << same.output;

  kept.clear();
  runConnection(handler, keep);
  ASSERT_EQ(kept.size(), 1u);
  Result later = runConnection(handler, probe);
  EXPECT_NE(later.output.find("own=bbbb kept=error;"), std::string::npos) << later.output;
}

TEST(H1ConnectionTest, HeadSendsNoBodyAndKeepsFraming) {
  Result r = runConnection(echoHandler(),
                           "HEAD /h HTTP/1.1\r\nHost: x\r\n\r\nGET /g HTTP/1.1\r\nHost: x\r\n\r\n");
  // The HEAD reply states the length a GET would get ("HEAD /h host=x body= t=").
  EXPECT_EQ(r.output,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 23\r\nDate: D\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 22\r\nDate: D\r\n\r\n"
            "GET /g host=x body= t=");
}

TEST(H1ConnectionTest, FlushedBodyIsChunkedWithTrailers) {
  auto stream = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.Write("<html>part one ");
    co_await w.Flush();
    w.Write("part two");
    w.GetTrailer().Set("X-Sum", "42");
  });
  Result r = runConnection(stream, "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.output,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\nDate: D\r\n\r\n"
            "f\r\n<html>part one \r\n8\r\npart two\r\n0\r\nX-Sum: 42\r\n\r\n"
            // HTTP/1.0: no chunking, the end of the body is the end of the connection
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
            "Date: D\r\n\r\n<html>part one part two");
  EXPECT_TRUE(r.closed);
}

TEST(H1ConnectionTest, HandlerFailureGets500AndClose) {
  auto thrower = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.GetHeader().Set("X-Half", "done");
    w.Write("partial");
    throw std::runtime_error("boom");
    co_return;
  });
  Result r =
      runConnection(thrower, "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << r.output;
  EXPECT_EQ(r.output.find("X-Half"), std::string::npos);
  EXPECT_EQ(r.output.find("partial"), std::string::npos);
  EXPECT_EQ(countResponses(r.output), 1);
  EXPECT_TRUE(r.closed);
}

// The lines a server's error hook received; the hook is a plain function, so they are kept here.
std::vector<std::string>& hookLines() {
  static std::vector<std::string> lines;
  return lines;
}
void recordLine(std::string_view line) { hookLines().emplace_back(line); }

TEST(H1ConnectionTest, AnyThrowingHandlerIsReportedThroughTheErrorHook) {
  struct Case {
    const char* why;
    std::function<void()> fail;
    std::string line;
  };
  const Case cases[] = {
      {.why = "a standard exception gives its text",
       .fail = [] { throw std::runtime_error("boom"); },
       .line = "HTTP handler failed: boom"},
      {.why = "anything else is still caught, and named as unknown",
       .fail = [] { throw 42; },
       .line = "HTTP handler failed: unknown exception"},
  };
  for (const Case& c : cases) {
    hookLines().clear();
    auto thrower = HandlerFunc([&](ResponseWriter&, Request&) -> asio::awaitable<void> {
      c.fail();
      co_return;
    });
    ServerOptions options{.on_error = recordLine};
    Result r = runConnection(thrower, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", options);
    EXPECT_TRUE(r.output.starts_with("HTTP/1.1 500 ")) << c.why << ": " << r.output;
    EXPECT_THAT(hookLines(), testing::ElementsAre(c.line)) << c.why;
  }
}

TEST(H1ConnectionTest, InterimResponsesGoBeforeTheFinalOneButNotToHttp10) {
  auto hints = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    Header link;
    link.Set("Link", "</style.css>; rel=preload");
    auto first = co_await w.WriteInterim(103, link);
    auto bad = co_await w.WriteInterim(200, link);  // not informational: refused
    w.Write(std::string(first ? "first failed" : "first ok") + (bad ? " bad refused" : ""));
    co_await w.Flush();
    auto late = co_await w.WriteInterim(103, link);  // after the final head: refused
    w.Write(late ? " late refused" : " late sent");
  });
  Result r = runConnection(hints, "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(r.output.starts_with(
      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n"))
      << r.output;
  EXPECT_NE(r.output.find("first ok bad refused"), std::string::npos);
  EXPECT_NE(r.output.find(" late refused"), std::string::npos);
  EXPECT_EQ(countOf103(r.output), 1);  // none for the HTTP/1.0 request
}

TEST(H1ConnectionTest, UpgradeHandsOverTheRawStream) {
  auto upgrade = HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    EXPECT_EQ(w.Hijack(), nullptr);  // nothing committed yet
    w.GetHeader().Set("Connection", "Upgrade");
    w.GetHeader().Set("Upgrade", "echo");
    w.WriteHeader(101);
    co_await w.Flush();
    auto raw = w.Hijack();
    EXPECT_NE(raw, nullptr);
    if (!raw) co_return;
    std::string got;  // a stream: the bytes may come in several reads
    while (got.size() < 4) {
      char buf[64];
      auto n = co_await raw->ReadSome(asio::buffer(buf));
      if (!n || *n == 0) co_return;
      got.append(buf, *n);
    }
    std::string reply = "echo:" + got;
    co_await raw->Write(asio::buffer(reply));
    raw->Close();
  });
  Result r = runConnection(
      upgrade,
      {{"GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nping", ""}});
  EXPECT_EQ(
      r.output,
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\nDate: D\r\n\r\n"
      "echo:ping");
}

TEST(H1ConnectionTest, StalledHeadIsCutWith408) {
  ServerOptions options{.head_timeout = 200ms};
  Result r = runConnection(echoHandler(), {{"GET / HTTP/1.1\r\nHost: x\r\n", ""}}, options,
                           /*keep_open=*/true);
  EXPECT_TRUE(r.output.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << r.output;
  EXPECT_TRUE(r.closed);
}

TEST(H1ConnectionTest, IdleKeepAliveConnectionIsClosedQuietly) {
  ServerOptions options{.idle_timeout = 200ms};
  Result r = runConnection(echoHandler(), {{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "t="}}, options,
                           /*keep_open=*/true);
  EXPECT_EQ(countResponses(r.output), 1);
  EXPECT_TRUE(r.closed);
}

TEST(H1ConnectionTest, SendFileFramesTheFileLikeBufferedBytes) {
  char path[] = "/tmp/h1_sendfile_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  for (const test::SendFileCase& c : test::SendFileCases()) {
    auto handler = HandlerFunc([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
      w.GetHeader().Set("Content-Type", "application/octet-stream");
      if (c.declared) w.GetHeader().Set("Content-Length", c.declared);
      co_await w.SendFile(fd, c.offset, c.count);
    });
    Result r = runConnection(handler,
                             "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
    size_t body_at = r.output.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.why;
    std::string rest = r.output.substr(body_at + 4);
    EXPECT_TRUE(rest.starts_with(c.want_body)) << c.why << "\n" << r.output;
    EXPECT_EQ(countResponses(r.output), c.kept ? 2 : 1) << c.why;
  }
  close(fd);
}

TEST(H1ConnectionTest, QuietConnectionWaitsOutsideItsCoroutineAndServesOn) {
  ServerOptions options{
      .idle_timeout = 600ms,  // longer than the moment a connection waits in its coroutine
  };
  Result r = runConnection(echoHandler(),
                           {{"GET /1 HTTP/1.1\r\nHost: x\r\n\r\n", "GET /1 host=x body= t=", 400ms},
                            {"GET /2 HTTP/1.1\r\nHost: x\r\n\r\n", "GET /2 host=x body= t="}},
                           options, /*keep_open=*/true);
  EXPECT_EQ(countResponses(r.output), 2) << r.output;
  EXPECT_TRUE(r.closed);  // and the idle timeout still ends it
  EXPECT_EQ(LiveConnections(), 0);
}

// A loop that ends while a connection waits for its next request outside its coroutine (in the
// loop's idle set) closes that connection's socket and frees it.
TEST(H1ConnectionTest, AConnectionWaitingWhenItsLoopEndsIsClosedAndFreed) {
  auto ctx = std::make_unique<asio::io_context>();
  asio::io_context client_ctx;  // outlives ctx: the client reads after ctx has ended
  auto server = std::make_shared<Socket>(*ctx);
  Socket client(client_ctx);
  asio::local::connect_pair(*server, client);
  timeval bound{5, 0};  // a server side left open must fail the read, not hang it
  ASSERT_EQ(setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  asio::co_spawn(*ctx, serveOn(server, echoHandler(), ServerOptions{.idle_timeout = 60s}, ""),
                 asio::detached);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(client, asio::buffer(get));
  ctx->run_for(300ms);  // served, and waiting since
  EXPECT_EQ(LiveConnections(), 1);
  ctx.reset();
  EXPECT_EQ(LiveConnections(), 0);
  std::string got(4096, '\0');
  boost::system::error_code ec;
  size_t n = asio::read(client, asio::buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);  // the reply, then the end: the server's side was closed
  EXPECT_NE(got.substr(0, n).find("200 OK"), std::string::npos);
}

// A connection that just answered waits for a quiet spell before it parks in its loop's idle
// set: a client that closes or asks again within the spell never parks it, and one that stays
// quiet longer has it parked, and served again when it speaks.
TEST(H1ConnectionTest, AConnectionParksOnlyAfterAQuietSpell) {
  enum class Then { kClose, kAskAgain, kQuietThenAsk };
  struct Case {
    const char* why;
    Then then;
  };
  const Case cases[] = {
      {"closes at once", Then::kClose},
      {"asks again at once", Then::kAskAgain},
      {"stays quiet past the spell, then asks", Then::kQuietThenAsk},
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    asio::io_context ctx;
    asio::io_context client_ctx;
    auto server = std::make_shared<Socket>(ctx);
    Socket client(client_ctx);
    asio::local::connect_pair(*server, client);
    timeval bound{5, 0};  // a reply that never comes fails the read, not hangs it
    ASSERT_EQ(setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    auto& parked = net::IdleSet<H1Connection<Socket>>::Of(ctx);
    asio::co_spawn(ctx, serveOn(server, echoHandler(), ServerOptions{.idle_timeout = 60s}, ""),
                   asio::detached);
    // Sends a request and reads its whole reply (the server runs in between).
    auto ask = [&] {
      asio::write(client, asio::buffer(get));
      ctx.run_for(50ms);
      std::string got(4096, '\0');
      size_t n = client.read_some(asio::buffer(got));
      EXPECT_NE(got.substr(0, n).find("200 OK"), std::string::npos);
    };
    ask();
    EXPECT_EQ(parked.Size(), 0u);  // answered a moment ago: waiting in the reactor
    switch (c.then) {
      case Then::kClose:
        break;
      case Then::kAskAgain:
        ask();
        EXPECT_EQ(parked.Size(), 0u);
        break;
      case Then::kQuietThenAsk:
        ctx.run_for(300ms);  // the spell: up to the deadline ticker's next tick
        EXPECT_EQ(parked.Size(), 1u);
        EXPECT_EQ(LiveConnections(), 1);
        ask();
        EXPECT_EQ(parked.Size(), 0u);
        break;
    }
    client.close();
    ctx.run_for(50ms);
    EXPECT_EQ(parked.Size(), 0u);
    EXPECT_EQ(LiveConnections(), 0);  // the close was seen at once, parked or not
  }
}

// A connection in steady use waits for its next request in three ways: the request is there
// when the connection looks (no wait), it comes within the short hot wait, or later (the wait
// outside the coroutine). Each way serves it, in order, and the end of input still closes.
TEST(H1ConnectionTest, BusyConnectionServesTheNextRequestHoweverLateItComes) {
  ServerOptions options{.idle_timeout = 1s};
  for (auto quiet : {0ms, 50ms, 300ms}) {
    std::vector<Step> steps;
    for (int i = 1; i <= 4; ++i) {
      std::string n = std::to_string(i);
      steps.push_back(
          {"GET /" + n + " HTTP/1.1\r\nHost: x\r\n\r\n", "GET /" + n + " host=x", quiet});
    }
    Result r = runConnection(echoHandler(), steps, options);
    EXPECT_EQ(countResponses(r.output), 4) << quiet.count() << "ms\n" << r.output;
    size_t at = 0;
    for (int i = 1; i <= 4; ++i) {
      size_t next = r.output.find("GET /" + std::to_string(i) + " host=x", at);
      EXPECT_NE(next, std::string::npos) << quiet.count() << "ms: response " << i;
      at = next;
    }
    EXPECT_TRUE(r.closed) << quiet.count() << "ms";
    EXPECT_EQ(LiveConnections(), 0);
  }
}

// On a busy loop the next request of a connection usually arrives while the current one is
// being answered, so it is waiting, unread, when the response has gone: it must be read whole
// and served, and the connection go on as before (also once later requests keep it waiting).
// A second connection on the same loop keeps the loop busy.
TEST(H1ConnectionTest, BusyLoopReadsARequestThatArrivedDuringTheLastResponse) {
  auto slow = HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/2") {  // the client sends /3 meanwhile
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    w.Write("got " + r.url.path + ";");
  });
  auto get = [](std::string path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  auto lockstep = [&](int from, int to) {
    std::vector<Step> steps;
    for (int i = from; i <= to; ++i) {
      std::string n = std::to_string(i);
      steps.push_back({get("/" + n), "got /" + n + ";"});
    }
    return steps;
  };
  std::vector<Step> steps = {{get("/1"), "got /1;"}, {get("/2"), "", 10ms}};
  for (Step& s : lockstep(3, 24)) steps.push_back(s);

  asio::io_context ctx;
  Result r, other;
  startConnection(ctx, slow, steps, r);
  startConnection(ctx, slow, lockstep(100, 400), other);
  ctx.run_for(10s);
  EXPECT_EQ(countResponses(r.output), 24) << r.output;
  EXPECT_LT(r.output.find("got /2;"), r.output.find("got /3;"));
  EXPECT_NE(r.output.find("got /24;"), std::string::npos);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(countResponses(other.output), 301);
  EXPECT_TRUE(other.closed);
}

// ---- A body read beside the write of the response -----------------------------------------

// What a handler that reads its request's body beside the flush of a response larger than the
// socket pair holds (as a proxy relays a reply while it streams the upload) saw of each.
struct BesideOutcome {
  boost::system::error_code read, flush;
  size_t body = 0;
  bool read_done = false;
  bool ended_in_time = false;  // the read had ended within 2 s of the flush's end
};

HandlerPtr readBesideFlush(std::shared_ptr<BesideOutcome> out) {
  return HandlerFunc([out](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BodyPtr body = r.body;
    asio::co_spawn(
        ex,
        [body, out]() -> asio::awaitable<void> {
          char buf[64];
          for (;;) {
            auto got = co_await body->Read(asio::buffer(buf));
            if (!got) out->read = got.error();
            if (!got || *got == 0) break;
            out->body += *got;
          }
          out->read_done = true;
        },
        asio::detached);
    w.Write(std::string(4 << 20, 'x'));  // more than the socket pair holds: the flush waits
    out->flush = co_await w.Flush();
    asio::steady_timer t(ex);
    for (int i = 0; i < 40 && !out->read_done; ++i) {
      t.expires_after(50ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    out->ended_in_time = out->read_done;
  });
}

// Each bound holds on its own, and progress of one restarts the other's: the client reads the
// response only after its last step.
TEST(H1ConnectionTest, BodyReadAndResponseWriteAreBoundedEachOnItsOwn) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  const std::string ten = "0123456789";
  std::vector<Step> steady = {{head + ten, "", 100ms}};
  for (int i = 0; i < 9; ++i) steady.push_back({ten, "", 100ms});  // 0.9 s in all: 3 bounds
  struct Case {
    std::string name;
    std::vector<Step> steps;
    boost::system::error_code read, flush;
    size_t body;
  } cases[] = {
      // The write ends (the client reads): the body read still times out.
      {"body stalls once the response went out",
       {{head + ten, "", 100ms}},
       asio::error::timed_out,
       {},
       10},
      // The write waits longer than its bound while each body piece comes within it.
      {"slow but steady upload beside a waiting write", steady, {}, {}, 100},
      // The body ends while the write waits: its end must not lift the write's bound.
      {"write still stalled once the body is done",
       {{head + ten, "", 100ms}, {std::string(90, 'y'), "", 1500ms}},
       {},
       asio::error::timed_out,
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<BesideOutcome>();
    // A short idle limit ends the connection once its one exchange is done.
    runConnection(readBesideFlush(out), c.steps,
                  ServerOptions{.io_timeout = 300ms, .idle_timeout = 300ms}, /*keep_open=*/true);
    EXPECT_TRUE(out->ended_in_time) << "the body read outlived its bound";
    EXPECT_EQ(out->read, c.read) << out->read.message();
    EXPECT_EQ(out->flush, c.flush) << out->flush.message();
    EXPECT_EQ(out->body, c.body);
  }
}

}  // namespace
}  // namespace tarvex::platform::http
