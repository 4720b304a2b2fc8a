// HTTP/2 under hostile or careless clients, driven by a raw nghttp2 client: rapid reset,
// oversized and malformed request heads, flow control against a slow handler, idle and
// stalled connections, and request bytes split across every TLS record boundary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "h2_test_support.h"

namespace tarvex::platform::http {
namespace {

using test::RawH2Client;
using test::TlsTestServer;
using namespace std::chrono_literals;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits (polling, bounded) until flag is set.
asio::awaitable<void> waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) co_await sleepFor(5ms);
}

asio::awaitable<std::string> readBody(Request& r, boost::system::error_code* error) {
  std::string got;
  char buf[16384];
  for (;;) {
    auto n = co_await r.body->Read(asio::buffer(buf));
    if (!n) {
      *error = n.error();
      co_return got;
    }
    if (*n == 0) co_return got;
    got.append(buf, *n);
  }
}

class Http2LimitsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release_ = true;  // no handler outlives the test waiting
    server_.reset();
  }

  // Paths: /fast answers at once; /hold waits for release_; /slow-read waits for release_,
  // then reads the body and answers with its size; /ignore answers without reading; /read
  // reads the body and answers with its size (or the read error).
  void serve(ServerOptions options = {}) {
    server_ = std::make_unique<TlsTestServer>(
        HandlerFunc([this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
          const std::string& path = r.url.path;
          if (path == "/hold" || path == "/slow-read") co_await waitFor(release_, 10s);
          if (path == "/slow-read" || path == "/read") {
            boost::system::error_code error;
            std::string body = co_await readBody(r, &error);
            if (error) {
              read_timed_out_ = error == boost::system::errc::timed_out;
              co_return;
            }
            w.Write(std::to_string(body.size()));
            co_return;
          }
          if (path == "/stream") {
            std::string chunk(64 * 1024, 'x');
            for (int i = 0; i < 1000; ++i) {
              w.Write(chunk);
              boost::system::error_code ec = co_await w.Flush();
              if (ec) {
                flush_failed_ = true;
                co_return;
              }
            }
            co_return;
          }
          w.Write("ok " + path);
        }),
        options);
  }

  int port() const { return server_->port(); }

  // A request that must succeed on client's connection.
  void expectServed(RawH2Client& client) {
    int32_t id = client.Request("GET", "/fast", {}, true);
    ASSERT_TRUE(client.WaitStreamClosed(id));
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_EQ(client.stream(id).body, "ok /fast");
  }

  std::atomic<bool> release_{false};
  std::atomic<bool> read_timed_out_{false}, flush_failed_{false};
  std::unique_ptr<TlsTestServer> server_;
};

TEST_F(Http2LimitsTest, AdvertisesStreamAndHeaderLimits) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  expectServed(client);
  nghttp2_session* s = client.session();
  EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
  EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
            1u << 20);
}

// Rapid reset (CVE-2023-44487): resets are allowed only in proportion to finished streams.
TEST_F(Http2LimitsTest, RapidResetEndsTheConnection) {
  struct Case {
    const char* why;
    int resets_before, completed_between, resets_after;
    bool closed;
  };
  const Case cases[] = {
      {"300 resets of unfinished streams", 300, 0, 0, true},
      {"resets balanced by finished streams", 150, 120, 150, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    serve();
    RawH2Client client;
    ASSERT_TRUE(client.Connect(port()));
    auto resetSome = [&](int n) {
      for (int i = 0; i < n && !client.eof(); ++i) {
        int32_t id = client.Request("GET", "/hold", {}, true);
        if (id <= 0) break;
        client.Reset(id);
      }
    };
    resetSome(c.resets_before);
    for (int i = 0; i < c.completed_between; ++i) expectServed(client);
    resetSome(c.resets_after);
    if (c.closed) {
      EXPECT_TRUE(client.WaitConnectionClosed());
      EXPECT_TRUE(client.goaway());
      EXPECT_EQ(client.goaway_code(), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    } else {
      expectServed(client);
      EXPECT_FALSE(client.goaway());
    }
    release_ = true;
    server_.reset();
    release_ = false;
  }
}

TEST_F(Http2LimitsTest, OversizedHeaderListGets431AndConnectionLives) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  std::vector<std::pair<std::string, std::string>> big;
  for (int i = 0; i < 30; ++i)
    big.emplace_back("x-big-" + std::to_string(i), std::string(40000, 'a'));
  int32_t id = client.Request("GET", "/fast", big, true);
  ASSERT_TRUE(client.WaitStreamClosed(id));
  EXPECT_EQ(client.stream(id).status, 431);
  expectServed(client);
}

TEST_F(Http2LimitsTest, MalformedRequestHeadsAreRefused) {
  struct Case {
    const char* why;
    std::string path;
    std::vector<std::pair<std::string, std::string>> extra;
    int status;         // expected status, or 0 when the stream must be reset
    uint32_t rst_code;  // expected reset code when status is 0
  };
  const Case cases[] = {
      {"bad percent-encoding in :path", "/a%zz", {}, 400, 0},
      {"Host naming another origin than :authority", "/", {{"host", "evil.example"}}, 400, 0},
      {"connection-specific field", "/", {{"connection", "keep-alive"}}, 0, NGHTTP2_PROTOCOL_ERROR},
      {"value with a line feed", "/", {{"x-a", "1\r\nx-b: 2"}}, 0, NGHTTP2_PROTOCOL_ERROR},
  };
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int32_t id = client.Request("GET", c.path, c.extra, true);
    ASSERT_TRUE(client.WaitStreamClosed(id));
    if (c.status != 0) {
      EXPECT_EQ(client.stream(id).status, c.status);
      EXPECT_THAT(client.stream(id).body, ::testing::HasSubstr("Bad Request"));
    } else {
      EXPECT_EQ(client.stream(id).status, 0);
      EXPECT_EQ(client.stream(id).error_code, c.rst_code);
    }
    expectServed(client);  // a bad stream never takes the connection down
  }
}

TEST_F(Http2LimitsTest, ContentLengthDisagreeingWithDataResetsTheStream) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  int32_t id = client.Request("POST", "/read", {{"content-length", "10"}}, false);
  client.SendData(id, "12345", true);
  ASSERT_TRUE(client.WaitStreamClosed(id));
  EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_NE(client.stream(id).body, "5");  // never served as if complete
  expectServed(client);
}

TEST_F(Http2LimitsTest, SlowHandlerBoundsWhatTheClientMaySend) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  const std::string body(4 << 20, 'b');
  int32_t id = client.Request("POST", "/slow-read", {}, false);
  client.SendData(id, body, true);
  nghttp2_session* s = client.session();
  // The handler reads nothing yet: the client runs out of window long before 4 MiB.
  ASSERT_TRUE(
      client.Pump([&] { return nghttp2_session_get_stream_remote_window_size(s, id) <= 0; }, 5s));
  EXPECT_LE(client.stream(id).out_off, 256u * 1024);
  release_ = true;
  ASSERT_TRUE(client.WaitStreamClosed(id));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(client.stream(id).body, std::to_string(body.size()));
}

// Body bytes of handlers that never read them must still give the connection window back,
// or a few such requests would starve every later upload on the connection.
TEST_F(Http2LimitsTest, UnreadBodiesGiveTheConnectionWindowBack) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  for (int i = 0; i < 8; ++i) {
    int32_t id = client.Request("POST", "/ignore", {}, false);
    client.SendData(id, std::string(200 * 1024, 'i'), true);
    ASSERT_TRUE(client.WaitStreamClosed(id));
    EXPECT_EQ(client.stream(id).status, 200);
  }
  int32_t id = client.Request("POST", "/read", {}, false);
  client.SendData(id, std::string(3 << 20, 'r'), true);
  ASSERT_TRUE(client.WaitStreamClosed(id));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(client.stream(id).body, std::to_string(3 << 20));
}

TEST_F(Http2LimitsTest, ClientResetMidResponseEndsOnlyThatStream) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  int32_t id = client.Request("GET", "/stream", {}, true);
  ASSERT_TRUE(client.Pump([&] { return client.stream(id).body.size() > 100000; }));
  client.Reset(id);
  ASSERT_TRUE(client.Pump([&] { return flush_failed_.load(); }, 5s));
  expectServed(client);
}

TEST_F(Http2LimitsTest, IdleConnectionIsClosedButBusyOneIsNot) {
  ServerOptions options;
  options.idle_timeout = 300ms;
  serve(options);
  {
    SCOPED_TRACE("a stream longer than the idle timeout");
    RawH2Client client;
    ASSERT_TRUE(client.Connect(port()));
    int32_t id = client.Request("GET", "/hold", {}, true);
    EXPECT_FALSE(client.Pump([&] { return client.eof() || client.stream(id).closed; }, 800ms));
    release_ = true;
    ASSERT_TRUE(client.WaitStreamClosed(id));
    EXPECT_EQ(client.stream(id).status, 200);
  }
  {
    SCOPED_TRACE("nothing open");
    RawH2Client client;
    ASSERT_TRUE(client.Connect(port()));
    expectServed(client);
    EXPECT_TRUE(client.WaitConnectionClosed(5s));
    EXPECT_TRUE(client.goaway());
    EXPECT_EQ(client.goaway_code(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  }
}

TEST_F(Http2LimitsTest, StalledRequestBodyTimesOut) {
  ServerOptions options;
  options.io_timeout = 300ms;
  serve(options);
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  int32_t id = client.Request("POST", "/read", {}, false);  // no body ever comes
  ASSERT_TRUE(client.WaitStreamClosed(id, 5s));
  EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(client.Pump([&] { return read_timed_out_.load(); }, 2s));
}

TEST_F(Http2LimitsTest, ResponseTheClientNeverTakesIsGivenUp) {
  ServerOptions options;
  options.io_timeout = 300ms;
  serve(options);
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port(), /*initial_window=*/0));  // no DATA may flow
  int32_t id = client.Request("GET", "/fast", {}, true);
  ASSERT_TRUE(client.WaitStreamClosed(id, 5s));
  EXPECT_EQ(client.stream(id).status, 200);  // the headers went out
  EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
}

TEST_F(Http2LimitsTest, RequestSplitIntoOneByteTlsRecords) {
  serve();
  RawH2Client client;
  client.one_byte_records = true;
  ASSERT_TRUE(client.Connect(port()));
  int32_t id = client.Request("POST", "/read", {{"x-pad", std::string(300, 'p')}}, false);
  client.SendData(id, std::string(2000, 'd'), true);
  ASSERT_TRUE(client.WaitStreamClosed(id, 20s));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(client.stream(id).body, "2000");
}

}  // namespace
}  // namespace tarvex::platform::http
