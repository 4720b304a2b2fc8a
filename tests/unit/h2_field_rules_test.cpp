// The byte rules of an HTTP/2 request's fields (RFC 9113 8.2.1), which the session applies to
// every decoded field: names and values are checked several bytes at a time, with a shorter tail,
// so a bad byte must be seen at every position of every length.
#include "platform/http/h2_field_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::platform::http {
namespace {

using Kind = H2FieldRules::Kind;

// The kind of one regular field in a request's block that has its pseudo-header fields.
Kind regularField(std::string_view name, std::string_view value) {
  H2FieldRules rules;
  rules.Begin(false);
  return rules.Field(name, value);
}

TEST(H2FieldRules, ValueWithAControlByteAnywhereIsMalformed) {
  struct Bad {
    char byte;
    const char* what;
  };
  const Bad bad[] = {
      {'\0', "NUL"}, {'\r', "CR"}, {'\n', "LF"}, {'\x01', "a control"}, {'\x7f', "DEL"}};
  for (size_t n = 1; n <= 20; ++n) {
    const std::string good(n, 'v');
    EXPECT_EQ(regularField("x-test", good), Kind::kOther) << n;
    for (size_t i = 0; i < n; ++i) {
      for (const Bad& b : bad) {
        std::string value = good;
        value[i] = b.byte;
        EXPECT_EQ(regularField("x-test", value), Kind::kMalformed)
            << b.what << " at " << i << " of " << n;
      }
    }
  }
}

TEST(H2FieldRules, ValueMayHoldInnerWhiteSpaceAndHighBytesButNotAtItsEnds) {
  struct Case {
    std::string value;
    Kind want;
  };
  const Case cases[] = {
      {"", Kind::kOther},
      {"gzip, deflate", Kind::kOther},
      {"a\tb", Kind::kOther},
      {"caf\xc3\xa9 \xff\x80", Kind::kOther},  // obs-text
      {"a\tbcdefgh\tij", Kind::kOther},        // tabs inside a word and in the tail
      {" leading", Kind::kMalformed},
      {"trailing ", Kind::kMalformed},
      {"\tleading tab", Kind::kMalformed},
      {"trailing tab\t", Kind::kMalformed},
  };
  for (const Case& c : cases) EXPECT_EQ(regularField("x-test", c.value), c.want) << c.value;
}

TEST(H2FieldRules, NameWithAnUpperCaseOrNonTokenByteAnywhereIsMalformed) {
  for (size_t n = 1; n <= 20; ++n) {
    const std::string good(n, 'x');
    EXPECT_EQ(regularField(good, "v"), Kind::kOther) << n;
    for (size_t i = 0; i < n; ++i) {
      for (char byte : {'X', ' ', ':', '\x80', '\0'}) {
        if (i == 0 && byte == ':') continue;  // a pseudo-header field, judged apart
        std::string name = good;
        name[i] = byte;
        EXPECT_EQ(regularField(name, "v"), Kind::kMalformed)
            << static_cast<int>(byte) << " at " << i << " of " << n;
      }
    }
  }
}

TEST(H2FieldRules, PseudoHeaderValuesAreCheckedForTheirOwnBytes) {
  struct Case {
    std::string name, value;
    Kind want;
  };
  const Case cases[] = {
      {":method", "GET", Kind::kMethod},
      {":method", "GE T", Kind::kMalformed},
      {":scheme", "HTTPS", Kind::kScheme},
      {":scheme", "h ttp", Kind::kMalformed},
      {":path", "/a/b?c=d", Kind::kPath},
      {":path", "/a b", Kind::kMalformed},
      {":path", "/abcdefg\x7f", Kind::kMalformed},  // the last byte of a five-byte tail
      {":authority", "example.com:8443", Kind::kAuthority},
      {":authority", "example.com/x", Kind::kMalformed},
  };
  for (const Case& c : cases) {
    H2FieldRules rules;
    rules.Begin(false);
    EXPECT_EQ(rules.Field(c.name, c.value), c.want) << c.name << ": " << c.value;
  }
}

TEST(H2FieldRules, SchemeAndTeCompareWithoutCase) {
  H2FieldRules rules;
  rules.Begin(false);
  ASSERT_EQ(rules.Field(":method", "GET"), Kind::kMethod);
  ASSERT_EQ(rules.Field(":scheme", "HtTpS"), Kind::kScheme);
  ASSERT_EQ(rules.Field(":authority", "a"), Kind::kAuthority);
  // An http(s) target must be a path from the root: the scheme was told as one.
  ASSERT_EQ(rules.Field(":path", "x"), Kind::kPath);
  EXPECT_FALSE(rules.RequestComplete());
  EXPECT_EQ(regularField("te", "Trailers"), Kind::kOther);
  EXPECT_EQ(regularField("te", "gzip"), Kind::kMalformed);
}

}  // namespace
}  // namespace tarvex::platform::http
