// The HTTP/1 response head without a connection: which fields a head gets for each status,
// method and body (framing, Date, sniffed type), its wire form that no value can split, and
// the per-thread exchange pool that hands out fresh requests, and the pooled read buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "platform/http/h1_connection.h"
#include "platform/http/h1_response.h"

namespace tarvex::platform::http {
namespace {

// ---- Response head rules -------------------------------------------------------------------

TEST(PrepareResponseHeadTest, Table) {
  struct Case {
    const char* why;
    H1HeadFacts facts;
    Header::Field preset;  // a field the handler set ("" name: none)
    H1Framing framing;
    uint64_t length;
    bool close;
    std::vector<Header::Field> want;  // fields that must be present
    std::vector<std::string> absent;  // fields that must not be
  };
  auto facts = [](int status, bool head, int minor, bool ka, bool complete, uint64_t size,
                  std::string_view first) {
    return H1HeadFacts{status, head, minor, ka, complete, size, first};
  };
  const Case cases[] = {
      {"complete body gets a length and a sniffed type",
       facts(200, false, 1, true, true, 5, "hello"),
       {},
       H1Framing::kLength,
       5,
       false,
       {{"Content-Length", "5"}, {"Content-Type", "text/plain; charset=utf-8"}},
       {"Transfer-Encoding", "Connection"}},
      {"the handler's type is kept",
       facts(200, false, 1, true, true, 5, "<html"),
       {"Content-Type", "application/json"},
       H1Framing::kLength,
       5,
       false,
       {{"Content-Type", "application/json"}},
       {}},
      {"streamed HTTP/1.1 body is chunked",
       facts(200, false, 1, true, false, 3, "abc"),
       {},
       H1Framing::kChunked,
       0,
       false,
       {{"Transfer-Encoding", "chunked"}},
       {"Content-Length"}},
      {"streamed HTTP/1.0 body ends with the connection",
       facts(200, false, 0, true, false, 3, "abc"),
       {},
       H1Framing::kClose,
       0,
       true,
       {{"Connection", "close"}},
       {"Transfer-Encoding"}},
      {"a declared length frames a streamed body",
       facts(200, false, 1, true, false, 3, "abc"),
       {"Content-Length", "10"},
       H1Framing::kLength,
       10,
       false,
       {{"Content-Length", "10"}},
       {"Transfer-Encoding"}},
      {"the real size wins over a wrong declared one",
       facts(200, false, 1, true, true, 3, "abc"),
       {"Content-Length", "10"},
       H1Framing::kLength,
       3,
       false,
       {{"Content-Length", "3"}},
       {}},
      {"a non-numeric length is dropped",
       facts(200, false, 1, true, false, 0, ""),
       {"Content-Length", "ten"},
       H1Framing::kChunked,
       0,
       false,
       {},
       {"Content-Length"}},
      {"a handler's Transfer-Encoding is ours to decide",
       facts(200, false, 1, true, true, 2, "ab"),
       {"Transfer-Encoding", "chunked"},
       H1Framing::kLength,
       2,
       false,
       {{"Content-Length", "2"}},
       {"Transfer-Encoding"}},
      {"empty complete body: length 0, no type",
       facts(200, false, 1, true, true, 0, ""),
       {},
       H1Framing::kLength,
       0,
       false,
       {{"Content-Length", "0"}},
       {"Content-Type"}},
      {"HEAD states the GET length, sends no body",
       facts(200, true, 1, true, true, 5, "hello"),
       {},
       H1Framing::kNone,
       0,
       false,
       {{"Content-Length", "5"}},
       {"Transfer-Encoding"}},
      {"HEAD keeps a declared length",
       facts(200, true, 1, true, false, 0, ""),
       {"Content-Length", "100"},
       H1Framing::kNone,
       0,
       false,
       {{"Content-Length", "100"}},
       {}},
      {"HEAD with nothing written claims no length",
       facts(200, true, 1, true, true, 0, ""),
       {},
       H1Framing::kNone,
       0,
       false,
       {},
       {"Content-Length", "Transfer-Encoding"}},
      {"204 has no length",
       facts(204, false, 1, true, true, 0, ""),
       {"Content-Length", "0"},
       H1Framing::kNone,
       0,
       false,
       {},
       {"Content-Length", "Content-Type"}},
      {"304 may keep the selected length",
       facts(304, false, 1, true, true, 0, ""),
       {"Content-Length", "42"},
       H1Framing::kNone,
       0,
       false,
       {{"Content-Length", "42"}},
       {}},
      {"the request asked to close",
       facts(200, false, 1, false, true, 0, ""),
       {},
       H1Framing::kLength,
       0,
       true,
       {{"Connection", "close"}},
       {}},
      {"HTTP/1.0 keep-alive is confirmed",
       facts(200, false, 0, true, true, 0, ""),
       {},
       H1Framing::kLength,
       0,
       false,
       {{"Connection", "keep-alive"}},
       {}},
      {"the handler asked to close",
       facts(200, false, 1, true, true, 0, ""),
       {"Connection", "Close"},
       H1Framing::kLength,
       0,
       true,
       {{"Connection", "close"}},
       {}},
      {"101 leaves Connection to the handler",
       facts(101, false, 1, true, false, 0, ""),
       {"Connection", "Upgrade"},
       H1Framing::kNone,
       0,
       false,
       {{"Connection", "Upgrade"}},
       {"Content-Length"}},
  };
  for (const Case& c : cases) {
    Header h;
    if (!c.preset.first.empty()) h.Set(c.preset.first, c.preset.second);
    H1Plan plan = PrepareResponseHead(h, c.facts);
    EXPECT_EQ(plan.framing, c.framing) << c.why;
    if (c.framing == H1Framing::kLength) {
      EXPECT_EQ(plan.length, c.length) << c.why;
    }
    EXPECT_EQ(plan.close, c.close) << c.why;
    for (const auto& [name, value] : c.want) EXPECT_EQ(h.Get(name), value) << c.why << ": " << name;
    for (const auto& name : c.absent) EXPECT_FALSE(h.Has(name)) << c.why << ": " << name;
  }
}

TEST(AppendResponseHeadTest, WireFormCannotBeSplitByValues) {
  Header h;
  h.Add("X-Evil", "a\r\nSet-Cookie: owned");
  h.Add("Bad Name", "dropped");
  h.Add("X-Ok", "fine");
  std::string out;
  AppendResponseHead(out, 404, h);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 404 Not Found\r\nX-Evil: a  Set-Cookie: owned\r\n"));
  EXPECT_EQ(out.find("Bad Name"), std::string::npos);
  EXPECT_NE(out.find("X-Ok: fine\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      out, std::regex("\r\nDate: \\w{3}, \\d{2} \\w{3} \\d{4} [0-9:]{8} GMT\r\n\r\n$")));
  h.Set("Date", "fixed");
  out.clear();
  AppendResponseHead(out, 200, h);
  EXPECT_EQ(out.find("Date: Mon"), std::string::npos);  // the handler's Date is kept alone
}

TEST(AppendResponseHeadTest, ValuesKeepTabsAndLoseOtherControlBytes) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"plain value", "plain value"},
      {"a\tb", "a\tb"},
      {"a\x7f"
       "b",
       "a b"},
      {std::string("a\0b", 3), "a b"},
      {"\x1f\x01", "  "},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes above ASCII pass (obs-text)
      {"", ""},
  };
  for (const Case& c : cases) {
    Header h;
    h.Add("X-V", c.value);
    std::string out;
    AppendHeaderFields(out, h);
    EXPECT_EQ(out, "X-V: " + c.want + "\r\n") << c.value;
  }
  // A name that is no token is left out; the fields around it still go out.
  Header h;
  h.Add("Bad Name", "x");
  h.Add("X-Ok", "y");
  std::string out;
  AppendHeaderFields(out, h);
  EXPECT_EQ(out, "X-Ok: y\r\n");
}

TEST(AppendResponseHeadTest, StatusLines) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {101, "HTTP/1.1 101 Switching Protocols\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {599, "HTTP/1.1 599 \r\n"},  // no standard reason phrase: the status alone
      {999, "HTTP/1.1 999 \r\n"},
  };
  for (const Case& c : cases) {
    std::string out = "kept";  // appended to, never replaced
    AppendResponseHead(out, c.status, Header());
    EXPECT_TRUE(out.starts_with(std::string("kept") + c.want)) << c.status << ": " << out;
  }
}

// ---- The per-thread exchange pool ----------------------------------------------------------

struct PoolKey {
  const char* value;
};

// A connection takes an exchange from the pool without resetting it again: nothing of the
// request that used it before may show through.
TEST(H1ExchangePoolTest, AnExchangeComesBackWithAFreshRequest) {
  auto ex = AcquireH1Exchange();
  Request& used = ex->req;
  used.method = "POST";
  used.target = "/old?x=1";
  used.url.path = "/old";
  used.url.raw_query = "x=1";
  used.header.Add("Cookie", "s=1");
  used.host = "old.example";
  used.content_length = 42;
  used.body = NewMemoryBody("old body");
  used.trailer.Add("X-T", "v");
  used.form.emplace("a", "b");
  used.multipart_form = std::make_shared<MultipartForm>();
  used.SetValue(PoolKey{"k"}, 1);
  Request* where = &ex->req;
  ReleaseH1Exchange(std::move(ex));

  auto again = AcquireH1Exchange();
  ASSERT_EQ(&again->req, where);  // the same storage, reused
  const Request& r = again->req;
  EXPECT_EQ(r.method, "");
  EXPECT_EQ(r.target, "");
  EXPECT_EQ(r.url.path, "");
  EXPECT_EQ(r.url.raw_query, "");
  EXPECT_TRUE(r.header.Empty());
  EXPECT_EQ(r.host, "");
  EXPECT_EQ(r.content_length, 0);
  ASSERT_NE(r.body->Buffered(), nullptr);
  EXPECT_EQ(*r.body->Buffered(), "");
  EXPECT_TRUE(r.trailer.Empty());
  EXPECT_TRUE(r.form.empty());
  EXPECT_EQ(r.multipart_form, nullptr);
  EXPECT_EQ(r.Value(PoolKey{"k"}), nullptr);
  ReleaseH1Exchange(std::move(again));
}

// ---- The read buffer -----------------------------------------------------------------------

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Bytes survive every move and growth, up to the limit asked for and never past it.
TEST(H1ReadBufferTest, PendingBytesSurviveCompactionAndGrowth) {
  constexpr size_t kBlock = H1ReadBuffer::kPooledSize;
  struct Case {
    const char* why;
    size_t first;     // bytes committed first
    size_t consumed;  // then consumed from the front
    size_t max_size;  // the limit of the next Room
    size_t room;      // the room it must give
  };
  const Case cases[] = {
      {.why = "room after the pending bytes",
       .first = 100,
       .consumed = 0,
       .max_size = kBlock,
       .room = kBlock - 100},
      {.why = "full, consumed: moved to the front",
       .first = kBlock,
       .consumed = 1000,
       .max_size = kBlock,
       .room = 1000},
      {.why = "full at the limit: no room",
       .first = kBlock,
       .consumed = 0,
       .max_size = kBlock,
       .room = 0},
      {.why = "full under a higher limit: doubled",
       .first = kBlock,
       .consumed = 0,
       .max_size = 1 << 20,
       .room = kBlock},
      {.why = "doubling stops at the limit",
       .first = kBlock,
       .consumed = 0,
       .max_size = kBlock + 10,
       .room = 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    H1ReadBuffer buf;
    const std::string bytes = pattern(c.first);
    auto [at, room] = buf.Room(kBlock);
    ASSERT_GE(room, c.first);
    std::memcpy(at, bytes.data(), c.first);
    buf.Commit(c.first);
    buf.Consume(c.consumed);
    EXPECT_EQ(buf.Room(c.max_size).second, c.room);
    EXPECT_EQ(buf.Pending(), std::string_view(bytes).substr(c.consumed));
    buf.Consume(buf.PendingSize());
  }
}

TEST(H1ReadBufferTest, AppendGrowsAsNeeded) {
  H1ReadBuffer buf;
  const std::string bytes = pattern(3 * H1ReadBuffer::kPooledSize + 5);
  buf.Append(std::string_view(bytes).substr(0, 10));
  buf.Append(std::string_view(bytes).substr(10));
  EXPECT_EQ(buf.Pending(), bytes);
  buf.Consume(bytes.size());
  EXPECT_EQ(buf.PendingSize(), 0u);
}

// A released buffer of the kept size goes back to the thread's list and is handed out again;
// one that grew is freed, and the block it outgrew was given back when it grew.
TEST(H1ReadBufferTest, TheBlockIsReusedAndAGrownBufferIsNot) {
  const char* block = nullptr;
  {
    H1ReadBuffer buf;
    block = buf.Room(H1ReadBuffer::kPooledSize).first;
    buf.Release();
    EXPECT_FALSE(buf.Held());
    EXPECT_EQ(buf.Room(H1ReadBuffer::kPooledSize).first, block);  // the same block again
  }  // the destructor gives it back too
  H1ReadBuffer grown;
  grown.Append(pattern(H1ReadBuffer::kPooledSize + 1));
  const char* bigger = grown.Pending().data();
  EXPECT_NE(bigger, block);
  H1ReadBuffer other;  // takes the block grown gave back when it grew
  EXPECT_EQ(other.Room(H1ReadBuffer::kPooledSize).first, block);
  grown.Consume(grown.PendingSize());
  grown.Release();
  EXPECT_FALSE(grown.Held());
  // Held again, it has a block's room (the grown one would have twice as much).
  EXPECT_EQ(grown.Room(1 << 20).second, H1ReadBuffer::kPooledSize);
}

}  // namespace
}  // namespace tarvex::platform::http
