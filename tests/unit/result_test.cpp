// The REST envelope: templates, key order, escaping and UTF-8 text.
#include "server/result.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace tarvex::server {
namespace {

TEST(RestResult, TemplatesAreFixed) {
  EXPECT_EQ(ResultSuccess.Code, 200);
  EXPECT_EQ(ResultSuccess.Message, "success");
  EXPECT_EQ(ResultSuccess.Error, "");
  EXPECT_TRUE(ResultSuccess.Data.is_null());
  EXPECT_EQ(ResultError.Code, 500);
  EXPECT_EQ(ResultError.Message, "error");
  EXPECT_EQ(ResultError.Error, "error");
  EXPECT_TRUE(ResultError.Data.is_null());
}

// Whole strings are compared, not parsed values, because the order of the keys and the form of the
// escapes are part of what is checked. Parsing would hide both.
TEST(RestResult, EnvelopeBytesAreExact) {
  boost::json::object status;
  status["goroutines"] = 7;
  // Each row builds its result while the array is initialised. The rows cover both outcomes: data
  // is filled only on success and the text under "error" only on failure, yet all four keys are
  // written every time.
  const struct {
    const char* why;
    std::string got, want;
  } cases[] = {
      {"success with null data", NewSuccessResult(),
       R"({"code":200,"message":"success","error":"","data":null})"},
      {"success keeps the data's own key order",
       NewSuccessResult(boost::json::parse(R"({"z":1,"a":[true,"x"]})")),
       R"({"code":200,"message":"success","error":"","data":{"z":1,"a":[true,"x"]}})"},
      {"an object as data", NewSuccessResult(status),
       R"({"code":200,"message":"success","error":"","data":{"goroutines":7}})"},
      {"error text goes under error", NewErrorResult("disk full"),
       R"({"code":500,"message":"error","error":"disk full","data":null})"},
      {"an empty error text stays empty", NewErrorResult(""),
       R"({"code":500,"message":"error","error":"","data":null})"},
      {"UTF-8 text is written as it is", NewErrorResult("不能通过api设置管理服务器"),
       "{\"code\":500,\"message\":\"error\",\"error\":\"不能通过api设置管理服务器\",\"data\":"
       "null}"},
      {"< > & are escaped, in values and keys",
       NewSuccessResult(boost::json::parse(R"({"<k>":"a&b<c>"})")),
       R"({"code":200,"message":"success","error":"","data":{"\u003ck\u003e":"a\u0026b\u003cc\u003e"}})"},
      {"quotes and control characters use JSON escapes", NewErrorResult("say \"hi\"\n"),
       R"({"code":500,"message":"error","error":"say \"hi\"\n","data":null})"},
      {"an error code gives its message",
       NewErrorResult(make_error_code(boost::system::errc::permission_denied)),
       R"({"code":500,"message":"error","error":"Permission denied","data":null})"},
  };
  // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.why;
}

TEST(RestResult, EscapedOutputStaysValidJson) {
  const std::string text = "</script><script>alert(1)&</script>";
  const boost::json::value v = boost::json::parse(NewErrorResult(text));
  EXPECT_EQ(v.at("error").as_string(), text);
}

}  // namespace
}  // namespace tarvex::server
