// The request-head reader: what it takes from a head, what it refuses, and that the result does
// not depend on how the bytes arrive (every split, one byte at a time).
#include "platform/net/request_head.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/split.h"
namespace tarvex::platform::net {
namespace {

using boost::system::error_code;

// Hands out the input in the given chunks (one per Read, cut further by the buffer size), then
// the end of the stream, or `fail` when set.
class ChunkReader final : public PeekReader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks, error_code fail = {})
      : chunks_(std::move(chunks)), fail_(fail) {}

  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    ++reads_;
    while (next_ < chunks_.size() && chunks_[next_].empty()) ++next_;
    if (next_ == chunks_.size()) {
      if (fail_) co_return fail_;
      co_return size_t{0};
    }
    std::string& c = chunks_[next_];
    size_t n = asio::buffer_copy(buf, asio::buffer(c));
    delivered_ += n;
    c.erase(0, n);
    co_return n;
  }
  size_t reads() const { return reads_; }
  size_t delivered() const { return delivered_; }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  size_t reads_ = 0;
  size_t delivered_ = 0;
  error_code fail_;
};

boost::system::result<RequestHead> run(PeekReader& r, size_t buffer_size = 4096,
                                       size_t max_head = kMaxRequestHead) {
  asio::io_context ctx;
  std::optional<boost::system::result<RequestHead>> out;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> { out = co_await ReadRequestHead(r, buffer_size, max_head); },
      asio::detached);
  ctx.run();
  return *out;
}

struct Case {
  const char* why;
  std::string input;
  // Expected: either a head (error empty) or an error.
  RequestHead head;
  error_code error;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"origin form: Host header with port",
       "GET /a?b HTTP/1.1\r\nHost: b.example:8080\r\nAccept: */*\r\n\r\n",
       {"GET", "/a?b", "HTTP/1.1", "b.example:8080"},
       {}},
      {"absolute form: the target's authority wins over Host",
       "GET http://a.example.org/x HTTP/1.1\r\nHost: other.example\r\n\r\n",
       {"GET", "http://a.example.org/x", "HTTP/1.1", "a.example.org"},
       {}},
      {"absolute form keeps the port",
       "GET http://a.example:81/ HTTP/1.1\r\nHost: x\r\n\r\n",
       {"GET", "http://a.example:81/", "HTTP/1.1", "a.example:81"},
       {}},
      {"CONNECT names host:port",
       "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n",
       {"CONNECT", "a.example:443", "HTTP/1.1", "a.example:443"},
       {}},
      {"HTTP/1.0 without Host: empty host",
       "GET / HTTP/1.0\r\n\r\n",
       {"GET", "/", "HTTP/1.0", ""},
       {}},
      {"field name case does not matter, the value is kept as sent",
       "OPTIONS * HTTP/1.1\r\nhOsT: A.Example\r\n\r\n",
       {"OPTIONS", "*", "HTTP/1.1", "A.Example"},
       {}},
      {"a body follows: the head alone is read",
       "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
       {"POST", "/p", "HTTP/1.1", "a"},
       {}},
      {"two Host fields are refused",
       "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n",
       {},
       RequestHeadErrc::kDuplicateHost},
      {"a TLS ClientHello is no request head",
       std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(160, 'x'),
       {},
       RequestHeadErrc::kNotHttp},
      {"leading bytes that are no method",
       "\r\nGET / HTTP/1.1\r\n\r\n",
       {},
       RequestHeadErrc::kNotHttp},
      {"no version", "GET /\r\nHost: a\r\n\r\n", {}, RequestHeadErrc::kNotHttp},
      {"HTTP/2 connection preface",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       {},
       RequestHeadErrc::kBadVersion},
      {"stream ends inside the head", "GET / HTTP/1.1\r\nHost: a", {}, RequestHeadErrc::kTruncated},
      {"empty stream", "", {}, RequestHeadErrc::kTruncated},
  };
  return all;
}

void expectResult(const boost::system::result<RequestHead>& got, const Case& c) {
  if (c.error) {
    ASSERT_FALSE(got) << got->method << " " << got->host;
    EXPECT_EQ(got.error(), c.error) << got.error().message();
    return;
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->method, c.head.method);
  EXPECT_EQ(got->target, c.head.target);
  EXPECT_EQ(got->proto, c.head.proto);
  EXPECT_EQ(got->host, c.head.host);
}

TEST(RequestHeadTest, CasesInOnePiece) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.why);
    ChunkReader r({c.input});
    expectResult(run(r), c);
  }
}

// As Beast does for its own parser: the same bytes cut at every position give the same result.
TEST(RequestHeadTest, CasesSplitAtEveryPosition) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.why);
    test::ForEachSplit(c.input, [&](std::string head, std::string tail) {
      ChunkReader r({head, tail});
      expectResult(run(r), c);
    });
  }
}

TEST(RequestHeadTest, CasesOneByteAtATime) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.why);
    ChunkReader r({c.input});
    expectResult(run(r, /*buffer_size=*/1), c);
  }
}

// A peer that speaks TLS waits for our answer after its ClientHello: the reader must refuse
// on the first byte instead of waiting for a blank line that never comes.
TEST(RequestHeadTest, TlsIsRefusedOnTheFirstBytesWithoutWaitingForMore) {
  std::string hello("\x16\x03\x01\x02\x00", 5);
  ChunkReader r({hello}, asio::error::timed_out);  // reading past it would fail differently
  auto got = run(r, 4096);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RequestHeadErrc::kNotHttp);
  EXPECT_EQ(r.reads(), 1u);
}

TEST(RequestHeadTest, ReaderErrorIsReturned) {
  ChunkReader r({"GET / HTTP/1.1\r\n"}, asio::error::connection_reset);
  auto got = run(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), asio::error::connection_reset);
}

// The head limit holds however the bytes come; a head just within it is read.
TEST(RequestHeadTest, HeadLimit) {
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  const size_t limit = 256;
  std::string fits = start + std::string(limit - start.size() - end.size(), 'p') + end;
  std::string over = start + std::string(limit, 'p') + end;
  for (size_t buffer : {size_t{1}, size_t{64}, size_t{4096}}) {
    SCOPED_TRACE("buffer " + std::to_string(buffer));
    ChunkReader ok({fits});
    auto got = run(ok, buffer, limit);
    EXPECT_TRUE(got) << got.error().message();
    ChunkReader too_big({over});
    auto refused = run(too_big, buffer, limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RequestHeadErrc::kTooLarge);
    EXPECT_LE(too_big.delivered(), limit + 1);  // stops reading at the limit
  }
}

// A head longer than one buffer (large cookies, say) is still a head.
TEST(RequestHeadTest, HeadLongerThanTheBufferIsRead) {
  std::string input =
      "GET / HTTP/1.1\r\nHost: a.example\r\nCookie: " + std::string(10000, 'c') + "\r\n\r\n";
  ChunkReader r({input});
  auto got = run(r, 4096);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->host, "a.example");
}

TEST(RequestHeadTest, ParseRequestHeadInMemory) {
  auto ok = ParseRequestHead("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "h");
  auto partial = ParseRequestHead("GET / HTTP/1.1\r\nHost: h\r\n");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), RequestHeadErrc::kTruncated);
  EXPECT_NE(partial.error().message(), "");
}

}  // namespace
}  // namespace tarvex::platform::net
