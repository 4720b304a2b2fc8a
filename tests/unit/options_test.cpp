// The command-line option parser: the four spellings, where parsing stops, help and errors.
#include "platform/process/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex::platform::process {
namespace {

using Args = std::vector<std::string>;

// One row of the table. The value is compared whatever the outcome, but rest only for kOk, so the
// empty rest in the kHelp and kError rows asserts nothing.
struct Case {
  const char* why;
  Args args;
  ParseOutcome outcome;
  std::string value;  // of -s after parsing
  Args rest;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failing row would be shown as a dump of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.why; }

class OptionParse : public ::testing::TestWithParam<Case> {};

// Each row builds its own OptionSet, so no value or error carries over from another row.
TEST_P(OptionParse, ReadsOptionsUpToTheFirstNonOption) {
  const Case& c = GetParam();
  OptionSet set("tarvex");
  // String hands back a reference that is bound before Parse and read after it, so the parsed
  // value must show through it. The set has to outlive the reference.
  std::string& s = set.String("s", "", "send signal to daemon. support: reload and quit");
  // ASSERT rather than EXPECT: the branches below choose their checks by the expected outcome,
  // which mean little if Parse returned another.
  ASSERT_EQ(set.Parse(c.args), c.outcome) << c.why << ": " << set.error();
  // Checked for help and errors too: {"-s", "quit", "-h"} must give kHelp and still leave "quit"
  // here.
  EXPECT_EQ(s, c.value) << c.why;
  if (c.outcome == ParseOutcome::kOk) {
    EXPECT_EQ(set.Rest(), c.rest) << c.why;
    EXPECT_TRUE(set.error().empty()) << c.why;
  } else if (c.outcome == ParseOutcome::kError) {
    EXPECT_FALSE(set.error().empty()) << c.why;
  }
}

// The two dash rows differ in what is left over: "--" is dropped, so Rest starts at "-s", while
// "-" stays as the first element of Rest.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionParse,
    ::testing::Values(
        Case{"no arguments keeps the default", {}, ParseOutcome::kOk, "", {}},
        Case{"-s value", {"-s", "reload"}, ParseOutcome::kOk, "reload", {}},
        Case{"-s=value", {"-s=quit"}, ParseOutcome::kOk, "quit", {}},
        Case{"--s value", {"--s", "reload"}, ParseOutcome::kOk, "reload", {}},
        Case{"--s=value", {"--s=quit"}, ParseOutcome::kOk, "quit", {}},
        Case{"an empty value after =", {"-s="}, ParseOutcome::kOk, "", {}},
        Case{"an empty separate value", {"-s", ""}, ParseOutcome::kOk, "", {}},
        Case{"only the first = splits", {"-s=a=b"}, ParseOutcome::kOk, "a=b", {}},
        Case{"the next argument is the value even with a dash",
             {"-s", "-x"},
             ParseOutcome::kOk,
             "-x",
             {}},
        Case{"the last of repeated options wins", {"-s", "a", "-s=b"}, ParseOutcome::kOk, "b", {}},
        Case{"stops at the first non-option",
             {"serve", "-s", "quit"},
             ParseOutcome::kOk,
             "",
             {"serve", "-s", "quit"}},
        Case{"stops after the value's non-option",
             {"-s", "quit", "x", "-y"},
             ParseOutcome::kOk,
             "quit",
             {"x", "-y"}},
        Case{"-- ends options and is consumed",
             {"--", "-s", "quit"},
             ParseOutcome::kOk,
             "",
             {"-s", "quit"}},
        Case{"a lone dash is an argument",
             {"-", "-s", "quit"},
             ParseOutcome::kOk,
             "",
             {"-", "-s", "quit"}},
        Case{"-h asks for help", {"-h"}, ParseOutcome::kHelp, "", {}},
        Case{"-help asks for help", {"-help"}, ParseOutcome::kHelp, "", {}},
        Case{"--help asks for help", {"--help"}, ParseOutcome::kHelp, "", {}},
        Case{"help after a parsed option", {"-s", "quit", "-h"}, ParseOutcome::kHelp, "quit", {}},
        Case{"an undefined option", {"-x"}, ParseOutcome::kError, "", {}},
        Case{"an undefined option with a value", {"--port=80"}, ParseOutcome::kError, "", {}},
        Case{"a missing value", {"-s"}, ParseOutcome::kError, "", {}},
        Case{"a missing value after --s", {"--s"}, ParseOutcome::kError, "", {}},
        Case{"three dashes", {"---s", "quit"}, ParseOutcome::kError, "", {}},
        Case{"an empty name before =", {"-=quit"}, ParseOutcome::kError, "", {}}));

TEST(OptionSet, ErrorsNameTheOffendingOption) {
  OptionSet set("tarvex");
  set.String("s", "", "help");
  ASSERT_EQ(set.Parse({"-zz"}), ParseOutcome::kError);
  EXPECT_NE(set.error().find("-zz"), std::string::npos) << set.error();
  // A second Parse on the same set: the error must now name -s, not the earlier -zz.
  ASSERT_EQ(set.Parse({"-s"}), ParseOutcome::kError);
  EXPECT_NE(set.error().find("-s"), std::string::npos) << set.error();
  // The message has to stay on a single line.
  EXPECT_EQ(set.error().find('\n'), std::string::npos);
}

TEST(OptionSet, UsageListsEveryOptionWithItsHelp) {
  OptionSet set("tarvex");
  set.String("s", "", "send signal to daemon. support: reload and quit");
  set.String("a", "x", "another");
  std::string usage = set.Usage();
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test.
  EXPECT_EQ(usage.rfind("Usage of tarvex:\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("-s"), std::string::npos) << usage;
  EXPECT_NE(usage.find("send signal to daemon. support: reload and quit"), std::string::npos);
  // s was defined before a, so definition order would fail here. A missing "-a" fails too, since
  // npos is the largest value.
  EXPECT_LT(usage.find("-a"), usage.find("-s")) << "options are listed in name order";
  EXPECT_NE(usage.find("(default \"x\")"), std::string::npos) << usage;
}

// Here -h takes "example" as its value; in the table above, where no h is defined, the same
// argument yields kHelp.
TEST(OptionSet, AnOptionNamedHIsAnOptionNotHelp) {
  OptionSet set("tarvex");
  std::string& h = set.String("h", "", "host");
  ASSERT_EQ(set.Parse({"-h", "example"}), ParseOutcome::kOk);
  EXPECT_EQ(h, "example");
}

TEST(OptionSet, DefiningANameTwiceIsAProgrammingError) {
  OptionSet set("tarvex");
  set.String("s", "", "help");
  EXPECT_THROW(set.String("s", "", "again"), std::logic_error);
  EXPECT_THROW(set.String("-x", "", "bad name"), std::logic_error);
  // The first definition must survive the rejected second one.
  EXPECT_NE(set.Find("s"), nullptr);
  EXPECT_EQ(set.Find("t"), nullptr);
}

// Values are not rolled back: -s has already stored "quit" over "dflt" when -bogus is rejected, so
// a caller that sees kError cannot assume the defaults.
TEST(OptionSet, AFailedParseKeepsValuesReadBeforeTheError) {
  OptionSet set("tarvex");
  std::string& s = set.String("s", "dflt", "help");
  EXPECT_EQ(s, "dflt");
  ASSERT_EQ(set.Parse({"-s", "quit", "-bogus"}), ParseOutcome::kError);
  EXPECT_EQ(s, "quit");
}

}  // namespace
}  // namespace tarvex::platform::process
