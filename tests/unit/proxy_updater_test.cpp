// Request updaters of the proxy handler, the directive-string reader and the directives text
// splitting, each against the outgoing request they change.
#include "handler/proxy_updater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex::handler {
namespace {

using platform::proxy::OutgoingRequest;

// Runs each updater on a request built in memory and compares the fields it should change as well
// as those it should leave alone. A directives text is first split into single directives, and
// GetUpdaterFn turns one directive into a function that edits the outgoing request in place. The
// request made here has no scheme or URL host, so a test can tell whether an updater set them; its
// separate host field stands for the name the client asked for.
OutgoingRequest outgoing(std::string path, std::string query = "") {
  OutgoingRequest out;
  out.method = "GET";
  out.url.path = std::move(path);
  out.url.raw_query = std::move(query);
  out.host = "front.example";
  return out;
}

TEST(ProxyRequestUpdateMap, HoldsExactlyTheFourUpdaters) {
  std::vector<std::string> names;
  for (const auto& [name, factory] : ProxyRequestUpdateMap()) names.push_back(name);
  // The comparison follows the map's iteration order, so a new updater must be added to this list
  // at the place where the map yields it.
  EXPECT_EQ(names,
            (std::vector<std::string>{"HeaderOrigin", "HostSchemas", "Path", "RemoveCookie"}));
}

struct DirectiveCase {
  const char* why;
  std::string directive;
  bool found;
};

TEST(GetUpdaterFn, FindsOnlyKnownNamesWithEnoughArguments) {
  // Only the number of arguments decides here, not whether they make sense. Splitting happens at
  // every single space, so "RemoveCookie " has one empty argument, which is enough, and " Path /a
  // /b" starts with an empty name, which is unknown.
  const DirectiveCase cases[] = {
      {"HostSchemas with its URL", "HostSchemas http://10.0.0.2:8080", true},
      {"HostSchemas without argument", "HostSchemas", false},
      {"HeaderOrigin alone", "HeaderOrigin", true},
      {"HeaderOrigin ignores arguments", "HeaderOrigin a b", true},
      {"Path with both arguments", "Path /api/ /", true},
      {"Path with one argument", "Path /api", false},
      {"RemoveCookie with a name", "RemoveCookie theme", true},
      {"RemoveCookie without name", "RemoveCookie", false},
      {"unknown name", "Rewrite /a /b", false},
      {"unknown single word", "Nothing", false},
      {"empty directive", "", false},
      {"names are case sensitive", "path /a /b", false},
      {"a leading space makes an empty name", " Path /a /b", false},
      {"a trailing space is an empty argument", "RemoveCookie ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(GetUpdaterFn(c.directive)), c.found) << c.why;
  }
}

TEST(HostSchemas, SetsSchemeAndHostOnlyFromTheUpstreamUrl) {
  auto out = outgoing("/app/x", "q=1");
  out.header.Set("Cookie", "a=1");
  GetUpdaterFn("HostSchemas http://10.0.0.2:8080/base")(out);
  EXPECT_EQ(out.url.scheme, "http");
  EXPECT_EQ(out.url.host, "10.0.0.2:8080");
  EXPECT_EQ(out.url.path, "/app/x");  // the upstream's own path is not used
  EXPECT_EQ(out.url.raw_query, "q=1");
  // The host field is separate from url.host: the destination changes while the front name stays.
  EXPECT_EQ(out.host, "front.example");
}

TEST(HostSchemas, KeepsBracketedAddressesAndDefaultPorts) {
  // The host is copied as written: its letter case stays and no default port is added.
  const std::pair<std::string, std::string> cases[] = {
      {"https://[::1]:8443", "[::1]:8443"},
      {"https://upstream.example", "upstream.example"},
      {"HTTP://Upstream:81/", "Upstream:81"},
  };
  for (const auto& [url, host] : cases) {
    auto out = outgoing("/");
    GetUpdaterFn("HostSchemas " + url)(out);
    EXPECT_EQ(out.url.host, host) << url;
  }
}

TEST(HostSchemas, ArgumentThatIsNotAUrlWithHostLeavesTheUrlUnchanged) {
  for (std::string arg : {"10.0.0.2:8080", "not a url", "", "mailto:x@y", "http:///path"}) {
    auto out = outgoing("/a");
    auto fn = GetUpdaterFn("HostSchemas " + arg);
    ASSERT_TRUE(fn) << arg;
    fn(out);
    EXPECT_EQ(out.url.scheme, "") << arg;
    EXPECT_EQ(out.url.host, "") << arg;
    EXPECT_EQ(out.url.path, "/a") << arg;
  }
}

TEST(HeaderOrigin, UsesTheUrlAsItIsAtThatMoment) {
  auto before = outgoing("/");
  GetUpdaterFn("HeaderOrigin")(before);
  GetUpdaterFn("HostSchemas http://10.0.0.2:8080")(before);
  // An empty scheme and an empty host around "://" leave just "://". HostSchemas running later
  // does not correct it, so HeaderOrigin has to come after it in the directives.
  EXPECT_EQ(before.header.Values("Origin"), std::vector<std::string>{"://"});

  auto after = outgoing("/");
  // Two earlier values show that the updater replaces the whole header instead of adding to it.
  after.header.Add("Origin", "http://evil.example");
  after.header.Add("Origin", "http://second.example");
  GetUpdaterFn("HostSchemas http://10.0.0.2:8080")(after);
  GetUpdaterFn("HeaderOrigin ignored args")(after);
  EXPECT_EQ(after.header.Values("Origin"), std::vector<std::string>{"http://10.0.0.2:8080"});
}

struct PathCase {
  const char* why;
  std::string directive;
  std::string in;
  std::string out;
};

TEST(PathUpdater, ReplacesAsManyBytesAsThePrefixHas) {
  // The first argument gives only a byte count and is never compared with the path: "/xyz" cuts 4
  // bytes from "/api/users", and "/" before "/users" gives "//users". In "Path  /a /b" the double
  // space makes the first argument empty, so "/a" is the replacement and "/b" is ignored. A
  // 12-byte prefix on the 3-byte "/lo" cuts only what is there.
  const PathCase cases[] = {
      {"prefix with slash", "Path /api/ /", "/api/users", "/users"},
      {"prefix without slash", "Path /api /new", "/api/users", "/new/users"},
      {"only the length counts", "Path /xyz /", "/api/users", "//users"},
      {"empty first argument removes nothing", "Path  /a /b", "/api", "/a/api"},
      {"path shorter than the prefix is replaced whole", "Path /long/prefix /x", "/lo", "/x"},
      {"path as long as the prefix", "Path /api /v2", "/api", "/v2"},
      {"empty replacement", "Path /api ", "/api/users", "/users"},
  };
  for (const auto& c : cases) {
    auto out = outgoing(c.in, "k=v");
    auto fn = GetUpdaterFn(c.directive);
    ASSERT_TRUE(fn) << c.why;
    fn(out);
    EXPECT_EQ(out.url.path, c.out) << c.why;
    EXPECT_EQ(out.url.raw_query, "k=v") << c.why;
  }
}

TEST(PathUpdater, KeepsTheEscapedFormOfTheRemainder) {
  // "/api/a%2Fb": the decoded path cannot tell the escaped slash from a real one.
  auto out = outgoing("/api/a/b");
  out.url.raw_path = "/api/a%2Fb";
  // The same 4 bytes are cut from both forms and "/v2" is put before each, so "%2F" survives.
  GetUpdaterFn("Path /api /v2")(out);
  EXPECT_EQ(out.url.path, "/v2/a/b");
  EXPECT_EQ(out.url.EscapedPath(), "/v2/a%2Fb");

  // An escape inside the removed bytes: the escaped form cannot follow and is dropped.
  auto escaped = outgoing("/a b/c");
  escaped.url.raw_path = "/a%20b/c";
  // "/a_b" stands in for "/a b", since a space would split the argument; only its length of 4
  // matters. Cutting 4 bytes from "/a%20b/c" would leave "0b/c", which no longer matches the
  // decoded "/c".
  GetUpdaterFn("Path /a_b /x")(escaped);
  EXPECT_EQ(escaped.url.path, "/x/c");
  EXPECT_EQ(escaped.url.EscapedPath(), "/x/c");
}

struct CookieCase {
  const char* why;
  std::vector<std::string> lines;  // Cookie header lines before
  std::vector<std::string> after;  // Cookie header values after
};

TEST(RemoveCookie, RemovesOnlyTheFirstCookieOfThatName) {
  // The header is rewritten only when a cookie was removed: "a=1;b=2" keeps its missing space,
  // while a removal joins the remaining cookies of all lines with "; ". Removing the only cookie
  // leaves no header, not an empty one.
  const CookieCase cases[] = {
      {"middle cookie", {"a=1; theme=x; b=2"}, {"a=1; b=2"}},
      {"the only cookie", {"theme=x"}, {}},
      {"name absent: untouched", {"a=1;b=2"}, {"a=1;b=2"}},
      {"two of that name", {"theme=x; theme=y"}, {"theme=y"}},
      {"several lines become one", {"a=1", "theme=x", "b=2"}, {"a=1; b=2"}},
      {"exact name only", {"Theme=x; themes=y"}, {"Theme=x; themes=y"}},
      {"no Cookie header", {}, {}},
  };
  for (const auto& c : cases) {
    auto out = outgoing("/");
    for (const auto& line : c.lines) out.header.Add("Cookie", line);
    GetUpdaterFn("RemoveCookie theme")(out);
    EXPECT_EQ(out.header.Values("Cookie"), c.after) << c.why;
  }
}

struct SplitCase {
  const char* why;
  std::string text;
  std::vector<std::string> out;
};

TEST(SplitDirectives, SplitsAtSemicolonsAndLineFeeds) {
  // Trimming the ends matters because GetUpdaterFn would read a leading space as an empty name.
  // Inner spaces must stay, since a double space means an empty argument to Path.
  const SplitCase cases[] = {
      {"empty text", "", {}},
      {"one directive", "HostSchemas $target", {"HostSchemas $target"}},
      {"semicolon and space",
       "HostSchemas $target; HeaderOrigin",
       {"HostSchemas $target", "HeaderOrigin"}},
      {"line feeds, CRLF and blanks",
       "HostSchemas $target\r\n\n  Path /a /b  \n",
       {"HostSchemas $target", "Path /a /b"}},
      {"empty pieces skipped", ";; ;\n;", {}},
      {"inner double space kept", "Path  /a /b", {"Path  /a /b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitDirectives(c.text), c.out) << c.why;
}

}  // namespace
}  // namespace tarvex::handler
