// The server path multiplexer: prefix order, dispatch, the 404 reply, directives around the
// handler, and building from a configuration record (with fake content handlers).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log_capture.h"
#include "server/memory_writer.h"
#include "server/server.h"

namespace tarvex::server {
namespace {

namespace http = platform::http;

// Every log event of every category. One capture for the whole suite, made before any fixture:
// a multiplexer takes its logger when it is built.
test::LogCapture& capture() {
  // Made on the first call and never deleted, so it outlives every fixture and multiplexer, even
  // during static destruction at exit.
  static auto* capture =
      new test::LogCapture(std::map<std::string, std::string>{{"default", "trace"}});
  return *capture;
}
bool logged(const test::LoggedLine& want) { return capture().Has(want); }

// A content handler that records what it saw when it ran.
struct FakeHandler final : http::Handler {
  explicit FakeHandler(std::string n) : name(std::move(n)) {}
  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    seen_path = r.url.path;
    // Copied on entry, before Write, so a test can tell headers that were already in place from
    // those that come with the reply.
    headers_at_call = w.GetHeader().Fields();
    w.Write(name);
    co_return;
  }
  std::string name, seen_path;
  std::vector<http::Header::Field> headers_at_call;
};

// Blocks until the coroutine has ended: run() returns when the context has no work left, so the
// three references need to live only as long as this call. detached drops an exception thrown by
// the handler, which would then show only as a missing or short body.
void serve(http::Handler& h, http::ResponseWriter& w, http::Request& r) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, h.ServeHTTP(w, r), boost::asio::detached);
  io.run();
}

// Pass `out` to look at the status and headers after the call; without it the reply goes to a
// local writer and only the body comes back.
std::string answer(ServerMux& mux, const std::string& path, MemoryResponseWriter* out = nullptr) {
  MemoryResponseWriter local;
  MemoryResponseWriter& w = out ? *out : local;
  http::Request r;
  r.method = "GET";
  r.url.path = path;
  serve(mux, w, r);
  return w.body();
}

// SetUpTestSuite runs before the first fixture object is constructed, so the capture exists by the
// time mux_ takes its logger. SetUp runs after the constructor, so lines logged while mux_ was
// being built are gone when the test body starts.
class ServerMuxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { capture(); }
  void SetUp() override { capture().Clear(); }
  ServerMux mux_;
};

TEST_F(ServerMuxTest, HoldsPrefixesLongestFirstThenGreaterBytesFirst) {
  const struct {
    const char* why;
    std::vector<std::string> registered;
    std::vector<std::string> order;
  } cases[] = {
      {"length first, then byte order", {"/a", "/ab", "/b"}, {"/ab", "/b", "/a"}},
      {"registration order does not matter", {"/b", "/a", "/ab"}, {"/ab", "/b", "/a"}},
      {"the same prefix is held once", {"/x", "/x"}, {"/x"}},
      {"bytes compare unsigned", {"/\xc3", "/z"}, {"/\xc3", "/z"}},
      {"the empty prefix goes last", {"", "/", "/s/"}, {"/s/", "/", ""}},
  };
  // "/ab" has three bytes and goes before both two-byte prefixes; "/b" precedes "/a" because 0x62
  // is greater than 0x61. In the unsigned case 0xc3 is 195 and beats 'z' at 122, whereas as a
  // signed char it would be -61 and go last.
  for (const auto& c : cases) {
    ServerMux mux;
    for (const auto& p : c.registered) mux.Handle(p, std::make_shared<FakeHandler>(p));
    EXPECT_EQ(mux.paths(), c.order) << c.why;
  }
}

TEST_F(ServerMuxTest, DispatchesToTheLongestMatchingPrefixWithThePathUnchanged) {
  auto root = std::make_shared<FakeHandler>("root");
  auto stat = std::make_shared<FakeHandler>("static");
  mux_.Handle("/static/", stat);
  mux_.Handle("/", root);
  const struct {
    std::string path, handler;
  } cases[] = {
      {"/static/app.js", "static"},
      {"/index.html", "root"},
      {"/static", "root"},         // "/static/" needs its slash
      {"/STATIC/app.js", "root"},  // bytes compared exactly, case included
  };
  // "/static" has seven bytes and the prefix "/static/" eight, so it can only fall through to "/".
  for (const auto& c : cases) EXPECT_EQ(answer(mux_, c.path), c.handler) << c.path;
  answer(mux_, "/static/app.js");
  EXPECT_EQ(stat->seen_path, "/static/app.js") << "the prefix stays in the path";
  // The log names the prefix that matched, not the path that was asked for.
  EXPECT_TRUE(logged({"ServerMux", 3, "match path: /static/"}));
}

TEST_F(ServerMuxTest, PrefixIsBlindToSegmentsAndTheEmptyPrefixMatchesAll) {
  mux_.Handle("/static", std::make_shared<FakeHandler>("static"));
  mux_.Handle("", std::make_shared<FakeHandler>("any"));
  // The first seven bytes equal "/static", which is enough: the match does not look for a slash
  // after the prefix.
  EXPECT_EQ(answer(mux_, "/staticfiles/a"), "static");
  EXPECT_EQ(answer(mux_, "/other"), "any");
  // Even an empty path starts with the empty prefix, so it gets a handler and not the 404.
  EXPECT_EQ(answer(mux_, ""), "any");
}

TEST_F(ServerMuxTest, TheLaterHandlerOfOnePrefixWins) {
  mux_.Handle("/a", std::make_shared<FakeHandler>("first"));
  mux_.Handle("/a", std::make_shared<FakeHandler>("second"));
  // One prefix has one entry, so a second Handle replaces the handler and does not queue behind
  // the first.
  EXPECT_EQ(answer(mux_, "/a"), "second");
}

TEST_F(ServerMuxTest, NoMatchIs404WithoutDirectiveHeaders) {
  // Registered so that its absence from the reply proves something: directives take effect only
  // once a prefix has matched.
  mux_.AddDirective("Set-Header X-Tag on");
  mux_.Handle("/app/", std::make_shared<FakeHandler>("app"));
  MemoryResponseWriter w;
  EXPECT_EQ(answer(mux_, "/elsewhere", &w), "404 page not found\n");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.GetHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.GetHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.GetHeader().Has("X-Tag"));
  EXPECT_TRUE(logged({"ServerMux", 3, "not match path: /elsewhere"}));
}

// The value is everything after the header name, so spaces and commas inside it survive. Two
// Add-Header lines of one name give two fields and are not joined into one. The comparison covers
// the whole list, so the order of registration counts too.
TEST_F(ServerMuxTest, DirectivesAreInPlaceBeforeTheHandlerRuns) {
  mux_.AddDirective("Set-Header Cache-Control no-cache, no-store");
  mux_.AddDirective("Add-Header X-Tag a b");
  mux_.AddDirective("Add-Header X-Tag c");
  auto h = std::make_shared<FakeHandler>("h");
  mux_.Handle("/", h);
  MemoryResponseWriter w;
  answer(mux_, "/x", &w);
  const std::vector<http::Header::Field> want = {
      {"Cache-Control", "no-cache, no-store"}, {"X-Tag", "a b"}, {"X-Tag", "c"}};
  EXPECT_EQ(h->headers_at_call, want);
  // This line comes from the directive itself, under its own category, and joins name and value
  // with a colon.
  EXPECT_TRUE(logged({"Directive", 4, "Set-Header Cache-Control:no-cache, no-store"}));
}

TEST_F(ServerMuxTest, AddDirectiveSkipsWhatItCannotUse) {
  const struct {
    std::string directive;
    std::string log;  // level 1, category ServerMux
  } cases[] = {
      {"set-header X-A b", "directive not found: set-header"},  // names are case-sensitive
      {"Unknown X-A b", "directive not found: Unknown"},
      {"", "directive not found: "},
      {"Set-Header", "directive without header name: Set-Header"},
      {"Add-Header", "directive without header name: Add-Header"},
      {"Set-Header  x", "directive without header name: Set-Header  x"},  // empty name
      {"Set-Header X-A a\r\nInjected: 1", "directive with a line break or NUL: Set-Header"},
  };
  // The capture is emptied for each case, or a line logged by an earlier case could satisfy a
  // later one. With two spaces after Set-Header, the name is the empty text between them and "x"
  // is not taken for it.
  for (const auto& c : cases) {
    ServerMux mux;
    capture().Clear();
    mux.AddDirective(c.directive);
    // A new multiplexer already holds one entry here, so a length of 1 means nothing was added and
    // the accepted directive below makes it 2.
    EXPECT_EQ(mux.directiveHandlers().Len(), 1u) << c.directive;
    EXPECT_TRUE(logged({"ServerMux", 1, c.log})) << c.directive;
  }
  ServerMux mux;
  capture().Clear();
  mux.AddDirective("Set-Header X-A b");
  EXPECT_EQ(mux.directiveHandlers().Len(), 2u);
  EXPECT_TRUE(logged({"ServerMux", 4, "add directive: Set-Header"}));
}

TEST_F(ServerMuxTest, NewServeMuxBuildsDirectivesAndLocationsFromTheRecord) {
  auto config = std::make_shared<model::HttpServerConfig>();
  config->Directives = {"Set-Header X-Server web", "Nope a"};
  model::HttpPath files{"/", "/srv/www", "index.html", std::nullopt, ""};
  model::HttpPath proxy{"/api/", "", "", std::vector<std::string>{"http://127.0.0.1:1"}, ""};
  model::HttpPath both{"/both/", "/srv/b", "", std::vector<std::string>{"http://x"}, ""};
  model::HttpPath neither{"/none/", "", "", std::vector<std::string>{}, ""};
  // The four locations cover a root only, an upstream only, both, and neither; the last has an
  // upstream list that is present but empty, which counts as none.
  config->Paths = {{files, proxy, both, neither}};
  std::vector<std::string> built;
  auto mux = NewServeMux(config, [&built](const model::HttpPath& p) -> http::HandlerPtr {
    built.push_back(p.Path + (p.Root.empty() ? " proxy" : " static"));
    return std::make_shared<FakeHandler>(p.Path);
  });
  // Handlers are built in the order of the record, and the callback is not asked for "/none/" at
  // all. The multiplexer then holds the prefixes by length: six bytes, five, one.
  EXPECT_EQ(built, (std::vector<std::string>{"/ static", "/api/ proxy", "/both/ static"}));
  EXPECT_EQ(mux->paths(), (std::vector<std::string>{"/both/", "/api/", "/"}));
  // The entry it starts with plus X-Server; "Nope a" is skipped without stopping the build.
  EXPECT_EQ(mux->directiveHandlers().Len(), 2u);
  EXPECT_TRUE(logged({"ServerMux", 4, "NewServeMux"}));
  EXPECT_TRUE(logged({"ServerMux", 1, "Not supportted server path type :/none/"}));
  EXPECT_TRUE(logged({"ServerMux", 1, "directive not found: Nope"}));
  MemoryResponseWriter w;
  EXPECT_EQ(answer(*mux, "/none/x", &w), "/") << "a skipped location falls to a shorter prefix";
  EXPECT_EQ(w.GetHeader().Get("X-Server"), "web");
}

TEST_F(ServerMuxTest, AServerWithoutLocationsAnswers404ToEverything) {
  auto mux = NewServeMux(std::make_shared<model::HttpServerConfig>(),
                         [](const model::HttpPath&) { return http::HandlerPtr(); });
  // No location is configured, so the factory's null result plays no part: even "/" finds no
  // prefix.
  EXPECT_EQ(answer(*mux, "/"), "404 page not found\n");
  EXPECT_TRUE(logged({"ServerMux", 3, "not match path: /"}));
}

TEST_F(ServerMuxTest, ALocationWhoseHandlerCannotBeBuiltIsSkipped) {
  auto config = std::make_shared<model::HttpServerConfig>();
  config->Paths = {{model::HttpPath{"/p/", "", "", std::vector<std::string>{"bad"}, ""}}};
  // A null handler from the factory drops the location, so no prefix is left pointing at nothing.
  auto mux = NewServeMux(config, [](const model::HttpPath&) { return http::HandlerPtr(); });
  EXPECT_TRUE(mux->paths().empty());
}

}  // namespace
}  // namespace tarvex::server
