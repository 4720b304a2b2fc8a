// The proxy handler without a network: building it from a path, the "s" cookie choice and
// round-robin, and the hooks of each upstream's forwarding proxy.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "handler/proxy.h"

namespace tarvex::handler {
namespace {

namespace http = platform::http;
namespace proxy = platform::proxy;

// Checks how an upstream is picked for a request and what the hooks around forwarding change,
// calling them directly so nothing is sent. The helpers build a path, a handler over several
// upstreams and a request with a given Cookie line; the hook tests skip the handler and call
// makeProxy with an index of their own. The round-robin counter lives in the handler, so tests
// that check it start from a new one.
model::HttpPath proxyPath(std::vector<std::string> upstreams, std::string directives = "") {
  model::HttpPath p{
      .Path = "/app/",
      .Upstreams = std::move(upstreams),
      .Directives = std::move(directives),
  };
  return p;
}

std::shared_ptr<ProxyHandler> handlerOf(size_t n) {
  std::vector<std::string> ups;
  for (size_t i = 0; i < n; ++i) ups.push_back("http://10.0.0." + std::to_string(i + 1) + ":80");
  auto h = NewProxyHandler(proxyPath(ups));
  EXPECT_TRUE(h);
  return *h;
}

http::Request withCookies(const std::string& line) {
  http::Request r;
  // An empty line adds no header at all, which tests a missing Cookie header rather than an empty
  // one.
  if (!line.empty()) r.header.Add("Cookie", line);
  return r;
}

TEST(NewProxyHandler, RefusesAPathWithoutUpstreams) {
  for (auto p : {proxyPath({}), model::HttpPath{}}) {
    auto h = NewProxyHandler(p);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "no upstream defined");
  }
}

TEST(NewProxyHandler, BuildsOneProxyPerUpstreamWithTheCounterAtZero) {
  auto h = handlerOf(3);
  EXPECT_EQ(h->proxy.size(), 3u);
  EXPECT_EQ(h->count.load(), 0);
}

TEST(StickyIndex, ReadsAnOptionalSignAndDigits) {
  // There are three outcomes: a number, 0 for text that is not wholly an integer ("1x" gives 0,
  // not 1), and nullopt when the digits exceed int64. ChooseUpstream treats the last two
  // differently: 0 picks upstream 0, while nullopt falls back to round-robin.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"1", 1},
      {"+2", 2},
      {"-1", -1},
      {"007", 7},
      {"abc", 0},
      {"", 0},
      {"1x", 0},
      {" 1", 0},
      {"+", 0},
      {"1.0", 0},
      {"--1", 0},
      {"99999999999999999999", std::nullopt},
      {"9223372036854775807", INT64_MAX},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(StickyIndex(value), want) << value;
}

TEST(ChooseUpstream, RoundRobinWithoutCookie) {
  auto h = handlerOf(3);
  std::vector<size_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(h->ChooseUpstream(withCookies("")));
  EXPECT_EQ(got, (std::vector<size_t>{0, 1, 2, 0, 1}));
  // The counter holds the next index, already wrapped, not a total: after choices 0, 1, 2, 0, 1 it
  // is 2, not 5.
  EXPECT_EQ(h->count.load(), 2);
}

TEST(ChooseUpstream, OneUpstreamKeepsTheCounterAtZero) {
  auto h = handlerOf(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h->ChooseUpstream(withCookies("")), 0u);
  EXPECT_EQ(h->count.load(), 0);
}

// On a new handler round-robin also answers 0, so the index alone cannot tell a cookie's choice
// from the fallback; counter_moved does.
struct CookieChoice {
  const char* why;
  std::string cookies;
  size_t index;
  bool counter_moved;
};

TEST(ChooseUpstream, FollowsTheStickyCookie) {
  // With three upstreams the valid values are 0 to 2. "s=3" and "s=-1" are therefore ignored and
  // advance the counter, while "s=abc" and "s=" count as a valid 0 and leave it alone.
  const CookieChoice cases[] = {
      {"names upstream 1", "s=1", 1, false},
      {"the first of several counts", "s=2; s=0", 2, false},
      {"among other cookies", "a=b; s=1", 1, false},
      {"after parts that set no cookie", "=x; novalue; bad name=2; s=1", 1, false},
      {"a quoted value", "s=\"2\"", 2, false},
      {"not an integer means upstream 0", "s=abc", 0, false},
      {"empty value means upstream 0", "s=", 0, false},
      {"too large: as no cookie", "s=3", 0, true},
      {"negative: as no cookie", "s=-1", 0, true},
      {"beyond any integer: as no cookie", "s=123456789012345678901234", 0, true},
      {"name is exact", "S=2", 0, true},
  };
  for (const auto& c : cases) {
    auto h = handlerOf(3);
    EXPECT_EQ(h->ChooseUpstream(withCookies(c.cookies)), c.index) << c.why;
    EXPECT_EQ(h->count.load(), c.counter_moved ? 1 : 0) << c.why;
  }
}

TEST(ChooseUpstream, ConcurrentRequestsStayWithinTheList) {
  auto h = handlerOf(3);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  std::array<std::atomic<int>, 3> hits{};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        size_t idx = h->NextIndex();
        if (idx >= 3) {
          ++bad;
        } else {
          ++hits[idx];
        }
        // Other threads may have moved the counter since NextIndex returned, so only its range can
        // be checked. Adding first and wrapping in a second step could show a 3 here.
        int64_t c = h->count.load();
        if (c < 0 || c >= 3) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Every read-and-advance is one step: the 24000 choices are spread exactly evenly.
  for (auto& n : hits) EXPECT_EQ(n.load(), 8000);
}

struct ReplyCase {
  const char* why;
  std::vector<std::string> set_cookies;
  std::vector<std::string> after;
};

TEST(MakeProxy, ResponseHookMarksRepliesThatDoNotSetS) {
  const ReplyCase cases[] = {
      {"no cookie", {}, {"s=2"}},
      {"other cookie", {"a=1; Path=/"}, {"a=1; Path=/", "s=2"}},
      {"own s kept", {"s=9; Path=/"}, {"s=9; Path=/"}},
      {"capital S is another cookie", {"S=1"}, {"S=1", "s=2"}},
      {"s among several", {"a=1", "s=0"}, {"a=1", "s=0"}},
  };
  // The cookie value comes from the index argument, 2, and not from the path's upstream list,
  // which has one entry here.
  auto p = makeProxy("http://10.0.0.3:80", proxyPath({"x"}), 2);
  for (const auto& c : cases) {
    proxy::UpstreamResponse resp;
    resp.status = 200;
    for (const auto& v : c.set_cookies) resp.header.Add("Set-Cookie", v);
    p->response_hook()(resp);
    EXPECT_EQ(resp.header.Values("Set-Cookie"), c.after) << c.why;
    EXPECT_EQ(resp.status, 200);
  }
}

TEST(MakeProxy, RequestHookRunsTheDirectivesInOrderWithTargetReplaced) {
  // The first HeaderOrigin runs while the URL has no scheme or host; the second runs after
  // HostSchemas and replaces its value, leaving one Origin. The unknown directive is skipped
  // without stopping Path, which cuts the 5 bytes of "/app/" from "/app/x" and puts "/" before
  // "x".
  auto path = proxyPath({"http://10.0.0.2:8080/base"},
                        "HeaderOrigin\nHostSchemas $target; HeaderOrigin; Unknown x; Path /app/ /");
  auto p = makeProxy("http://10.0.0.2:8080/base", path, 0);
  proxy::OutgoingRequest out;
  out.url.path = "/app/x";
  out.url.raw_query = "q=1";
  out.host = "front";
  p->request_hook()(out);
  EXPECT_EQ(out.url.String(), "http://10.0.0.2:8080/x?q=1");
  EXPECT_EQ(out.header.Values("Origin"), std::vector<std::string>{"http://10.0.0.2:8080"});
  EXPECT_EQ(out.host, "front");
}

TEST(MakeProxy, ReplacesOnlyTheFirstTarget) {
  // The first "$target" becomes "/up" (Path removes 3 bytes); the second stays text and is
  // put in front.
  auto p = makeProxy("/up", proxyPath({"/up"}, "Path $target $target"), 0);
  proxy::OutgoingRequest out;
  out.url.path = "/abcdefgh";
  p->request_hook()(out);
  // Cutting "/ab" leaves "cdefgh". Had both been replaced, the result would be "/upcdefgh".
  EXPECT_EQ(out.url.path, "$targetcdefgh");
}

TEST(MakeProxy, WithoutHostSchemasTheUrlStaysWithoutSchemeAndHost) {
  // The upstream URL given to makeProxy does not fill in the outgoing URL by itself; a HostSchemas
  // directive has to do it.
  auto p = makeProxy("http://10.0.0.2:8080", proxyPath({"u"}, "Path /a /b"), 0);
  proxy::OutgoingRequest out;
  out.url.path = "/a/x";
  p->request_hook()(out);
  EXPECT_EQ(out.url.scheme, "");
  EXPECT_EQ(out.url.host, "");
}

}  // namespace
}  // namespace tarvex::handler
