// The HTTP syntax helpers every protocol shares: case folding, OWS, #lists and Content-Length.
// HTTP/1, HTTP/2, the proxy and the file server frame and compare through these, so one table
// fixes what each of them accepts.
#include "platform/base/http_syntax.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvex::platform::base {
namespace {

TEST(HttpSyntax, ContentLengthIsDigitsOnly) {
  struct Case {
    const char* why;
    std::string_view value;
    std::optional<uint64_t> want{};  // none: refused
  };
  const Case cases[] = {
      {.why = "zero", .value = "0", .want = 0},
      {.why = "leading zeros are digits too", .value = "007", .want = 7},
      {.why = "the largest value", .value = "18446744073709551615", .want = UINT64_MAX},
      {.why = "past 2^64 - 1: refused, never wrapped", .value = "18446744073709551616"},
      {.why = "past 2^64 - 1 by a whole digit", .value = "184467440737095516150"},
      {.why = "any number of leading zeros", .value = "0000000000000000000000042", .want = 42},
      {.why = "the bytes either side of the digits", .value = "1/"},
      {.why = "the byte after the digits", .value = "1:"},
      {.why = "empty", .value = ""},
      {.why = "a sign", .value = "+5"},
      {.why = "a negative number", .value = "-1"},
      {.why = "white space is the caller's to trim", .value = " 5"},
      {.why = "trailing white space", .value = "5 "},
      {.why = "a list of equal values (RFC 9110 8.6 lets a recipient refuse it)", .value = "5, 5"},
      {.why = "hexadecimal", .value = "0x10"},
      {.why = "a decimal point", .value = "1.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseContentLength(c.value), c.want) << c.why;
}

TEST(HttpSyntax, CaseIsFoldedForAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last three pairs differ by exactly 32, the distance between the cases in ASCII (0xC4 and
  // 0xE4, for instance), so folding that merely adds or masks 32 without a range check would call
  // them equal.
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"close", "closed", false},
      {"[", "{", false},  // '[' + 32 is '{': only letters fold
      {"@", "`", false},
      {"\xC4", "\xE4", false},  // Latin-1 letters are bytes, not letters
  };
  for (const Case& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " " << c.b;
}

// SameBytes compares names of 4 to 16 bytes as two overlapping words: a difference in any one
// byte of any length, the first and last bytes of each word included, must be seen.
TEST(HttpSyntax, SameBytesSeesEveryByteOfEveryLength) {
  static_assert(SameBytes("Etag", "Etag") && !SameBytes("Etag", "ETag"));
  for (size_t n = 0; n <= 24; ++n) {
    const std::string a(n, 'a');
    std::string b = a;
    EXPECT_TRUE(SameBytes(a, b)) << n;
    EXPECT_FALSE(SameBytes(a, a + 'a')) << n;  // a prefix is not the same
    for (size_t i = 0; i < n; ++i) {
      b[i] = 'A';
      EXPECT_FALSE(SameBytes(a, b)) << "length " << n << ", byte " << i;
      EXPECT_TRUE(EqualsIgnoreCase(a, b)) << "length " << n << ", byte " << i;
      b[i] = 'a';
    }
  }
}

TEST(HttpSyntax, OwsIsSpaceAndTabOnly) {
  EXPECT_EQ(TrimOws(" \t value \t "), "value");
  EXPECT_EQ(TrimOws("\t\t"), "");
  EXPECT_EQ(TrimOws("a b"), "a b") << "inner white space stays";
  EXPECT_EQ(TrimOws("\r\nx\n"), "\r\nx\n") << "CR and LF are not OWS";
}

TEST(HttpSyntax, ListElementsAreTrimmedAndEmptyOnesSkipped) {
  struct Case {
    std::string_view list;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"gzip, chunked", {"gzip", "chunked"}},
      {" , ,a,,\tb ,", {"a", "b"}},  // RFC 9110 5.6.1: empty elements do not count
      {"", {}},
      {",", {}},
      {"one", {"one"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // The callback answers false to go on, and a walk that reaches the end without a true returns
    // false, also for a list with no elements.
    EXPECT_FALSE(ForEachListElement(c.list, [&](std::string_view e) {
      got.emplace_back(e);
      return false;
    }));
    EXPECT_EQ(got, c.want) << c.list;
  }
  // A true from the callback ends the walk and becomes its result: "a" gives false, "b" gives true
  // and "c" is not visited, so the count is 2.
  int seen = 0;
  EXPECT_TRUE(ForEachListElement("a, b, c", [&](std::string_view e) {
    ++seen;
    return e == "b";
  }));
  EXPECT_EQ(seen, 2) << "the walk stops where fn says so";
}

TEST(HttpSyntax, ListHasTokenComparesWholeElementsWithoutCase) {
  EXPECT_TRUE(ListHasToken("keep-alive, Close", "close"));
  // Both elements contain "close", one at the front and one at the back, so a plain substring
  // search would match here.
  EXPECT_FALSE(ListHasToken("closed, unclose", "close"));
  EXPECT_FALSE(ListHasToken("", "close"));
}

}  // namespace
}  // namespace tarvex::platform::base
