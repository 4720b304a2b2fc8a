// HTTP/2 under hostile or careless clients, driven by a raw nghttp2 client: rapid reset (the
// client's and ours), handlers outliving their streams, oversized, HPACK-amplified and
// malformed request heads, flow control against a slow handler, idle and stalled connections,
// and request bytes split across every TLS record boundary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "h2_test_support.h"

namespace tarvex::platform::http {
namespace {

using test::Protocol;
using test::RawH2Client;
using test::TestServer;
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

using Fields = std::vector<std::pair<std::string, std::string>>;

// count copies of one field: the client's HPACK encoder indexes it once (when it takes at most
// 3/4 of the 4 KiB table), then names it with a byte each, so the header list decodes to
// count * (value_size + 37) bytes.
Fields repeatedField(size_t value_size, int count) {
  return Fields(static_cast<size_t>(count), {"x-rep", std::string(value_size, 'v')});
}

// Fields that cannot be compressed by reference: each one differs.
Fields distinctFields(size_t value_size, int count) {
  Fields f;
  for (int i = 0; i < count; ++i)
    f.emplace_back("x-big-" + std::to_string(i), std::string(value_size, 'a'));
  return f;
}

// A request queued on client (sent with its next Flush), its body (without end_stream) never
// coming: the stream id, or 0.
int32_t queueRequest(RawH2Client& client, int port, const char* method, const char* path,
                     bool end_stream) {
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  const std::pair<std::string, std::string> fields[] = {
      {":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
  std::vector<nghttp2_nv> nv;
  for (const auto& [n, v] : fields) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider none{};
  none.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                          nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
  int32_t id = nghttp2_submit_request(client.session(), nullptr, nv.data(), nv.size(),
                                      end_stream ? nullptr : &none, nullptr);
  return id > 0 && client.Queue() ? id : 0;
}

// Keeps the count of handlers running, and the most seen at once.
class LiveCount {
 public:
  LiveCount(std::atomic<int>& live, std::atomic<int>& peak) : live_(live) {
    int now = ++live_;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  ~LiveCount() { --live_; }

 private:
  std::atomic<int>& live_;
};

class Http2LimitsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    release_ = true;  // no handler outlives the test waiting
    server_.reset();
  }

  // Paths: /fast answers at once; /wide answers with forty 200-byte fields; /hold waits for
  // release_; /slow-read waits for release_, then reads the body and answers with its size; /ignore
  // answers without reading; /read reads the body and answers with its size (or notes the read
  // error); /stream writes and flushes 64 MB; /big writes 256 KiB and returns; /host answers with
  // the request's host.
  void serve(ServerOptions options = {}) {
    server_ = std::make_unique<TestServer>(
        Protocol::kHttp2,
        HandlerFunc([this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
          LiveCount live(live_, peak_live_);
          const std::string& path = r.url.path;
          if (path == "/hold" || path == "/slow-read") co_await waitFor(release_, 10s);
          if (path == "/slow-read" || path == "/read") {
            boost::system::error_code error;
            std::string body = co_await readBody(r, &error);
            if (error) {
              read_timed_out_ = error == boost::system::errc::timed_out;
              read_failed_ = true;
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
          if (path == "/wide") {  // reply fields too many for a 4 KiB HPACK table
            for (int i = 0; i < 40; ++i)
              w.GetHeader().Set("X-Wide-" + std::to_string(i), std::string(200, 'w'));
            wide_answered_ = true;
          }
          if (path == "/big") {
            w.Write(std::string(256 * 1024, 'b'));
            co_return;
          }
          if (path == "/host") {
            w.Write(r.host);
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
  std::atomic<bool> read_timed_out_{false}, read_failed_{false}, flush_failed_{false};
  std::atomic<bool> wide_answered_{false};
  std::atomic<int> live_{0}, peak_live_{0};
  std::unique_ptr<TestServer> server_;
};

TEST_F(Http2LimitsTest, AdvertisesStreamAndHeaderLimits) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  expectServed(client);
  nghttp2_session* s = client.session();
  EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 100u);
  EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE),
            64u * 1024);
  EXPECT_EQ(nghttp2_session_get_remote_settings(s, NGHTTP2_SETTINGS_HEADER_TABLE_SIZE), 4096u);
  // A client that allows a larger table for replies still gets them encoded within 4 KiB.
  nghttp2_settings_entry larger{NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 1u << 20};
  ASSERT_EQ(nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, &larger, 1), 0);
  ASSERT_TRUE(client.Sync());
  int32_t id = client.Request("GET", "/wide", {}, true);
  ASSERT_TRUE(client.WaitStreamClosed(id));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_GT(client.stream(id).headers.size(), 40u);
  EXPECT_GT(nghttp2_session_get_hd_inflate_dynamic_table_size(s), 0u);
  EXPECT_LE(nghttp2_session_get_hd_inflate_dynamic_table_size(s), 4096u);
}

// Rapid reset (CVE-2023-44487): resets are allowed only in proportion to finished streams,
// whether the client sends them or makes us send them, and whether their handlers end with
// them (/read fails its body read) or hold on (/hold, whose later streams are refused).
TEST_F(Http2LimitsTest, RapidResetEndsTheConnection) {
  struct Case {
    const char* why;
    bool by_server;  // a body longer than its Content-Length, which we reset
    const char* path;
    int resets_before, completed_between, resets_after;
    bool closed;
  };
  const Case cases[] = {
      {"300 client resets", false, "/read", 300, 0, 0, true},
      {"300 client resets of handlers that hold on", false, "/hold", 300, 0, 0, true},
      {"client resets balanced by finished streams", false, "/read", 150, 120, 150, false},
      {"300 streams we reset", true, "/read", 300, 0, 0, true},
      {"300 streams we reset, of handlers that hold on", true, "/hold", 300, 0, 0, true},
      {"our resets balanced by finished streams", true, "/read", 150, 120, 150, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    serve();
    RawH2Client client;
    ASSERT_TRUE(client.Connect(port()));
    auto resetSome = [&](int n) {
      for (int i = 0; i < n && !client.eof(); ++i) {
        Fields length;
        if (c.by_server) length.emplace_back("content-length", "0");
        int32_t id = client.Request("POST", c.path, length, false);
        if (id <= 0) break;
        if (c.by_server) {
          client.SendData(id, "ab", true);
        } else {
          client.Reset(id);
        }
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

// Streams whose resets stop nothing (their handlers wait on something else) cannot pile up
// handlers: while the handlers of reset streams still run, new requests are refused.
TEST_F(Http2LimitsTest, HandlersOutlivingTheirStreamsAreCapped) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  std::vector<int32_t> held;
  for (int i = 0; i < 100; ++i) {
    int32_t id = client.Request("POST", "/hold", {{"content-length", "0"}}, false);
    ASSERT_GT(id, 0);
    held.push_back(id);
  }
  ASSERT_TRUE(client.Pump([&] { return live_.load() == 100; }));
  for (int32_t id : held) client.SendData(id, "ab", true);  // more than announced: we reset it
  std::vector<int32_t> late;
  for (int i = 0; i < 50; ++i) late.push_back(client.Request("GET", "/fast", {}, true));
  auto allClosed = [&](const std::vector<int32_t>& ids) {
    return std::all_of(ids.begin(), ids.end(),
                       [&](int32_t id) { return client.stream(id).closed; });
  };
  ASSERT_TRUE(client.Pump([&] { return allClosed(held) && allClosed(late); }));
  for (int32_t id : held) EXPECT_EQ(client.stream(id).error_code, NGHTTP2_PROTOCOL_ERROR);
  for (int32_t id : late) EXPECT_EQ(client.stream(id).error_code, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(live_.load(), 100);
  EXPECT_LE(peak_live_.load(), 100);
  EXPECT_FALSE(client.goaway());
  release_ = true;
  ASSERT_TRUE(client.Pump([&] { return live_.load() == 0; }));
  expectServed(client);  // their slots are free again
}

// Streams opened and reset in the same read never start their handlers, so they hold no slot:
// a request that follows them at once is served, and the resets still count against the budget.
TEST_F(Http2LimitsTest, StreamsResetBeforeTheirHandlersStartHoldNoSlot) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  // 150 streams (more than the 100 handler slots), each opened and reset, and the request
  // after them, in one TLS record.
  for (int i = 0; i < 150; ++i) {
    int32_t id = queueRequest(client, port(), "POST", "/hold", false);
    ASSERT_GT(id, 0);
    ASSERT_EQ(nghttp2_submit_rst_stream(client.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL),
              0);
    ASSERT_TRUE(client.Queue());
  }
  int32_t fast = queueRequest(client, port(), "GET", "/fast", true);
  ASSERT_GT(fast, 0);
  ASSERT_TRUE(client.Flush());
  ASSERT_TRUE(client.WaitStreamClosed(fast));
  EXPECT_EQ(client.stream(fast).status, 200);
  EXPECT_EQ(client.stream(fast).body, "ok /fast");
  EXPECT_FALSE(client.goaway());
  // The budget saw them: 60 more resets (210 in all, 1 stream finished) end the connection.
  for (int i = 0; i < 60; ++i) {
    int32_t id = client.Request("POST", "/read", {}, false);
    if (id <= 0) break;
    client.Reset(id);
  }
  EXPECT_TRUE(client.WaitConnectionClosed());
  EXPECT_EQ(client.goaway_code(), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
}

// Handlers run on the connection's workers: one that waits holds up none of the requests that
// arrived with it in the same read, and those that follow it are served meanwhile.
TEST_F(Http2LimitsTest, AWaitingHandlerHoldsUpNoOtherStream) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  std::vector<int32_t> holds, fasts;
  for (int i = 0; i < 3; ++i) {
    holds.push_back(queueRequest(client, port(), "GET", "/hold", true));
    fasts.push_back(queueRequest(client, port(), "GET", "/fast", true));
  }
  ASSERT_TRUE(client.Flush());  // six requests in one TLS record
  for (int32_t id : fasts) {
    ASSERT_TRUE(client.WaitStreamClosed(id));
    EXPECT_EQ(client.stream(id).status, 200);
  }
  EXPECT_EQ(live_.load(), 3) << "the held handlers still run";
  for (int32_t id : holds) EXPECT_FALSE(client.stream(id).closed);
  int32_t later = client.Request("GET", "/fast", {}, true);
  ASSERT_TRUE(client.WaitStreamClosed(later));
  EXPECT_EQ(client.stream(later).body, "ok /fast");
  release_ = true;
  for (int32_t id : holds) {
    ASSERT_TRUE(client.WaitStreamClosed(id));
    EXPECT_EQ(client.stream(id).body, "ok /hold");
  }
}

// Sizes are counted as decoded, so HPACK references cannot smuggle a large header list in a
// few bytes; a refused head costs the connection nothing.
TEST_F(Http2LimitsTest, OversizedHeaderListGets431AndConnectionLives) {
  struct Case {
    const char* why;
    Fields fields;
    int status;
  };
  const Case cases[] = {
      {"just under 64 KiB", distinctFields(1000, 60), 200},
      {"two 35 KB fields", distinctFields(35000, 2), 431},
      {"thirty 40 KB fields", distinctFields(40000, 30), 431},
      {"one indexed 3 KB field named 255 times, a few hundred bytes on the wire",
       repeatedField(3000, 255), 431},
  };
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    int32_t id = client.Request("GET", "/fast", c.fields, true);
    ASSERT_TRUE(client.WaitStreamClosed(id));
    EXPECT_EQ(client.stream(id).status, c.status);
    if (c.status == 431) {
      EXPECT_THAT(client.stream(id).body, ::testing::HasSubstr("Header Fields Too Large"));
    }
    expectServed(client);
  }
  EXPECT_FALSE(client.goaway());
}

// Heads under the per-stream limit still add up across streams: beyond the connection's share
// new streams are refused, and the share comes back as streams finish.
TEST_F(Http2LimitsTest, ConnectionCapsHeaderBytesHeldByItsStreams) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  const Fields head = repeatedField(3000, 19);  // about 58 KB decoded, under 1 KB sent
  std::vector<int32_t> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(client.Request("GET", "/hold", head, true));
  auto refused = [&] {
    return std::count_if(ids.begin(), ids.end(), [&](int32_t id) {
      return client.stream(id).error_code == NGHTTP2_REFUSED_STREAM;
    });
  };
  // 1 MiB holds 18 such heads.
  ASSERT_TRUE(client.Pump([&] { return live_.load() + refused() == 24; }));
  EXPECT_GT(nghttp2_session_get_hd_deflate_dynamic_table_size(client.session()), 3000u);
  EXPECT_EQ(live_.load(), 18);
  EXPECT_EQ(refused(), 6);
  release_ = true;
  ASSERT_TRUE(client.Pump([&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](int32_t id) { return client.stream(id).closed; });
  }));
  for (int32_t id : ids) {
    const RawH2Client::Stream& s = client.stream(id);
    if (s.error_code != NGHTTP2_REFUSED_STREAM) {
      EXPECT_EQ(s.status, 200);
    }
  }
  release_ = false;
  ids.clear();
  for (int i = 0; i < 18; ++i) ids.push_back(client.Request("GET", "/hold", head, true));
  ASSERT_TRUE(client.Pump([&] { return live_.load() + refused() == 18; }));
  EXPECT_EQ(refused(), 0);  // the finished streams gave their share back
  release_ = true;
  for (int32_t id : ids) {
    ASSERT_TRUE(client.WaitStreamClosed(id));
    EXPECT_EQ(client.stream(id).status, 200);
  }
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

// The request's host is its :authority, else its Host field. The cases run one after another on
// one connection, whose streams reuse the storage of earlier ones: none may see an earlier
// request's host.
TEST_F(Http2LimitsTest, TheHostIsTheAuthorityElseTheHostField) {
  struct Case {
    const char* why;
    Fields fields;  // after :method, :scheme and :path
    const char* host;
  };
  const Case cases[] = {
      {":authority alone", {{":authority", "a.example"}}, "a.example"},
      {"Host alone", {{"host", "b.example"}}, "b.example"},
      {"both, naming one origin",
       {{":authority", "c.example"}, {"host", "C.Example"}},
       "c.example"},
      {":authority again after Host alone", {{":authority", "d.example"}}, "d.example"},
  };
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fields fields = {{":method", "GET"}, {":scheme", "https"}, {":path", "/host"}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    int32_t id =
        nghttp2_submit_request(client.session(), nullptr, nv.data(), nv.size(), nullptr, nullptr);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(client.WaitStreamClosed(id));
    EXPECT_EQ(client.stream(id).status, 200);
    EXPECT_EQ(client.stream(id).body, c.host);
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

// A stream that dies before its body was read whole fails the handler's reads at once: never a
// part of the body passed off as all of it, never a wait for the progress timeout.
TEST_F(Http2LimitsTest, ReadsOfAStreamThatDiedFail) {
  struct Case {
    const char* why;
    std::function<int32_t(RawH2Client&)> send;
    uint32_t code;
  };
  const Case cases[] = {
      {"the client resets after its whole body, before the handler reads",
       [](RawH2Client& client) {
         int32_t id = client.Request("POST", "/slow-read", {}, false);
         client.Sync();  // the handler has started (a stream reset before that runs none)
         client.SendData(id, "abcd", true);
         client.Reset(id);
         client.Sync();  // the reset is in before the handler reads
         return id;
       },
       NGHTTP2_CANCEL},
      {"we reset a body longer than its Content-Length while the handler reads",
       [](RawH2Client& client) {
         int32_t id = client.Request("POST", "/read", {{"content-length", "4"}}, false);
         client.SendData(id, "ab", false);
         client.Sync();
         client.SendData(id, "abc", true);
         return id;
       },
       NGHTTP2_PROTOCOL_ERROR},
  };
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    read_failed_ = false;
    release_ = false;
    int32_t id = c.send(client);
    ASSERT_TRUE(client.WaitStreamClosed(id));
    EXPECT_EQ(client.stream(id).error_code, c.code);
    release_ = true;
    EXPECT_TRUE(client.Pump([&] { return read_failed_.load() && live_.load() == 0; }, 5s));
    EXPECT_FALSE(read_timed_out_.load());
    expectServed(client);
  }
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

// A reply whose handler is done waits behind a client that takes nothing, and the client
// resets its stream before the headers go out: the stream goes back to the pool and its next
// request refills (and trims) the storage of those headers, which must never be read for the
// reset stream's frame. (The sanitizer build tells a read of storage given back.)
TEST_F(Http2LimitsTest, HeadersOfAStreamResetBeforeTheyLeaveAreNeverRead) {
  serve();
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port(), 1u << 30));
  ASSERT_EQ(nghttp2_session_set_local_window_size(client.session(), NGHTTP2_FLAG_NONE, 0, 1 << 30),
            0);
  int32_t streaming = client.Request("GET", "/stream", {}, true);
  ASSERT_TRUE(client.Pump([&] { return client.stream(streaming).body.size() > 100000; }));
  // From here the client reads nothing until the end: the server's writes stall once the
  // socket buffers are full.
  std::this_thread::sleep_for(300ms);
  int32_t reset = client.Request("GET", "/wide", {}, true);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!wide_answered_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(wide_answered_);
  std::this_thread::sleep_for(50ms);  // the handler's end, and its reply's submission
  client.Reset(reset);
  int32_t next = client.Request("GET", "/wide", {}, true);
  client.Reset(streaming);
  ASSERT_TRUE(client.WaitStreamClosed(next));
  EXPECT_EQ(client.stream(next).status, 200);
  EXPECT_EQ(client.stream(next).headers.size(), 40u + 3);  // with date and content-*
  expectServed(client);
}

TEST_F(Http2LimitsTest, IdleConnectionIsClosedButBusyOneIsNot) {
  ServerOptions options{.idle_timeout = 300ms};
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
  ServerOptions options{.io_timeout = 300ms};
  serve(options);
  RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  int32_t id = client.Request("POST", "/read", {}, false);  // no body ever comes
  ASSERT_TRUE(client.WaitStreamClosed(id, 5s));
  EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(client.Pump([&] { return read_timed_out_.load(); }, 2s));
}

// The handler has returned, so no Flush waits: the watchdog gives the stream up.
TEST_F(Http2LimitsTest, ResponseTheClientNeverTakesIsGivenUp) {
  struct Case {
    const char* why;
    uint32_t window;
    const char* path;
    size_t body;  // what reaches the client
  };
  const Case cases[] = {
      {"no window at all", 0, "/fast", 0},
      {"a window that takes 1 KiB of 256 KiB", 1024, "/big", 1024},
  };
  ServerOptions options{.io_timeout = 300ms};
  serve(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RawH2Client client;
    client.window_updates = false;
    ASSERT_TRUE(client.Connect(port(), c.window));
    int32_t id = client.Request("GET", c.path, {}, true);
    ASSERT_TRUE(client.WaitStreamClosed(id, 5s));
    EXPECT_EQ(client.stream(id).status, 200);  // the headers went out
    EXPECT_EQ(client.stream(id).body.size(), c.body);
    EXPECT_EQ(client.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
  }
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
