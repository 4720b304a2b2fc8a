// The upstream reply parser: what it makes of a reply (status, fields, body through the sink,
// trailers kept apart, a HEAD reply's empty body, a body ended by the close), what it refuses,
// and the same result however the bytes are cut.
#include "platform/proxy/reply_parser.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

#include "common/split.h"

namespace tarvex::platform::proxy {
namespace {

using Fields = std::vector<http::Header::Field>;

struct Parsed {
  bool done = false;  // the whole reply was read
  bool refused = false;
  int status = 0;
  Fields fields, trailer;
  std::string body;
  bool operator==(const Parsed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Parsed& p) {
  out << (p.refused ? "refused" : p.done ? "done" : "incomplete") << " " << p.status << " [";
  for (const auto& f : p.fields) out << f.first << ": " << f.second << "; ";
  out << "] body \"" << p.body << "\" trailer [";
  for (const auto& f : p.trailer) out << f.first << ": " << f.second << "; ";
  return out << "]";
}

// Feeds the pieces one after another as a connection would read them, keeping what the parser
// did not take for the next read, and tells it of the close after the last.
Parsed parse(const std::vector<std::string>& pieces, bool head_request) {
  ReplyParser p(4096);
  p.eager(true);
  if (head_request) p.skip(true);
  Parsed out;
  p.set_sink([&](std::string_view s) { out.body.append(s); });
  std::string pending;
  boost::system::error_code ec;
  for (const std::string& piece : pieces) {
    pending += piece;
    while (!pending.empty() && !p.is_done()) {
      ec = {};
      const size_t used = p.put(boost::asio::buffer(pending), ec);
      EXPECT_LE(used, pending.size());
      pending.erase(0, used);
      if (ec == boost::beast::http::error::need_more) break;
      if (ec) {
        out.refused = true;
        return out;
      }
      if (used == 0) break;
    }
  }
  if (!p.is_done()) {
    ec = {};
    p.put_eof(ec);
    if (ec && ec != boost::beast::http::error::partial_message) out.refused = true;
  }
  out.done = p.is_done() && !out.refused;
  out.status = p.status();
  out.fields = p.header().Fields();
  out.trailer = p.trailer().Fields();
  EXPECT_EQ(p.body_bytes(), out.body.size());
  return out;
}

struct ReplyCase {
  const char* why;
  std::string bytes;
  Parsed want;
  bool head_request = false;
};

std::vector<ReplyCase> replyCases() {
  return {
      {.why = "a sized body",
       .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello",
       .want = {.done = true,
                .status = 200,
                .fields = {{"Content-Length", "5"}, {"X-A", "1"}},
                .body = "hello"}},
      {.why = "a chunked body with trailers",
       .bytes = "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
                "2\r\nhe\r\n3;ext=1\r\nllo\r\n0\r\nX-Sum: 5\r\n\r\n",
       .want = {.done = true,
                .status = 201,
                .fields = {{"Transfer-Encoding", "chunked"}},
                .trailer = {{"X-Sum", "5"}},
                .body = "hello"}},
      {.why = "a body ended by the close",
       .bytes = "HTTP/1.0 200 OK\r\n\r\nuntil the end",
       .want = {.done = true, .status = 200, .body = "until the end"}},
      {.why = "no body after 204",
       .bytes = "HTTP/1.1 204 No Content\r\nX-B: 2\r\n\r\n",
       .want = {.done = true, .status = 204, .fields = {{"X-B", "2"}}}},
      {.why = "a HEAD reply keeps its length and has no body",
       .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       .want = {.done = true, .status = 200, .fields = {{"Content-Length", "100"}}},
       .head_request = true},
      {.why = "a body shorter than its length is incomplete",
       .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
       .want = {.status = 200, .fields = {{"Content-Length", "10"}}, .body = "short"}},
      {.why = "a bare LF in the head",
       .bytes = "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
       .want = {.refused = true}},
      {.why = "not HTTP", .bytes = "SSH-2.0-OpenSSH\r\n\r\n", .want = {.refused = true}},
      {.why = "a chunk size that is no number",
       .bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n",
       .want = {.refused = true,
                .status = 200,
                .fields = {{"Transfer-Encoding", "chunked"}},
                .body = "abc"}},
  };
}

TEST(ReplyParser, ReadsRepliesWhole) {
  for (const ReplyCase& c : replyCases()) {
    SCOPED_TRACE(c.why);
    Parsed got = parse({c.bytes}, c.head_request);
    if (c.want.refused) {
      EXPECT_TRUE(got.refused) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The bytes of a reply arrive as the network cuts them: every cut must give what one piece gives.
TEST(ReplyParser, SameResultForEveryCutOfTheReply) {
  for (const ReplyCase& c : replyCases()) {
    SCOPED_TRACE(c.why);
    const Parsed whole = parse({c.bytes}, c.head_request);
    test::ForEachSplit(c.bytes, [&](std::string head, std::string tail) {
      Parsed got = parse({head, tail}, c.head_request);
      if (whole.refused) {
        // Never read as a whole reply. (A bare LF in a status line cut before its end is not
        // refused at once: the parser then waits for a CRLF up to its head limit or the close.)
        EXPECT_FALSE(got.done) << got;
        EXPECT_TRUE(got.body.empty() || got.body == whole.body) << got;
      } else {
        EXPECT_EQ(got, whole);
      }
    });
  }
}

}  // namespace
}  // namespace tarvex::platform::proxy
