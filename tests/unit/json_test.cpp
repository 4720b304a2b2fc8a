// The JSON facility: strict parsing with error positions, case-insensitive typed getters, and
// the compact writer's order and escaping.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <string>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace tarvex::platform::json {
namespace {

boost::json::object objectOf(std::string_view text) { return boost::json::parse(text).as_object(); }

TEST(JsonParse, ErrorsNameLineAndColumn) {
  struct Case {
    const char* why;
    std::string text;
    std::string where;
  };
  const Case cases[] = {
      {"bad token on line 2", "{\"a\":1,\n \"b\": x}", "at line 2, column 7"},
      {"cut short", "{\"a\":", "at line 1, column 6"},
      {"trailing garbage", "{\"a\":1} x", "at line 1, column 9"},
      {"empty text", "", "at line 1, column 1"},
      {"trailing comma", "[1,2,]", "at line 1, column 6"},
      {"invalid UTF-8 in a text", "\n\n\"\xff\"", "at line 3, column 2"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto r = Parse(c.text, &error);
    EXPECT_FALSE(r) << c.why;
    EXPECT_NE(error.find(c.where), std::string::npos) << c.why << ": " << error;
    // An absent phrase gives npos, which would pass here too; the check above has already made
    // sure it is present.
    EXPECT_GT(error.find(" at line"), 0u) << "the reason comes first: " << error;
  }
}

TEST(JsonParse, AcceptsOneValueWithSurroundingSpace) {
  std::string error = "untouched";
  const auto r = Parse(" \n{\"a\": [1, \"x\"]}\n ", &error);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a").at(1).as_string(), "x");
  EXPECT_EQ(error, "untouched");
}

// A number is read as the double nearest to its text, so what the writer writes (the
// shortest text of a double) reads back as that same double, and saving again changes nothing.
TEST(JsonParse, NumbersReadBackExactlyAsWritten) {
  // Each text has to parse to a double, because as_double below does not convert integers; the
  // long digit runs qualify since they exceed 64 bits. The first two literals join into one
  // number. The smallest normal double (2.2250738585072014e-308) and the smallest subnormal
  // (5e-324) cover the low end of the range.
  const std::string texts[] = {
      "66666666666666666666666666666666666666666666666666666666666666666666666666666666666666666666"
      "66666",
      "6.666666666666667e+96",
      "0.1",
      "2.2250738585072014e-308",
      "1.7976931348623157e308",
      "123456789012345678901234567890",
      "-0.0",
      "5e-324",
      "1e23",
      "8.41e21"};
  for (const auto& t : texts) {
    const auto first = Parse("[" + t + "]");
    ASSERT_TRUE(first) << t;
    double want = 0;
    std::from_chars(t.data(), t.data() + t.size(), want);
    EXPECT_EQ(first->at(0).as_double(), want) << t;
    const std::string written = Serialize(*first);
    const auto again = Parse(written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(Serialize(*again), written) << t;
  }
  // Whole numbers keep an integer kind: 12 and -3 are int64, while 18446744073709551615 is above
  // INT64_MAX and is held as uint64.
  const auto big = Parse("[1e400, 12, -3, 18446744073709551615]");
  ASSERT_TRUE(big);
  EXPECT_TRUE(std::isinf(big->at(0).as_double())) << "out of range stays infinite";
  EXPECT_EQ(big->at(1).as_int64(), 12);
  EXPECT_EQ(big->at(2).as_int64(), -3);
  EXPECT_EQ(big->at(3).as_uint64(), 18446744073709551615ULL);
}

TEST(JsonFind, ExactKeyFirstThenAnyCase) {
  const auto o = objectOf(R"({"NAME":"upper","name":"exact","Port":1})");
  ASSERT_NE(Find(o, "name"), nullptr);
  EXPECT_EQ(Find(o, "name")->as_string(), "exact");
  EXPECT_EQ(Find(o, "nAmE")->as_string(), "upper");  // first member that matches in any case
  ASSERT_NE(Find(o, "port"), nullptr);
  // A key one letter shorter or longer than "Port" is no match, so neither side may be a mere
  // prefix.
  EXPECT_EQ(Find(o, "por"), nullptr);
  EXPECT_EQ(Find(o, "ports"), nullptr);
}

TEST(JsonGetters, WrongTypeLeavesTheFieldAsItWas) {
  const auto o = objectOf(R"({
    "int": 8080, "whole": 8080.0, "half": 80.5, "text": "80", "flag": true, "nil": null,
    "big": 1e30, "max": 9223372036854775807, "over": 18446744073709551615, "neg": -3,
    "s": "x", "list": ["a", 1, "b", null], "empty": [], "obj": {"k": 1}})");
  struct IntCase {
    const char* key;
    bool set;
    int64_t want;
  };
  // 8080.0 is taken because it has no fraction, while 80.5 is refused rather than rounded. 1e30
  // and 2^64 - 1 do not fit int64_t and are refused too. The 7 is what v starts with, so it shows
  // that a refused field was not written.
  const IntCase ints[] = {
      {"int", true, 8080}, {"whole", true, 8080}, {"neg", true, -3},    {"max", true, INT64_MAX},
      {"half", false, 7},  {"text", false, 7},    {"flag", false, 7},   {"nil", false, 7},
      {"big", false, 7},   {"over", false, 7},    {"absent", false, 7},
  };
  for (const auto& c : ints) {
    int64_t v = 7;
    EXPECT_EQ(GetInt(o, c.key, v), c.set) << c.key;
    EXPECT_EQ(v, c.want) << c.key;
  }

  std::string s = "old";
  EXPECT_FALSE(GetString(o, "int", s));
  EXPECT_FALSE(GetString(o, "nil", s));
  EXPECT_EQ(s, "old");
  EXPECT_TRUE(GetString(o, "S", s));
  EXPECT_EQ(s, "x");

  bool b = false;
  EXPECT_FALSE(GetBool(o, "text", b));
  EXPECT_TRUE(GetBool(o, "FLAG", b));
  EXPECT_TRUE(b);

  std::vector<std::string> list{"old"};
  EXPECT_FALSE(GetStringList(o, "s", list));
  EXPECT_EQ(list, std::vector<std::string>{"old"});
  EXPECT_TRUE(GetStringList(o, "list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));  // non-text entries skipped

  std::optional<std::vector<std::string>> maybe;
  EXPECT_FALSE(GetStringList(o, "nil", maybe));
  EXPECT_FALSE(maybe.has_value()) << "null stays absent";
  EXPECT_TRUE(GetStringList(o, "empty", maybe));
  ASSERT_TRUE(maybe.has_value()) << "[] is an empty list, not an absent one";
  EXPECT_TRUE(maybe->empty());

  EXPECT_NE(GetObject(o, "OBJ"), nullptr);
  EXPECT_EQ(GetObject(o, "list"), nullptr);
  EXPECT_NE(GetArray(o, "list"), nullptr);
  EXPECT_EQ(GetArray(o, "obj"), nullptr);
}

TEST(JsonWriter, EscapesTexts) {
  struct Case {
    const char* why;
    std::string in;
    std::string want;
  };
  // In the malformed cases each byte becomes its own U+FFFD: ED A0 80 gives three, C0 AF two. The
  // stray byte's literal is split before b because the hex escape would otherwise take b as
  // another digit, and the explicit length 3 keeps the final NUL in the text.
  const Case cases[] = {
      {"HTML characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"short control escapes", "\n\r\t", R"("\n\r\t")"},
      {"other control bytes", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"DEL is allowed as is", "\x7f", "\"\x7f\""},
      {"UTF-8 as is", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"stray byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"cut sequence", "\xc3", R"("\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.why;
    // Whatever went in, what comes out is JSON again.
    EXPECT_TRUE(Parse(out)) << c.why;
  }
}

TEST(JsonWriter, RoundTripsValidTexts) {
  for (std::string in : {std::string("<>&\"\\/"), std::string("\x01\n\t x"),
                         std::string("\xe4\xb8\xad\xe6\x96\x87")}) {
    std::string out;
    AppendQuoted(out, in);
    EXPECT_EQ(boost::json::parse(out).as_string(), in);
  }
}

TEST(JsonWriter, WritesFieldsInTheCallersOrderCompactly) {
  std::string out;
  Writer w(out);
  w.BeginObject().Key("b").Int(1).Key("a").BeginArray().Int(-2).String("x").Null().Bool(true);
  // Calls nest as the JSON does: after the empty {} and [], the last EndArray closes "a", which
  // was opened on the line above.
  w.BeginObject().EndObject().BeginArray().EndArray().EndArray();
  w.Key("c").StringList({"p", "q"}).Key("d").Double(0.5).Key("e").Uint(18446744073709551615u);
  w.EndObject();
  EXPECT_EQ(
      out,
      R"({"b":1,"a":[-2,"x",null,true,{},[]],"c":["p","q"],"d":0.5,"e":18446744073709551615})");
}

TEST(JsonWriter, ParsedValuesComeBackInTheirOwnOrder) {
  const auto v =
      boost::json::parse(R"({"z":1.5,"a":[1,-2,1e100,2.0],"m":{"y":null,"b":false,"s":"<"}})");
  // 2.0 is written as 2 and so comes back as an integer, yet the second pass gives the same text;
  // 1e100 likewise settles as 1e+100.
  EXPECT_EQ(Serialize(v), R"({"z":1.5,"a":[1,-2,1e+100,2],"m":{"y":null,"b":false,"s":"\u003c"}})");
  EXPECT_EQ(Serialize(boost::json::parse(Serialize(v))), Serialize(v));
}

}  // namespace
}  // namespace tarvex::platform::json
