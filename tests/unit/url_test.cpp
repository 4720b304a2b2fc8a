// Route patterns: what ParseUrl makes of a pattern and what MatchUrlParam takes from a path.
#include "server/url.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace tarvex::server {
namespace {

// A segment that starts with a colon becomes a named group and the whole is anchored at both ends,
// so /a/:x/b/:y gives the names x and y in path order.
TEST(ParseUrl, TurnsParameterSegmentsIntoNamedGroups) {
  const struct {
    const char* pattern;
    std::vector<std::string> params;
    const char* expr;  // nullptr: no expression
  } cases[] = {
      {"/config/:id", {"id"}, "^/config/(?P<id>.*)$"},
      {"/a/:x/b/:y", {"x", "y"}, "^/a/(?P<x>.*)/b/(?P<y>.*)$"},
      {"/about", {}, nullptr},
      {"/", {}, nullptr},
      {"", {}, nullptr},
      {"/config/:id?q=1#f", {"id"}, "^/config/(?P<id>.*)$"},  // query and fragment dropped
      {"/caf%C3%A9/:n", {"n"}, "^/caf\xC3\xA9/(?P<n>.*)$"},   // escapes decoded
      {"/v.1/:n", {"n"}, "^/v.1/(?P<n>.*)$"},                 // literals stay unescaped
      // Expressions that do not compile keep their names and have no expression.
      {"/x/:a-b", {"a-b"}, nullptr},
      {"/x(/:a", {"a"}, nullptr},
      {"/x/:", {""}, nullptr},
      {"/:a/:a", {"a", "a"}, "^/(?P<a>.*)/(?P<a>.*)$"},  // RE2 takes repeated names
  };
  for (const auto& c : cases) {
    const UrlParamMatcher m = ParseUrl(c.pattern);
    // Checked for each row, since the names are kept even when the expression fails to compile.
    EXPECT_EQ(m.Params, c.params) << c.pattern;
    if (c.expr == nullptr) {
      EXPECT_EQ(m.Reg, nullptr) << c.pattern;
    } else {
      // Fatal, because the next line dereferences the pointer.
      ASSERT_NE(m.Reg, nullptr) << c.pattern;
      EXPECT_EQ(m.Reg->pattern(), c.expr) << c.pattern;
    }
  }
}

TEST(MatchUrlParam, TakesParametersFromThePathParsedOnceMore) {
  // The rows below store pointers to these matchers, so the matchers must outlive the table.
  const UrlParamMatcher config = ParseUrl("/config/:id");
  const UrlParamMatcher two = ParseUrl("/a/:x/b/:y");
  // Its expression is ^/(?P<all>.*)$, which by itself would accept "/" with an empty value. The
  // "/" row therefore shows that MatchUrlParam refuses that path whatever the expression says.
  const UrlParamMatcher any = ParseUrl("/:all");
  // In the greedy row, x first takes all it can and then gives back up to the last /b/ in
  // /a/1/b/2/b/3, which leaves 1/b/2 for x and 3 for y. Rows with matched false leave params
  // empty, and it is not compared.
  const struct {
    const char* why;
    const UrlParamMatcher* m;
    std::string path;
    bool matched;
    UrlParams params;
  } cases[] = {
      {"a plain value", &config, "/config/web", true, {{"id", "web"}}},
      {"an empty value", &config, "/config/", true, {{"id", ""}}},
      {"slashes inside a value", &config, "/config/a/b", true, {{"id", "a/b"}}},
      {"the slash after the literal is needed", &config, "/config", false, {}},
      {"a decoded ? ends the path", &config, "/config/a?b", true, {{"id", "a"}}},
      {"a decoded # ends the path", &config, "/config/a#b", true, {{"id", "a"}}},
      {"escapes are decoded once more", &config, "/config/a%2Fb", true, {{"id", "a/b"}}},
      {"non-ASCII bytes and spaces pass",
       &config,
       "/config/\xE7\xBD\x91 x",
       true,
       {{"id", "\xE7\xBD\x91 x"}}},
      {"a broken escape does not parse", &config, "/config/%zz", false, {}},
      {"control characters do not parse", &config, "/config/a\nb", false, {}},
      {"the literal is compared exactly", &config, "/Config/web", false, {}},
      {"anchored at the start", &config, "/x/config/web", false, {}},
      {"\"/\" never matches", &any, "/", false, {}},
      {"the empty path never matches", &any, "", false, {}},
      {"greedy groups, leftmost first", &two, "/a/1/b/2/b/3", true, {{"x", "1/b/2"}, {"y", "3"}}},
  };
  for (const auto& c : cases) {
    // The flag and the optional must agree: parameters are present exactly when the path matched,
    // even if a value is empty.
    auto [params, matched] = MatchUrlParam(c.path, c.m);
    EXPECT_EQ(matched, c.matched) << c.why;
    if (c.matched) {
      ASSERT_TRUE(params.has_value()) << c.why;
      EXPECT_EQ(*params, c.params) << c.why;
    } else {
      EXPECT_FALSE(params.has_value()) << c.why;
    }
  }
}

// Both matchers have a null Reg for different reasons: the first pattern has no parameters, the
// second has a name that RE2 does not accept as a group.
TEST(MatchUrlParam, AMatcherWithoutExpressionNeverMatches) {
  const UrlParamMatcher plain = ParseUrl("/about");
  const UrlParamMatcher broken = ParseUrl("/x/:a-b");
  // The path equals the pattern text and still does not match, so routes without parameters cannot
  // be recognised through this function.
  EXPECT_FALSE(MatchUrlParam("/about", &plain).second);
  EXPECT_FALSE(MatchUrlParam("/x/1", &broken).second);
  // A null matcher counts as no match and is not dereferenced.
  EXPECT_FALSE(MatchUrlParam("/x/1", nullptr).second);
}

}  // namespace
}  // namespace tarvex::server
