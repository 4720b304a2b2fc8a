// HTTP/2 frame rules (RFC 9113) at the level of raw frames: malformed or misplaced frames that
// arrive after the server has answered a stream whose request is still open, each met with the
// stream or connection error the RFC names; the bounded draining of a request body nobody
// reads; and the public conformance tool, when it is installed beside the repository.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "h2_test_support.h"

namespace tarvex::platform::http {
namespace {

using test::Protocol;
using test::RawH2Client;
using test::TestServer;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

enum : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
};
enum : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8 };

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  int32_t id = 0;
  std::string payload;

  // The error code of a RST_STREAM or GOAWAY.
  uint32_t code() const {
    size_t at = type == kGoaway ? 4 : 0;
    if (payload.size() < at + 4) return ~0u;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(payload[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  }
};

// A client that writes frames byte by byte as a test composes them (HPACK literals only, so the
// server's decoder state never depends on ours) and reads the server's frames one at a time.
class FrameClient {
 public:
  bool Open(int port) {
    if (!raw_.ConnectTls(port, {"h2"}) || raw_.alpn() != "h2") return false;
    raw_.WriteRaw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    Send(kSettings, 0, 0, "");
    // The server's SETTINGS come first; acknowledging them before they arrive would be an
    // error of ours.
    if (!WaitFor([](const Frame& f) { return f.type == kSettings && !(f.flags & kAck); }))
      return false;
    Send(kSettings, kAck, 0, "");
    return true;
  }

  void Send(uint8_t type, uint8_t flags, int32_t id, std::string_view payload) {
    std::string bytes = be32(static_cast<uint32_t>(payload.size())).substr(1);
    bytes += static_cast<char>(type);
    bytes += static_cast<char>(flags);
    bytes += be32(static_cast<uint32_t>(id));
    bytes += payload;
    raw_.WriteRaw(bytes);
  }
  // A header block of literal fields without indexing (RFC 7541 6.2.2), short strings only.
  void Headers(int32_t id, bool end_stream, const Fields& fields) {
    std::string block;
    for (const auto& [name, value] : fields) {
      block += '\0';
      block += static_cast<char>(name.size());
      block += name;
      block += static_cast<char>(value.size());
      block += value;
    }
    Send(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), id, block);
  }
  // The fields of a request to path; extra follow the pseudo-headers.
  Fields Request(std::string_view method, std::string_view path, Fields extra = {}) const {
    Fields f = {{":method", std::string(method)},
                {":scheme", "https"},
                {":path", std::string(path)},
                {":authority", "127.0.0.1"}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  }
  void WindowUpdate(int32_t id, uint32_t increment) { Send(kWindowUpdate, 0, id, be32(increment)); }
  void Ping() { Send(kPing, 0, 0, std::string(8, 'p')); }

  // Reads frames until one satisfies match (returned), the connection ends or timeout passes.
  // Every frame read is kept in seen.
  std::optional<Frame> WaitFor(const std::function<bool(const Frame&)>& match,
                               std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (std::optional<Frame> f = parse()) {
        seen.push_back(*f);
        if (match(*f)) return f;
      }
      if (closed || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (!raw_.ReadRawSome(&in_, 20ms)) closed = true;
    }
  }
  // The response to stream id is complete (a frame of it with END_STREAM).
  bool WaitAnswered(int32_t id) {
    return WaitFor([id](const Frame& f) {
             return f.id == id && (f.type == kData || f.type == kHeaders) && (f.flags & kEndStream);
           })
        .has_value();
  }
  // A PING sent now is acknowledged: the server has read everything sent before it.
  bool Sync() {
    Ping();
    return WaitFor([](const Frame& f) { return f.type == kPing && (f.flags & kAck); }).has_value();
  }
  // The first RST_STREAM of stream id or GOAWAY among the frames read so far.
  std::optional<Frame> ErrorSeen(int32_t id) const {
    for (const Frame& f : seen) {
      if ((f.type == kRstStream && f.id == id) || f.type == kGoaway) return f;
    }
    return std::nullopt;
  }

  std::vector<Frame> seen;
  bool closed = false;

 private:
  std::optional<Frame> parse() {
    if (in_.size() < 9) return std::nullopt;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(in_[i])); };
    size_t length = b(0) << 16 | b(1) << 8 | b(2);
    if (in_.size() < 9 + length) return std::nullopt;
    Frame f;
    f.type = static_cast<uint8_t>(b(3));
    f.flags = static_cast<uint8_t>(b(4));
    f.id = static_cast<int32_t>((b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8)) & 0x7fffffff);
    f.payload = in_.substr(9, length);
    in_.erase(0, 9 + length);
    return f;
  }

  RawH2Client raw_;
  std::string in_;
};

class Http2ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // The watchdog that ends drains looks every quarter of this.
    options.io_timeout = 2s;
    // /ignore answers at once without reading the request body.
    server_ = std::make_unique<TestServer>(
        Protocol::kHttp2, HandlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
          w.Write("ok " + r.url.path);
          co_return;
        }),
        options);
  }

  // Opens stream id with a request whose body is still to come, and waits for the complete
  // answer: the stream stays half-closed (local) while the client may still send.
  // Fatal failures here end the caller too (see the ASSERT_NO_FATAL_FAILURE uses).
  static void openAnswered(FrameClient& c, int32_t id, Fields extra = {}) {
    c.Headers(id, false, c.Request("POST", "/ignore", std::move(extra)));
    ASSERT_TRUE(c.WaitAnswered(id));
    ASSERT_TRUE(c.Sync());  // a reset queued behind the answer has come by now
    ASSERT_FALSE(c.ErrorSeen(id)) << "the server ended the stream before its body came";
  }

  std::unique_ptr<TestServer> server_;
};

constexpr uint32_t kProtocolError = 0x1, kFlowControlError = 0x3, kStreamClosed = 0x5;

// What the server must answer a fault with.
enum class Scope { kStreamOrConnection, kConnection };

struct FaultCase {
  const char* name;
  int32_t id;
  Fields extra;  // of the request
  std::function<void(FrameClient&)> fault;
  Scope scope;
  uint32_t code;
};

TEST_F(Http2ConformanceTest, FaultsAfterTheAnswerGetTheErrorsTheRfcNames) {
  const std::string padded_short = std::string(1, '\x06') + "test";  // 6 bytes of pad, 4 left
  const FaultCase cases[] = {
      {"DATA after the client reset the stream",
       1,
       {},
       [](FrameClient& c) {
         c.Send(kRstStream, 0, 1, be32(0x8));
         c.Send(kData, kEndStream, 1, "test");
       },
       Scope::kStreamOrConnection,
       kStreamClosed},
      {"HEADERS after the client reset the stream",
       1,
       {},
       [](FrameClient& c) {
         c.Send(kRstStream, 0, 1, be32(0x8));
         c.Headers(1, true, c.Request("POST", "/ignore"));
       },
       Scope::kStreamOrConnection,
       kStreamClosed},
      {"a stream id lower than one already used",
       5,
       {},
       [](FrameClient& c) { c.Headers(3, true, c.Request("GET", "/ignore")); },
       Scope::kConnection,
       kProtocolError},
      {"DATA whose padding is longer than the frame",
       1,
       {},
       [&](FrameClient& c) { c.Send(kData, kEndStream | kPadded, 1, padded_short); },
       Scope::kConnection,
       kProtocolError},
      {"a zero window increment on a stream",
       1,
       {},
       [](FrameClient& c) { c.WindowUpdate(1, 0); },
       Scope::kStreamOrConnection,
       kProtocolError},
      {"a stream window past 2^31-1",
       1,
       {},
       [](FrameClient& c) {
         c.WindowUpdate(1, 0x7fffffff);
         c.WindowUpdate(1, 0x7fffffff);
       },
       Scope::kStreamOrConnection,
       kFlowControlError},
      {"a second HEADERS without END_STREAM",
       1,
       {},
       [](FrameClient& c) {
         c.Headers(1, false, {{"x-more", "1"}});
       },
       Scope::kStreamOrConnection,
       kProtocolError},
      {"a pseudo-header in trailers",
       1,
       {},
       [](FrameClient& c) {
         c.Send(kData, 0, 1, "test");
         c.Headers(1, true, {{":method", "POST"}});
       },
       Scope::kStreamOrConnection,
       kProtocolError},
      {"more DATA than content-length",
       1,
       {{"content-length", "1"}},
       [](FrameClient& c) { c.Send(kData, kEndStream, 1, "test"); },
       Scope::kStreamOrConnection,
       kProtocolError},
      {"DATA frames summing to less than content-length",
       1,
       {{"content-length", "10"}},
       [](FrameClient& c) {
         c.Send(kData, 0, 1, "test");
         c.Send(kData, kEndStream, 1, "test");
       },
       Scope::kStreamOrConnection,
       kProtocolError},
  };
  for (const FaultCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    FrameClient client;
    ASSERT_TRUE(client.Open(server_->port()));
    ASSERT_NO_FATAL_FAILURE(openAnswered(client, tc.id, tc.extra));
    tc.fault(client);
    std::optional<Frame> error = client.WaitFor([&](const Frame& f) {
      return f.type == kGoaway || (f.type == kRstStream && tc.scope == Scope::kStreamOrConnection);
    });
    ASSERT_TRUE(error) << "the fault was ignored";
    EXPECT_EQ(error->code(), tc.code) << "frame type " << int(error->type);
  }
}

// RFC 9113 8.1.1-8.3: a request whose fields break the rules is malformed, a stream error of
// type PROTOCOL_ERROR, and the connection goes on; requests that keep them, if unusual, are
// answered. Each request is written as it stands here (literal fields, names as given).
TEST_F(Http2ConformanceTest, MalformedRequestsAreResetAndTheRestAnswered) {
  const Fields base = {{":method", "GET"}, {":scheme", "https"}, {":path", "/x"}};
  const auto with = [&base](Fields extra) {
    Fields f = base;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  struct Case {
    const char* name;
    Fields fields;
    bool malformed;
  };
  const Case cases[] = {
      {"a name in upper case", with({{":authority", "a"}, {"X-Up", "1"}}), true},
      {"a name with a space", with({{":authority", "a"}, {"x y", "1"}}), true},
      {"an empty name", with({{":authority", "a"}, {"", "1"}}), true},
      {"a value with white space ahead", with({{":authority", "a"}, {"x-a", " 1"}}), true},
      {"a value with a NUL", with({{":authority", "a"}, {"x-a", std::string("1\0 2", 4)}}), true},
      {"a pseudo-header after a regular field", with({{"x-a", "1"}, {":authority", "a"}}), true},
      {"an unknown pseudo-header", with({{":authority", "a"}, {":foo", "1"}}), true},
      {"a response's pseudo-header", with({{":authority", "a"}, {":status", "200"}}), true},
      {"a second :path", with({{":authority", "a"}, {":path", "/y"}}), true},
      {"no :scheme", {{":method", "GET"}, {":path", "/x"}, {":authority", "a"}}, true},
      {"no :method", {{":scheme", "https"}, {":path", "/x"}, {":authority", "a"}}, true},
      {"no :authority nor Host", base, true},
      {"an empty :path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}}, true},
      {"a :path not from the root",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "x"}},
       true},
      {"CONNECT with a :path",
       {{":method", "CONNECT"}, {":authority", "a:1"}, {":path", "/"}},
       true},
      {"TE other than trailers", with({{":authority", "a"}, {"te", "gzip"}}), true},
      {"a connection-specific field", with({{":authority", "a"}, {"transfer-encoding", "x"}}),
       true},
      {"two Content-Lengths",
       with({{":authority", "a"}, {"content-length", "0"}, {"content-length", "0"}}), true},
      {"a Content-Length not a number", with({{":authority", "a"}, {"content-length", "1x"}}),
       true},
      {"a Host with a space", with({{"host", "a b"}}), true},
      {"a Content-Length the empty body does not match",
       with({{":authority", "a"}, {"content-length", "3"}}), true},
      {"a Content-Length too large for any count",
       with({{":authority", "a"}, {"content-length", "9223372036854775808"}}), true},
      {"a Content-Length of zero in nineteen digits",
       with({{":authority", "a"}, {"content-length", "0000000000000000000"}}), false},
      {"Host in place of :authority", with({{"host", "a"}}), false},
      {"TE: trailers", with({{":authority", "a"}, {"te", "Trailers"}}), false},
      {"OPTIONS *",
       {{":method", "OPTIONS"}, {":scheme", "https"}, {":path", "*"}, {":authority", "a"}},
       false},
      {"a value with inner white space and a tab", with({{":authority", "a"}, {"x-a", "1 \t2"}}),
       false},
  };
  FrameClient client;
  ASSERT_TRUE(client.Open(server_->port()));
  int32_t id = 1;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    client.Headers(id, true, tc.fields);
    std::optional<Frame> end = client.WaitFor([id](const Frame& f) {
      return f.id == id && (f.type == kRstStream || (f.flags & kEndStream));
    });
    ASSERT_TRUE(end) << "no answer";
    if (tc.malformed) {
      EXPECT_EQ(end->type, kRstStream);
      EXPECT_EQ(end->code(), kProtocolError);
    } else {
      EXPECT_NE(end->type, kRstStream) << "reset with code " << end->code();
    }
    EXPECT_FALSE(client.ErrorSeen(0)) << "the connection ended";
    id += 2;
  }
  // Trailers: they end the stream, give no second Content-Length and hold no pseudo-header.
  const std::pair<const char*, Fields> trailers[] = {
      {"a second Content-Length in trailers", {{"content-length", "4"}}},
      {"a pseudo-header in trailers", {{":path", "/y"}}},
  };
  for (const auto& [name, fields] : trailers) {
    SCOPED_TRACE(name);
    client.Headers(id, false, with({{":authority", "a"}, {"content-length", "4"}}));
    client.Send(kData, 0, id, "body");
    client.Headers(id, true, fields);
    std::optional<Frame> reset =
        client.WaitFor([id](const Frame& f) { return f.id == id && f.type == kRstStream; });
    ASSERT_TRUE(reset) << "the trailers were taken";
    EXPECT_EQ(reset->code(), kProtocolError);
    id += 2;
  }
  client.Headers(id, true, with({{":authority", "a"}}));
  EXPECT_TRUE(client.WaitAnswered(id));
}

TEST_F(Http2ConformanceTest, BodyStillComingAfterTheAnswerIsReadAndDropped) {
  FrameClient client;
  ASSERT_TRUE(client.Open(server_->port()));
  ASSERT_NO_FATAL_FAILURE(openAnswered(client, 1));
  client.Send(kData, 0, 1, std::string(1000, 'a'));
  client.Send(kData, kEndStream, 1, "end");
  ASSERT_TRUE(client.Sync());
  EXPECT_FALSE(client.ErrorSeen(1));
  // The connection still serves.
  client.Headers(3, true, client.Request("GET", "/next"));
  EXPECT_TRUE(client.WaitAnswered(3));
  EXPECT_FALSE(client.ErrorSeen(3));
}

TEST_F(Http2ConformanceTest, DrainOfAnAnsweredStreamIsBoundedInBytesAndTime) {
  // Bytes: more than a stream window's worth after the answer ends the stream, not the
  // connection. Each 64 KiB is taken in (and its credit given back) before the next.
  FrameClient client;
  ASSERT_TRUE(client.Open(server_->port()));
  ASSERT_NO_FATAL_FAILURE(openAnswered(client, 1));
  for (int i = 0; i < 5 && !client.ErrorSeen(1); ++i) {
    for (int j = 0; j < 4; ++j) client.Send(kData, 0, 1, std::string(16 * 1024, 'd'));
    ASSERT_TRUE(client.Sync());
  }
  std::optional<Frame> reset = client.ErrorSeen(1);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->type, kRstStream);
  EXPECT_EQ(reset->code(), 0u);  // NO_ERROR: the answer was complete

  // Time: a body that never comes holds the stream for a moment only.
  ASSERT_NO_FATAL_FAILURE(openAnswered(client, 3));
  std::optional<Frame> ended =
      client.WaitFor([](const Frame& f) { return f.type == kRstStream && f.id == 3; }, 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code(), 0u);
  EXPECT_TRUE(client.Sync());
}

// The public conformance tool, when it lies beside the repository (it is not a package).
TEST(Http2ConformanceToolTest, PassesEveryDefaultCase) {
  const std::filesystem::path tool =
      std::filesystem::path(TARVEX_SOURCE_DIR) / "../shared/tools/h2spec/h2spec";
  if (!std::filesystem::exists(tool)) {
    GTEST_SKIP() << "no conformance tool at " << tool.string();
  }
  TestServer server(Protocol::kHttp2,
                    HandlerFunc([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
                      w.Write("hello\n");
                      co_return;
                    }));
  // Bounded: each case that gets no answer waits 2 s, and the whole run at most 120 s.
  const std::string cmd = "timeout 120 " + tool.string() + " -t -k -h 127.0.0.1 -p " +
                          std::to_string(server.port()) + " -o 2 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string report;
  std::array<char, 4096> buf;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), out)) report.append(buf.data(), n);
  int status = ::pclose(out);
  // Only the failures and the summary: the full report lists every case.
  size_t failures = report.find("Failures:");
  EXPECT_EQ(status, 0) << (failures == std::string::npos ? report : report.substr(failures));
  EXPECT_NE(report.find("146 tests, 146 passed"), std::string::npos)
      << report.substr(report.size() > 400 ? report.size() - 400 : 0);
}

}  // namespace
}  // namespace tarvex::platform::http
