// Header directives: what Set-Header and Add-Header do to the response headers, their log
// lines, their identity, and the directive table.
#include "server/directive.h"

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "logging/logger.h"
#include "server/memory_writer.h"

namespace tarvex::server {
namespace {

namespace http = platform::http;

// Runs directive middlewares on an in-memory response and compares the resulting header fields and
// the captured debug line. The run helper starts from a fresh response with one X-Tag field, so
// that replacing and appending can be told apart, and checks that the middleware called its
// continuation. The remaining checks compare the identity of middlewares and fetch the factories
// by name from the directive table.
class DirectiveTest : public ::testing::Test {
 protected:
  test::LogCapture log_{{{"Directive", "debug"}}};

  // Runs one directive middleware on a response that already has X-Tag: old.
  std::vector<http::Header::Field> run(const Middleware& m) {
    MemoryResponseWriter w;
    w.GetHeader().Add("X-Tag", "old");
    http::Request r;
    bool continued = false;
    // The continuation must be called before fn returns, since the flag is read right after.
    m.fn(w, r, [&continued] { continued = true; });
    EXPECT_TRUE(continued) << "a directive always lets the chain go on";
    return w.GetHeader().Fields();
  }
};

TEST_F(DirectiveTest, SetReplacesAndAddAppendsUnderTheCanonicalName) {
  using Fields = std::vector<http::Header::Field>;
  const struct {
    const char* why;
    Directive factory;
    // The first word is the header name and the rest form the value. Joining "a", "" and "b" puts
    // a space on both sides of the empty word, which gives "a  b" with two spaces.
    std::vector<std::string> args;
    // The comparison covers order and duplicates, so an added X-Tag must come after the old one.
    Fields want;
    // The log keeps the name as it was given, x-tag, while the stored field has the canonical
    // X-Tag.
    std::string log;  // the message logged at debug
  } cases[] = {
      {"set drops earlier values",
       Set_Header,
       {"x-tag", "new"},
       {{"X-Tag", "new"}},
       "Set-Header x-tag:new"},
      {"add keeps earlier values",
       Add_Header,
       {"X-TAG", "a", "b"},
       {{"X-Tag", "old"}, {"X-Tag", "a b"}},
       "Add-Header X-TAG:a b"},
      {"words after the name join with single spaces",
       Set_Header,
       {"Cache-Control", "no-cache,", "no-store"},
       {{"X-Tag", "old"}, {"Cache-Control", "no-cache, no-store"}},
       "Set-Header Cache-Control:no-cache, no-store"},
      {"empty words are kept",
       Set_Header,
       {"X-A", "a", "", "b"},
       {{"X-Tag", "old"}, {"X-A", "a  b"}},
       "Set-Header X-A:a  b"},
      {"a name alone sets an empty value",
       Set_Header,
       {"x-custom-header"},
       {{"X-Tag", "old"}, {"X-Custom-Header", ""}},
       "Set-Header x-custom-header:"},
      {"a name alone adds an empty value",
       Add_Header,
       {"X-Tag"},
       {{"X-Tag", "old"}, {"X-Tag", ""}},
       "Add-Header X-Tag:"},
  };
  for (const auto& c : cases) {
    // Drops the previous row's line, because the whole captured list has to equal one line.
    log_.Clear();
    EXPECT_EQ(run(c.factory(c.args)), c.want) << c.why;
    EXPECT_EQ(log_.Lines(), (std::vector<test::LoggedLine>{{"Directive", logging::kDebug, c.log}}))
        << c.why;
  }
}

TEST_F(DirectiveTest, ClosuresOfOneFactoryShareTheirIdentity) {
  // Identity follows the factory and ignores the arguments, so different header names still
  // compare equal.
  EXPECT_TRUE(IsEqualMiddleware(Set_Header({"A", "1"}), Set_Header({"B", "2"})));
  EXPECT_TRUE(IsEqualMiddleware(Add_Header({"A"}), Add_Header({"B"})));
  EXPECT_FALSE(IsEqualMiddleware(Set_Header({"A"}), Add_Header({"A"})));
  EXPECT_FALSE(IsEqualMiddleware(Set_Header({"A"}), Middleware(&Done)));
  // So two directives of one kind both land in a chain, and both run.
  MiddlewareLink link = NewMiddlewareLink();
  link.Add(Set_Header({"X-A", "1"}));
  link.Add(Set_Header({"X-B", "2"}));
  // Two directives were added, so a new link already counts one entry of its own. Had the second
  // been dropped as a duplicate of the first, this would be 2.
  EXPECT_EQ(link.Len(), 3u);
}

TEST_F(DirectiveTest, TheTableHoldsExactlyTheTwoHeaderDirectives) {
  const auto& table = DirectiveMap();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(run(table.at("Set-Header")({"X-Tag", "v"})),
            (std::vector<http::Header::Field>{{"X-Tag", "v"}}));
  EXPECT_EQ(run(table.at("Add-Header")({"X-Tag", "v"})),
            (std::vector<http::Header::Field>{{"X-Tag", "old"}, {"X-Tag", "v"}}));
  // Directive names are matched by case, unlike the header names passed to them.
  EXPECT_FALSE(table.contains("set-header"));
}

}  // namespace
}  // namespace tarvex::server
