// HTTP/2 over TLS end to end: libcurl against in-process handlers served by the HTTP/2
// connection code (negotiation, concurrent streams, large bodies both ways, HEAD, trailers).
#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "h2_test_support.h"
#include "support/harness.h"

namespace tarvex::platform::http {
namespace {

using test::Protocol;
using test::TestServer;
using ::testing::HasSubstr;

// Returns the digest as lowercase hex. EVP_Digest sets len to 32 for SHA-256, so the result has 64
// characters, and a failed comparison of large bodies prints two short strings instead of
// megabytes.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first: 0xAF gives 'a', then 'f'. md holds unsigned bytes, so
    // both indexes stay within 0 to 15.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Deterministic bytes that are not a repeating short pattern, so misplaced chunks show.
std::string patternBytes(size_t n) {
  std::string out(n, '\0');
  // The state must start nonzero: the shifts and xors below turn 0 into 0, and every output byte
  // would then be 0. The fixed start makes two calls with the same n return the same bytes.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low 8 bits of the state are kept. Zero bytes can occur among them, so these bodies
    // have to be passed with their size and never as C strings.
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Filled in two steps: the curl callbacks append to body and header_lines during the transfer, and
// code, status and version are read from the handle afterwards. curl holds the object's address
// meanwhile, so it must not move or die before the transfer ends.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;
  std::string body;
  std::vector<std::string> header_lines;  // every header line, interim and trailers included
  // Case-sensitive search for needle anywhere in a line, in the name or in the value. HTTP/2 field
  // names travel in lowercase, so needles are written that way even where a handler set "X-Reply".
  bool HasLine(const std::string& needle) const {
    for (const auto& l : header_lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// curl calls this once per piece of body, without a terminating zero, so pieces are appended by
// length. Returning anything but size * n would make curl abort the transfer with a write error.
size_t onBody(char* p, size_t size, size_t n, void* user) {
  static_cast<Reply*>(user)->body.append(p, size * n);
  return size * n;
}
// curl passes one complete header line per call, its line ending included. As with onBody, the
// full original length must be returned, not the length after trimming.
size_t onHeader(char* p, size_t size, size_t n, void* user) {
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The blank line that ends each header block is empty after trimming and is dropped. Status
  // lines are kept, which is how a test can find "HTTP/2 103" among the lines.
  if (!line.empty()) static_cast<Reply*>(user)->header_lines.push_back(line);
  return size * n;
}

// What makeEasy turns into a curl request. body is ignored unless has_body is set, which also
// makes it possible to send an empty body. The default version asks for HTTP/2 through the TLS
// handshake and lets curl fall back to HTTP/1.1, so a test that depends on HTTP/2 has to check
// Reply::version.
struct Call {
  std::string path = "/";
  std::string method = "GET";
  std::string body{};  // initialised, so that designated initialisers may leave it out
  bool has_body = false;
  std::vector<std::string> headers{};
  long version = CURL_HTTP_VERSION_2TLS;
};

// Builds a handle that the caller must clean up, and appends to *list, which the caller must free
// after the handle. *list has to be null or a valid list on entry. call and *reply are referenced
// by the handle, so both must outlive the transfer.
CURL* makeEasy(int port, const Call& call, Reply* reply, curl_slist** list) {
  CURL* c = curl_easy_init();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + call.path;
  // curl copies string options such as this one, so the local url may go away when the function
  // returns. CURLOPT_POSTFIELDS below is the exception.
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, call.version);
  // With both checks off, the handshake accepts whatever certificate the test server presents. The
  // L suffixes are needed: curl_easy_setopt is variadic and reads a long here.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // Bounds a test whose server never answers: after 20 seconds the transfer ends with a timeout
  // code instead of blocking forever.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, reply);
  // Keeps curl from using signals for its timeouts; signals concern the whole process, and the
  // server runs in this same process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // HEAD needs CURLOPT_NOBODY. Setting only the method name would leave curl waiting for the body
  // that the reply's content-length announces.
  if (call.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.has_body) {
    // curl keeps this pointer without copying the bytes, so call.body must stay unchanged until
    // the transfer ends. The explicit size is what lets the body contain zero bytes; without it
    // curl would measure the data with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  for (const auto& h : call.headers) *list = curl_slist_append(*list, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, *list);
  return c;
}

// Runs one request to its end on the calling thread. Each call has a handle of its own, so
// successive fetches never share a connection; fetchMultiplexed is for tests that need one. When
// no response arrives, status stays 0 and code tells why.
Reply fetch(int port, const Call& call) {
  Reply reply;
  curl_slist* list = nullptr;
  CURL* c = makeEasy(port, call, &reply, &list);
  reply.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &reply.version);
  curl_easy_cleanup(c);
  curl_slist_free_all(list);
  return reply;
}

// Several requests at once over one multiplexed connection; returns the replies in order
// and the number of connections curl opened.
std::vector<Reply> fetchMultiplexed(int port, const std::vector<Call>& calls, long* connects) {
  // Sized once and never resized: curl holds the address of each element while the transfers run,
  // and a reallocation would leave it writing into freed memory.
  std::vector<Reply> replies(calls.size());
  std::vector<curl_slist*> lists(calls.size(), nullptr);
  std::vector<CURL*> easies;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  for (size_t i = 0; i < calls.size(); ++i) {
    CURL* e = makeEasy(port, calls[i], &replies[i], &lists[i]);
    // Makes a transfer wait to see whether a connection being set up can be multiplexed. Without
    // it, requests added together could each open a connection, since none is yet known to speak
    // HTTP/2.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    easies.push_back(e);
    curl_multi_add_handle(multi, e);
  }
  int running = 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    curl_multi_perform(multi, &running);
    // Sleeps until a socket is ready or 100 ms have passed, so the loop neither spins nor misses
    // its 20-second deadline by much.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Results come in order of completion, not of request, so each is matched to its index by
  // handle. running is reused here for the number of messages left, which is harmless as the
  // transfer loop is over.
  while (CURLMsg* msg = curl_multi_info_read(multi, &running)) {
    if (msg->msg != CURLMSG_DONE) continue;
    for (size_t i = 0; i < easies.size(); ++i) {
      if (easies[i] == msg->easy_handle) replies[i].code = msg->data.result;
    }
  }
  *connects = 0;
  for (size_t i = 0; i < easies.size(); ++i) {
    curl_easy_getinfo(easies[i], CURLINFO_RESPONSE_CODE, &replies[i].status);
    curl_easy_getinfo(easies[i], CURLINFO_HTTP_VERSION, &replies[i].version);
    long n = 0;
    // Counts the connections opened for this one transfer: 1 for the transfer that connects, 0 for
    // one that joins it. Eight requests sharing a connection therefore add up to 1.
    curl_easy_getinfo(easies[i], CURLINFO_NUM_CONNECTS, &n);
    *connects += n;
    // A handle must leave the multi handle before it is cleaned up, and its header list may be
    // freed only after that. The multi handle goes last.
    curl_multi_remove_handle(multi, easies[i]);
    curl_easy_cleanup(easies[i]);
    curl_slist_free_all(lists[i]);
  }
  curl_multi_cleanup(multi);
  return replies;
}

// Suspends the calling coroutine, not its thread, so other handlers on the same executor go on
// running. A blocking sleep here would stall the very streams a test expects to make progress.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

class Http2Test : public ::testing::Test {
 protected:
  // Starts a server that runs fn for each request. The handlers capture the test's locals by
  // reference, and those die before server_, a fixture member, does. The ASSERT inside returns
  // from serve only, not from the calling test.
  void serve(HandlerFn fn, ServerOptions options = {}) {
    server_ = std::make_unique<TestServer>(Protocol::kHttp2, HandlerFunc(std::move(fn)), options);
    ASSERT_GT(server_->port(), 0);
  }
  int port() const { return server_->port(); }
  std::unique_ptr<TestServer> server_;
};

TEST_F(Http2Test, NegotiatesH2AndGivesHandlerTheRequest) {
  std::mutex mu;
  Request seen;
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      // A copy, because r belongs to the server and its object is reused for later requests. The
      // lock pairs with the one taken before the checks below.
      seen = r;
    }
    w.GetHeader().Set("Connection", "close");  // hop-by-hop: must not reach the wire
    w.GetHeader().Set("X-Reply", "yes");
    w.Write("<html><body>hi</body></html>");
    co_return;
  });
  Reply reply = fetch(port(), {.path = "/a%20b/c%2Fd?x=1&y=%41",
                               .headers = {"X-Custom-thing: v1", "Cookie: a=1", "Cookie: b=2"}});
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<html><body>hi</body></html>");
  // The handler set neither field: the server derives the type from the body and the length from
  // its 28 bytes.
  EXPECT_TRUE(reply.HasLine("content-type: text/html; charset=utf-8"));
  EXPECT_TRUE(reply.HasLine("content-length: 28"));
  EXPECT_TRUE(reply.HasLine("date: "));
  EXPECT_TRUE(reply.HasLine("x-reply: yes"));
  EXPECT_FALSE(reply.HasLine("connection"));

  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.proto, "HTTP/2.0");
  EXPECT_EQ(seen.proto_major, 2);
  EXPECT_EQ(seen.proto_minor, 0);
  EXPECT_TRUE(seen.tls);
  EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(port()));
  // HTTP/2 carries the host in :authority, which ends up in seen.host and not among the header
  // fields.
  EXPECT_FALSE(seen.header.Has("Host"));
  EXPECT_EQ(seen.target, "/a%20b/c%2Fd?x=1&y=%41");
  // Decoding turns %2F into a slash, so path alone cannot tell "c%2Fd" from two segments; raw_path
  // keeps the difference. The query stays undecoded, with %41 as sent.
  EXPECT_EQ(seen.url.path, "/a b/c/d");
  EXPECT_EQ(seen.url.raw_path, "/a%20b/c%2Fd");  // differs from the escaped decoded path
  EXPECT_EQ(seen.url.raw_query, "x=1&y=%41");
  EXPECT_EQ(seen.header.Get("X-Custom-Thing"), "v1");
  // curl sends two Cookie fields, and HTTP/2 lets a client split cookies that way, so the server
  // has to join them with "; " into one value before a handler sees them.
  EXPECT_EQ(seen.header.Values("Cookie"), std::vector<std::string>{"a=1; b=2"});
  EXPECT_THAT(seen.remote_addr, HasSubstr("127.0.0.1:"));
  EXPECT_EQ(seen.content_length, 0);
}

// What a handler's header may send: connection-specific fields, names listed in Connection and
// values that could smuggle a field stay off the wire; a reply with many fields is whole, and
// the next reply carries only its own.
TEST_F(Http2Test, ReplyFieldsAreFilteredAndNeverCarriedOver) {
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto& h = w.GetHeader();
    if (r.url.path == "/many") {
      h.Set("Connection", "X-Private, close");
      h.Add("Connection", "Etag");
      h.Set("X-Private", "secret");
      h.Set("Keep-Alive", "timeout=5");
      h.Set("Transfer-Encoding", "chunked");
      h.Set("X-Smuggle", "a\r\nX-Evil: 1");
      h.Set("X-Nul", std::string("a\0b", 3));
      h.Set("Bad Name", "no token");  // never a valid field name
      h.Add("X-Twice", "one");
      h.Add("X-Twice", "two");
      for (int i = 0; i < 100; ++i) h.Add("X-Field-" + std::to_string(i), std::to_string(i));
    }
    // A field of a known name goes when Connection lists it, and is sent when not.
    h.SetCanonical("Etag", "\"t\"");
    w.Write("ok");
    co_return;
  });
  Reply many = fetch(port(), {.path = "/many"});
  ASSERT_EQ(many.code, CURLE_OK) << curl_easy_strerror(many.code);
  EXPECT_EQ(many.status, 200);
  for (const char* gone : {"connection", "x-private", "keep-alive", "transfer-encoding",
                           "x-smuggle", "x-evil", "x-nul", "bad name", "no token", "etag"}) {
    EXPECT_FALSE(many.HasLine(gone)) << gone;
  }
  EXPECT_TRUE(many.HasLine("x-twice: one"));
  EXPECT_TRUE(many.HasLine("x-twice: two"));
  EXPECT_TRUE(many.HasLine("x-field-0: 0"));
  EXPECT_TRUE(many.HasLine("x-field-99: 99"));
  EXPECT_TRUE(many.HasLine("content-length: 2"));
  for (int i = 0; i < 3; ++i) {
    Reply few = fetch(port(), {.path = "/few"});
    ASSERT_EQ(few.code, CURLE_OK) << curl_easy_strerror(few.code);
    EXPECT_EQ(few.body, "ok");
    EXPECT_FALSE(few.HasLine("x-field-")) << "nothing of the earlier reply";
    EXPECT_FALSE(few.HasLine("x-twice"));
    EXPECT_TRUE(few.HasLine("etag: \"t\""));
    EXPECT_TRUE(few.HasLine("content-length: 2"));
  }
}

// A handler that flushed its head may still change its header before the HEADERS frame goes
// out (the flush does not wait for it): the reply carries the fields as they were at the
// flush, whether a value lay inside its string or apart from it, and a field deleted later
// is still sent.
TEST_F(Http2Test, FieldsChangedAfterAFlushLeaveTheSentHeadAsItWas) {
  const std::string long_value(60, 'l');
  serve([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    auto& h = w.GetHeader();
    h.Set("X-Short", "before");
    h.Set("X-Long", long_value);
    h.Set("X-Gone", "sent");
    if (co_await w.Flush()) co_return;
    h.Set("X-Short", std::string(300, 's'));
    h.Set("X-Long", std::string(300, 'n'));
    h.Del("X-Gone");
    h.Set("X-Added", "late");
    w.Write("body");
  });
  for (int i = 0; i < 3; ++i) {  // later replies reuse the stream's storage
    Reply reply = fetch(port(), {.path = "/"});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "body");
    EXPECT_TRUE(reply.HasLine("x-short: before"));
    EXPECT_TRUE(reply.HasLine("x-long: " + long_value));
    EXPECT_TRUE(reply.HasLine("x-gone: sent"));
    EXPECT_FALSE(reply.HasLine("x-added"));
    EXPECT_FALSE(reply.HasLine("sss"));
    EXPECT_FALSE(reply.HasLine("nnn"));
  }
}

TEST_F(Http2Test, StreamsOfOneConnectionRunConcurrently) {
  constexpr int kStreams = 8;
  std::atomic<int> arrived{0};
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    ++arrived;
    // Each handler waits for all the others: served one after another, none would finish.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // arrived only grows, and eight requests are sent, so a handler that leaves the loop before
    // the deadline reports exactly 8. Served in sequence, the first would give up after 10 seconds
    // and report 1, failing the body check.
    while (arrived.load() < kStreams && std::chrono::steady_clock::now() < deadline) {
      co_await sleepFor(std::chrono::milliseconds(5));
    }
    w.Write("stream " + r.url.path + " saw " + std::to_string(arrived.load()));
  });
  std::vector<Call> calls;
  for (int i = 0; i < kStreams; ++i) calls.push_back({.path = "/" + std::to_string(i)});
  long connects = 0;
  std::vector<Reply> replies = fetchMultiplexed(port(), calls, &connects);
  EXPECT_EQ(connects, 1);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].code, CURLE_OK);
    EXPECT_EQ(replies[i].version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(replies[i].body, "stream /" + std::to_string(i) + " saw " + std::to_string(kStreams));
  }
}

// The handlers of one read that end before the loop comes round share one clock read for
// their end; one that waits must never be given that time: its duration covers its wait.
TEST_F(Http2Test, ADurationCoversTheHandlersWaitWhileTheOthersOfItsReadEndAtOnce) {
  struct Durations : ServerObserver {
    std::mutex mu;
    std::map<std::string, std::chrono::steady_clock::duration> by_path;
    void OnRequest(const Request& r, const RequestDone& done) override {
      std::lock_guard lock(mu);
      by_path[r.url.path] = done.duration;
    }
    void OnConnection(ConnProtocol, int) override {}
  } observer;
  constexpr auto kWait = std::chrono::milliseconds(300);
  ServerOptions options;
  options.observer = &observer;
  serve(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.url.path.starts_with("/wait")) co_await sleepFor(kWait);
        w.Write("done");
      },
      options);
  // All in one TLS record, so that the server reads them at once.
  const std::vector<std::string> paths = {"/now1", "/wait1", "/now2", "/now3", "/wait2", "/now4"};
  test::RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  std::vector<int32_t> ids;
  for (const std::string& path : paths) {
    ids.push_back(client.Request("GET", path, {}, true, "", /*send=*/&path == &paths.back()));
  }
  for (int32_t id : ids) {
    ASSERT_TRUE(client.WaitStreamClosed(id));
    EXPECT_EQ(client.stream(id).body, "done");
  }
  server_.reset();  // it tells the observer, which ends with this test, of the connection's end
  std::lock_guard lock(observer.mu);
  ASSERT_EQ(observer.by_path.size(), paths.size());
  for (const auto& [path, duration] : observer.by_path) {
    SCOPED_TRACE(path);
    EXPECT_GE(duration.count(), 0);
    if (path.starts_with("/wait")) {
      EXPECT_GE(duration, kWait);
    } else {
      EXPECT_LT(duration, kWait);
    }
  }
}

TEST_F(Http2Test, LargeUploadArrivesIntact) {
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string got;
    // An odd size, so reads straddle DATA frames; held apart from the coroutine's frame.
    std::vector<char> buf(7000);
    for (;;) {
      // An error and the end of the body are different results: no value means the read failed, 0
      // means all was read. Treating the first as the second would pass a truncated upload off as
      // complete.
      auto n = co_await r.body->Read(asio::buffer(buf));
      if (!n) {
        Error(w, "read failed: " + n.error().message(), 500);
        co_return;
      }
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    // Reports the announced length, the bytes read and their hash, so a failure shows which one
    // went wrong. Here both numbers are 5243003.
    w.Write(std::to_string(r.content_length) + " " + std::to_string(got.size()) + " " +
            sha256Hex(got));
  });
  std::string body = patternBytes(5 * 1024 * 1024 + 123);
  Reply reply = fetch(port(), {.path = "/up", .method = "POST", .body = body, .has_body = true});
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, std::to_string(body.size()) + " " + std::to_string(body.size()) + " " +
                            sha256Hex(body));
}

// Both ways of producing a large body: one Write held until the handler returns, and a
// stream of Writes with Flush that waits for the client's flow-control window.
TEST_F(Http2Test, LargeDownloadsArriveIntact) {
  const std::string big = patternBytes(24 * 1024 * 1024 + 7);
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/whole") {
      w.Write(big);
      co_return;
    }
    // substr clamps the last piece: the 25165831 bytes go out as 251 pieces of 100000 and one of
    // 65831.
    for (size_t off = 0; off < big.size(); off += 100000) {
      w.Write(std::string_view(big).substr(off, 100000));
      // Awaiting each Flush before the next Write keeps the handler from queuing the whole body at
      // once. An error means the stream can take no more, so the handler stops.
      boost::system::error_code ec = co_await w.Flush();
      if (ec) co_return;
    }
  });
  for (const char* path : {"/whole", "/streamed"}) {
    SCOPED_TRACE(path);
    Reply reply = fetch(port(), {.path = path});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body.size(), big.size());
    EXPECT_EQ(sha256Hex(reply.body), sha256Hex(big));
    // Only a response complete when the handler returns knows its length up front.
    EXPECT_EQ(reply.HasLine("content-length: " + std::to_string(big.size())),
              std::string(path) == "/whole");
  }
}

// Connections of a loop share their write batches between writes. A client that stops reading
// leaves its connection's write waiting on a full socket halfway through a batch: the bytes
// still to be sealed must stay its own while the other connections write theirs, small and
// bulk, and none of theirs may carry a byte of its batch. Meanwhile its own connection still
// reads: a request sent behind the stalled one is served (its handler runs) before the client
// has read a byte, and its answer follows the stalled one's, both whole.
TEST_F(Http2Test, AWriteThatWaitsKeepsItsBatchWhileOtherConnectionsWrite) {
  const std::string big = patternBytes(32 * 1024 * 1024 + 5);
  std::atomic<int> behind_served{0};
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/big") {
      w.Write(big);
      co_return;
    }
    if (r.url.path == "/behind") ++behind_served;
    // A body of its own for each request: its size and its bytes come from the query.
    const size_t n = std::stoul(r.url.raw_query);
    w.Write(std::string(n, static_cast<char>('a' + n % 26)));
    co_return;
  });
  auto bodyOf = [](size_t n) { return std::string(n, static_cast<char>('a' + n % 26)); };
  test::RawH2Client stalled;
  ASSERT_TRUE(stalled.Connect(port(), (1u << 31) - 1));
  // Windows wide open: only the socket holds the server back.
  ASSERT_EQ(
      nghttp2_session_set_local_window_size(stalled.session(), NGHTTP2_FLAG_NONE, 0, (1 << 30)), 0);
  const int32_t id = stalled.Request("GET", "/big", {}, true);
  ASSERT_GT(id, 0);
  // Read nothing for a while: the server fills the socket and its write waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int32_t behind = stalled.Request("GET", "/behind?2049", {}, true);
  ASSERT_GT(behind, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (behind_served == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(behind_served, 1) << "the connection stopped reading while its write waits";
  const size_t sizes[] = {1024, 3000, 200 * 1024 + 1, 17};
  for (int round = 0; round < 2; ++round) {  // fresh connections, over both loops
    for (size_t n : sizes) {
      SCOPED_TRACE(n);
      Reply reply = fetch(port(), {.path = "/x?" + std::to_string(n)});
      ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
      EXPECT_EQ(reply.body, bodyOf(n));
    }
  }
  ASSERT_TRUE(
      stalled.Pump([&] { return stalled.stream(id).closed && stalled.stream(behind).closed; },
                   std::chrono::seconds(20)));
  for (int32_t s : {id, behind}) {
    EXPECT_EQ(stalled.stream(s).status, 200);
    EXPECT_EQ(stalled.stream(s).error_code, 0u);
  }
  EXPECT_EQ(stalled.stream(id).body.size(), big.size());
  EXPECT_EQ(sha256Hex(stalled.stream(id).body), sha256Hex(big));
  EXPECT_EQ(stalled.stream(behind).body, bodyOf(2049));
}

// Bytes given shared are sent from where they lie: alone, across several DATA frames, and
// with bytes written before and after them, each in its place; a bodiless reply sends none. The
// writer never changes them, and lets them go once sent.
TEST_F(Http2Test, SharedBytesAreSentInTheirPlaceAndLetGo) {
  const auto small = std::make_shared<const std::string>("shared bytes");
  const auto large = std::make_shared<const std::string>(patternBytes(40 * 1024 + 3));
  const auto sample = std::make_shared<const std::string>("<html><body>" + std::string(600, 'x'));
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const std::string& p = r.url.path;
    if (p == "/alone") w.WriteShared(small);
    if (p == "/large") w.WriteShared(large);
    if (p == "/after") {
      w.Write("head|");
      w.WriteShared(small);
    }
    if (p == "/before") {
      w.WriteShared(small);
      w.Write("|tail");
      w.WriteShared(small);
    }
    if (p == "/flushed") {
      w.WriteShared(large);
      if (co_await w.Flush()) co_return;
      w.Write("|more");
    }
    if (p == "/typed") w.WriteShared(sample);
    if (p == "/nocontent") {
      w.WriteHeader(204);
      w.WriteShared(small);
    }
    co_return;
  });
  struct Case {
    const char* path;
    const char* method;
    long status;
    std::string body;
  } cases[] = {
      {"/alone", "GET", 200, *small},
      {"/large", "GET", 200, *large},
      {"/after", "GET", 200, "head|" + *small},
      {"/before", "GET", 200, *small + "|tail" + *small},
      {"/flushed", "GET", 200, *large + "|more"},
      {"/alone", "HEAD", 200, ""},
      {"/nocontent", "GET", 204, ""},
      {"/typed", "GET", 200, *sample},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply reply = fetch(port(), {.path = c.path, .method = c.method});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 200 && std::string(c.path) != "/flushed") {
      const size_t length = std::string(c.method) == "HEAD" ? small->size() : c.body.size();
      EXPECT_TRUE(reply.HasLine("content-length: " + std::to_string(length)));
    }
  }
  EXPECT_TRUE(fetch(port(), {.path = "/typed"}).HasLine("content-type: text/html"));
  EXPECT_EQ(*small, "shared bytes");
  // The replies are done: no stream, pooled or not, holds the bytes any more.
  EXPECT_EQ(small.use_count(), 1);
  EXPECT_EQ(large.use_count(), 1);
}

TEST_F(Http2Test, SendFileSendsTheRequestedRange) {
  test::TempDir dir;
  std::string content = patternBytes(300 * 1024);
  test::WriteFile(dir.path() + "/f.bin", content);
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The handler owns the descriptor: it must stay open until the awaited SendFile has finished,
    // and is closed right after, whether or not that succeeded.
    int fd = ::open((dir.path() + "/f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    w.GetHeader().Set("Content-Length", std::to_string(content.size() - 1000));
    auto ec = co_await w.SendFile(fd, 1000, content.size() - 1000);
    ::close(fd);
    // The announced length is 306200 bytes. If sending fails part way, Abort ends the stream as
    // failed instead of letting a shorter body pass as finished.
    if (ec) w.Abort();
  });
  Reply reply = fetch(port(), {});
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.body.size(), content.size() - 1000);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two 300 KB binary strings.
  EXPECT_TRUE(reply.body == content.substr(1000));
}

TEST_F(Http2Test, BodilessResponsesCarryNoBody) {
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/204") w.WriteHeader(204);
    if (r.url.path == "/304") w.WriteHeader(304);
    // Written whatever the status or method, so leaving the 14 bytes out is up to the server. For
    // HEAD they still count toward content-length.
    w.Write("some body text");
    co_return;
  });
  struct Case {
    const char* why;
    Call call;
    long status;
    const char* length_line;  // expected content-length line, or nullptr for none
  };
  const Case cases[] = {
      {"HEAD tells the length GET would have",
       {.path = "/", .method = "HEAD"},
       200,
       "content-length: 14"},
      {"204 has neither body nor length", {.path = "/204"}, 204, nullptr},
      {"304 has no body", {.path = "/304"}, 304, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Reply reply = fetch(port(), c.call);
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
    if (c.length_line) {
      EXPECT_TRUE(reply.HasLine(c.length_line));
    } else {
      EXPECT_FALSE(reply.HasLine("content-length"));
    }
  }
}

// Date, Content-Type and Content-Length are added to a reply that lacks them, once, and a
// handler's own are sent as they are, never with a second one beside them.
TEST_F(Http2Test, DateTypeAndLengthAreAddedOnlyWhenTheReplyLacksThem) {
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto& h = w.GetHeader();
    const std::string& p = r.url.path;
    if (p == "/own-date") h.Set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    if (p == "/own-type") h.Set("Content-Type", "application/x-own");
    if (p == "/own-length") h.Set("content-length", "5");
    if (p == "/lower-case") {
      h.Add("date", "Mon, 07 Nov 1994 08:49:37 GMT");
      h.Add("CONTENT-TYPE", "text/x-shout");
    }
    w.Write("hello");
    co_return;
  });
  struct Case {
    const char* path;
    const char* date;  // the date line's start
    const char* type;  // the whole content-type line
  };
  const Case cases[] = {
      {"/", "date: ", "content-type: text/plain; charset=utf-8"},
      {"/own-date", "date: Sun, 06 Nov 1994 08:49:37 GMT", "content-type: text/plain"},
      {"/own-type", "date: ", "content-type: application/x-own"},
      {"/own-length", "date: ", "content-type: text/plain"},
      {"/lower-case", "date: Mon, 07 Nov 1994 08:49:37 GMT", "content-type: text/x-shout"},
  };
  const auto count = [](const Reply& reply, std::string_view start) {
    return std::count_if(reply.header_lines.begin(), reply.header_lines.end(),
                         [&](const std::string& l) { return l.starts_with(start); });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply reply = fetch(port(), {.path = c.path});
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "hello");
    EXPECT_EQ(count(reply, "date: "), 1);
    EXPECT_TRUE(reply.HasLine(c.date));
    EXPECT_EQ(count(reply, "content-type: "), 1);
    EXPECT_TRUE(reply.HasLine(c.type));
    EXPECT_EQ(count(reply, "content-length: "), 1);
    EXPECT_TRUE(reply.HasLine("content-length: 5"));
  }
}

TEST_F(Http2Test, TrailersAndInterimResponsesReachTheClient) {
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    Header hints;
    hints.Add("Link", "</style.css>; rel=preload");
    boost::system::error_code ec = co_await w.WriteInterim(103, hints);
    if (ec) co_return;
    w.Write("body before trailers");
    // Sends the final headers and the body now. X-Checksum is set only afterwards, so it can reach
    // the client only as a trailer behind the body.
    ec = co_await w.Flush();
    if (ec) co_return;
    w.GetTrailer().Set("X-Checksum", "abc123");
  });
  Reply reply = fetch(port(), {});
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  // curl reports the last status received, so the 103 before it does not show here.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "body before trailers");
  EXPECT_TRUE(reply.HasLine("HTTP/2 103"));
  EXPECT_TRUE(reply.HasLine("link: </style.css>; rel=preload"));
  EXPECT_TRUE(reply.HasLine("x-checksum: abc123"));
}

TEST_F(Http2Test, RequestTrailersAreReadWithTheBody) {
  // curl sends no request trailers; the raw client does.
  std::mutex mu;
  std::string trailer_value;
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto all = co_await ReadAll(*r.body, 1 << 20);
    // Taken after the co_await: a coroutine may resume on another thread, and a std::mutex must be
    // unlocked by the thread that locked it. r.trailer is also read only now, since trailers
    // arrive behind the last body byte.
    std::lock_guard lock(mu);
    trailer_value = r.trailer.Get("X-Sum");
    w.Write(all ? *all : "error");
  });
  test::RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  int32_t id = client.Request("POST", "/t", {}, /*end_stream=*/false);
  // The stream stays open here because the trailers that follow are what end it.
  client.SendData(id, "payload", /*end_stream=*/false);
  client.SendTrailers(id, {{"x-sum", "42"}});
  ASSERT_TRUE(client.WaitStreamClosed(id));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(client.stream(id).body, "payload");
  std::lock_guard lock(mu);
  EXPECT_EQ(trailer_value, "42");
}

// Streams (their requests and replies) are kept per thread and reused: the second request of a
// connection gets the first one's objects, and nothing of the first is left in them.
TEST_F(Http2Test, PooledStreamsCarryNothingFromTheirLastRequest) {
  struct Key {
    const char* value;
  };
  // Copies of what a handler saw, because the request itself is reused afterwards. The request
  // pointer is kept only to compare addresses. content_length and read_ok start at values the
  // checks reject, so a field never filled in shows.
  struct Seen {
    const Request* request = nullptr;
    std::string method, path, query, cookie, x_a, body, trailer, value;
    bool has_value = false;
    int64_t content_length = -2;
    bool read_ok = false;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto all = co_await ReadAll(*r.body, 1 << 20);
    Seen s;
    s.request = &r;
    s.method = r.method;
    s.path = r.url.path;
    s.query = r.url.raw_query;
    s.cookie = r.header.Get("Cookie");
    s.x_a = r.header.Get("X-A");
    s.read_ok = all.has_value();
    s.body = all ? *all : "";
    s.trailer = r.trailer.Get("X-T");
    s.content_length = r.content_length;
    if (const std::any* v = r.Value(Key{"k"})) {
      s.has_value = true;
      s.value = std::any_cast<std::string>(*v);
    }
    // Only the first request leaves traces: a stored value, a header, a trailer, a status of 201
    // and a longer body. The checks on the second request and its reply look for each of them.
    if (r.url.path == "/first") {
      r.SetValue(Key{"k"}, std::string("from the first"));
      w.GetHeader().Set("X-First", "1");
      w.GetTrailer().Set("X-Done", "1");
      w.WriteHeader(201);
      w.Write("first reply");
    } else {
      w.Write("second");
    }
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  });
  test::RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  int32_t first = client.Request("POST", "/first?q=1", {{"x-a", "1"}, {"cookie", "c=1"}}, false);
  client.SendData(first, "first body", false);
  client.SendTrailers(first, {{"x-t", "1"}});
  ASSERT_TRUE(client.WaitStreamClosed(first));
  EXPECT_EQ(client.stream(first).status, 201);
  // The client can see the reply end while the server is still finishing with the stream. Without
  // this exchange, the second request could arrive before the first one's objects are free and get
  // others, failing the address check below.
  ASSERT_TRUE(client.Sync());
  int32_t second = client.Request("GET", "/second", {}, true);
  ASSERT_TRUE(client.WaitStreamClosed(second));

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].x_a, "1");
  EXPECT_EQ(seen[0].body, "first body");
  EXPECT_EQ(seen[0].trailer, "1");
  // Guards the test itself: with different objects, the checks that follow would pass without
  // showing anything about reuse.
  EXPECT_EQ(seen[1].request, seen[0].request) << "the first stream was not reused";
  const Seen& s = seen[1];
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/second");
  EXPECT_EQ(s.query, "");
  EXPECT_EQ(s.cookie, "");
  EXPECT_EQ(s.x_a, "");
  EXPECT_TRUE(s.read_ok);
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.trailer, "");
  EXPECT_EQ(s.content_length, 0);
  EXPECT_FALSE(s.has_value) << s.value;
  const test::RawH2Client::Stream& reply = client.stream(second);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "second");
  for (const auto& [name, value] : reply.headers) {
    EXPECT_NE(name, "x-first");
    EXPECT_NE(name, "x-done");
    if (name == "content-length") {
      // "second" has 6 bytes; a length left from "first reply" would be 11.
      EXPECT_EQ(value, "6");
    }
  }
}

// A response that cannot be completed as announced must fail at the client, never arrive as
// a shorter (or longer) body that looks whole.
TEST_F(Http2Test, IncompleteResponsesNeverLookComplete) {
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    const std::string& path = r.url.path;
    if (path == "/short") {
      w.GetHeader().Set("Content-Length", "100");
      w.Write(std::string(50, 's'));
    } else if (path == "/long") {
      w.GetHeader().Set("Content-Length", "10");
      w.Write(std::string(50, 'l'));
      boost::system::error_code ec = co_await w.Flush();
      (void)ec;
    } else if (path == "/abort") {
      // No length is announced, so the client cannot notice missing bytes by counting. Flush puts
      // the 200 and the data out first, which leaves a failed stream as the only way to report the
      // abort.
      w.Write(std::string(1000, 'a'));
      boost::system::error_code ec = co_await w.Flush();
      if (!ec) w.Abort();
    }
    co_return;
  });
  for (const char* path : {"/short", "/long", "/abort"}) {
    SCOPED_TRACE(path);
    Reply reply = fetch(port(), {.path = path});
    EXPECT_NE(reply.code, CURLE_OK) << "body of " << reply.body.size() << " bytes looked complete";
  }
  // Matches no branch, so the handler writes nothing: an empty reply is complete, and the server
  // still works after the three failures.
  Reply ok = fetch(port(), {.path = "/other"});
  EXPECT_EQ(ok.code, CURLE_OK);
}

TEST_F(Http2Test, InterimRepliesAreOnlyInformational) {
  std::atomic<int> bad{0};
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // RFC 9113 8.6: no 101 in HTTP/2; a final status is no interim reply either.
    for (int status : {101, 200, 99}) {
      // 101 lies inside the 1xx range, 200 above it and 99 below. A refused call must also leave
      // the reply usable, as "done" still has to arrive with the final headers.
      boost::system::error_code ec = co_await w.WriteInterim(status, Header{});
      if (!ec) ++bad;
    }
    w.Write("done");
    boost::system::error_code ec = co_await w.Flush();
    // Once the final headers are out, no interim reply may follow.
    ec = co_await w.WriteInterim(103, Header{});
    if (!ec) ++bad;
  });
  Reply reply = fetch(port(), {});
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, "done");
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Http2Test, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  serve([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The read triggers the 100. If the server sent it only after the handler returned, both sides
    // would wait: the handler for the body, the client for permission to send it.
    auto all = co_await ReadAll(*r.body, 1 << 20);
    w.Write(all ? "got " + *all : "error");
  });
  test::RawH2Client client;
  ASSERT_TRUE(client.Connect(port()));
  int32_t id = client.Request("POST", "/", {{"expect", "100-continue"}}, /*end_stream=*/false);
  // The client holds its body back until the 100 arrives.
  ASSERT_TRUE(client.Pump([&] { return !client.stream(id).statuses.empty(); }));
  EXPECT_EQ(client.stream(id).statuses.front(), 100);
  client.SendData(id, "body", /*end_stream=*/true);
  ASSERT_TRUE(client.WaitStreamClosed(id));
  EXPECT_EQ(client.stream(id).status, 200);
  EXPECT_EQ(client.stream(id).body, "got body");
}

// The lines the server's error hook received (a plain function, so they are kept here).
std::mutex hook_mutex;
// Guarded by hook_mutex, as the server calls the hook from its own threads. The lines outlive a
// single test, so a test has to clear them before it counts any.
std::vector<std::string> hook_lines;
void recordLine(std::string_view line) {
  std::lock_guard lock(hook_mutex);
  // Stores a copy of the text, since the view is only known to be valid during the call.
  hook_lines.emplace_back(line);
}

TEST_F(Http2Test, FailingHandlerGetsA500AndTheConnectionLives) {
  {
    std::lock_guard lock(hook_mutex);
    hook_lines.clear();
  }
  ServerOptions options{.on_error = recordLine};
  serve(
      [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        if (r.url.path == "/throw") {
          // Not flushed, so no header has gone out and the server can still replace the reply with
          // a 500. After a Flush the client would already have its 200.
          w.Write("partial, never sent");
          throw std::runtime_error("handler bug");
        }
        w.Write("fine");
        co_return;
      },
      options);
  long connects = 0;
  // Sent together so that the failing stream and the good one can share a connection. Replies are
  // indexed by request, whichever finishes first.
  std::vector<Reply> replies =
      fetchMultiplexed(port(), {{.path = "/throw"}, {.path = "/ok"}}, &connects);
  EXPECT_EQ(replies[0].status, 500);
  EXPECT_THAT(replies[0].body, HasSubstr("Internal Server Error"));
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[1].body, "fine");
  std::lock_guard lock(hook_mutex);
  // The same line as HTTP/1 gives for a throwing handler.
  EXPECT_THAT(hook_lines, testing::ElementsAre("HTTP handler failed: handler bug"));
}

}  // namespace
}  // namespace tarvex::platform::http
