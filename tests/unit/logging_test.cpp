// Category loggers: line format, levels by name, fallback to "default", appender kinds, file
// appender opening and sharing, console colours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/errc.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "logging/internal.h"
#include "logging/logger.h"

namespace tarvex::logging {
namespace {
namespace fs = std::filesystem;
using test::ReadFile;

// Runs fn with standard output sent to a file, and returns what was written.
template <class F>
std::string captureStdout(F&& fn) {
  char name[] = "/tmp/tarvex-stdout-XXXXXX";
  const int tmp = mkstemp(name);
  // Text that stdio already holds belongs to the real output; unflushed, it would land in the
  // capture file.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(tmp, STDOUT_FILENO);
  fn();
  // Has to come before the descriptor is restored: bytes still in the stdio buffer would otherwise
  // go to the real output and be missing from the result.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(tmp);
  std::string out = ReadFile(name);
  unlink(name);
  return out;
}

// Every test starts from the registry's start-up state and a fresh directory for log files.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRegistry(); }
  void TearDown() override { ResetRegistry(); }

  static LogAppenderConfig fileAppender(const std::string& path) {
    return LogAppenderConfig{"file", {{"file", boost::json::value(path)}}};
  }

  test::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

// The groups are category, level name and message. The category may be empty, as it is for the
// built-in logger. The newline is part of the match, so lines taken with getline need it added
// back.
const std::regex kLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] ([^ ]*) : ([a-zA-Z]+) - (.*)\n)");

// ---- the line ----

TEST(LogFormat, LineHasLocalTimeCategoryLevelAndMessage) {
  // The line shows local time, so the zone is pinned to UTC to get a fixed text, and tzset makes
  // the C library take up the changed variable. The setting lasts for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::vector<LogValue> data{"access:", "/srv/www/a.html"};
  const LogEvent event{"filehandler", std::chrono::system_clock::from_time_t(1702676766), kDebug,
                       data};
  EXPECT_EQ(format(event), "[2023-12-15 21:46:06] filehandler : debug - access:/srv/www/a.html\n");
}

TEST(LogFormat, ValuesAreJoinedWithSpacesOnlyBetweenNonTexts) {
  const auto err = boost::system::errc::make_error_code(boost::system::errc::permission_denied);
  const auto err2 =
      boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
  struct Case {
    const char* why;
    std::vector<LogValue> values;
    std::string want;
  };
  // A space goes between two neighbours only if neither is a text: in "Send signal:", 1234,
  // SIGTERM the first pair touches and the second is spaced. Error texts are taken from message()
  // because their wording belongs to the system. The explicit length 6 keeps the final NUL, which
  // must come out as \x00.
  const Case cases[] = {
      {"two texts touch", {"access:", "/srv/www/a.html"}, "access:/srv/www/a.html"},
      {"text then integer touch", {"listen on :", 8080}, "listen on :8080"},
      {"integer and signal are spaced",
       {"Send signal:", 1234, Signal{SIGTERM}},
       "Send signal:1234 terminated"},
      {"two errors are spaced", {err, err2}, err.message() + " " + err2.message()},
      {"error after text touches",
       {"Save config error:", err},
       "Save config error:" + err.message()},
      {"signals by description", {Signal{SIGHUP}, Signal{SIGINT}}, "hangup interrupt"},
      {"negative integers", {int64_t{-5}, 7u}, "-5 7"},
      {"no values", {}, ""},
      {"line breaks in a text are escaped", {"GET /a\nb\r\n"}, "GET /a\\nb\\r\\n"},
      {"tab and other control bytes escaped",
       {std::string("a\tb\x01\x7f\0", 6)},
       "a\\tb\\x01\\x7F\\x00"},
      {"UTF-8 is kept", {"caf\xc3\xa9"}, "caf\xc3\xa9"},
      {"control bytes in non-texts escaped too", {std::runtime_error("x\ny"), 1}, "x\\ny 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatMessage(c.values), c.want) << c.why;
}

TEST(LogFormat, LevelNames) {
  const std::pair<int64_t, const char*> cases[] = {{0, "off"},      {1, "error"},  {2, "warn"},
                                                   {3, "info"},     {4, "debug"},  {5, "trace"},
                                                   {-1, "Unknown"}, {6, "Unknown"}};
  for (const auto& [level, name] : cases) EXPECT_EQ(getLogLevelStr(level), name) << level;
}

// ---- levels and the registry ----

TEST_F(LoggingTest, LevelNamesMatchInAnyCaseAndUnknownIsOff) {
  const std::pair<const char*, int64_t> cases[] = {
      {"DEBUG", 4}, {"debug", 4}, {"Info", 3},    {"warn", 2}, {"TRACE", 5},
      {"error", 1}, {"off", 0},   {"verbose", 0}, {"", 0},
  };
  LoggersConfig config;
  // The prefix gives even the empty level name a category of its own, "c-". Unknown and empty
  // names end at 0, which silences the category instead of leaving it at some default level.
  for (const auto& [name, level] : cases) config.Categories[std::string("c-") + name] = {name, {}};
  Configure(config);
  for (const auto& [name, level] : cases)
    EXPECT_EQ(GetLogger(std::string("c-") + name).level(), level) << name;
}

// A call passes when its level is no higher than the logger's. The built-in level is error (1), so
// the calls from warn (2) to trace (5) leave nothing and the capture holds a single line.
TEST_F(LoggingTest, WithoutConfigurationEveryCategoryLogsErrorsToTheConsole) {
  const Logger logger = GetLogger("Server");
  EXPECT_EQ(logger.category(), "Server");
  EXPECT_EQ(logger.level(), kError);
  const std::string out = captureStdout([&] {
    logger.Error("boom ", 1);
    logger.Warn("not shown");
    logger.Info("not shown");
    logger.Debug("not shown");
    logger.log(kTrace, "not shown");
  });
  std::smatch m;
  ASSERT_TRUE(out.starts_with("\x1b[1;31m[")) << out;
  ASSERT_TRUE(out.ends_with("\n\x1b[0m")) << out;
  // Cuts off the 7 bytes of the colour code and the 4 of the reset, 11 together, and leaves the
  // plain line with its newline for kLine.
  const std::string line = out.substr(7, out.size() - 11);
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
  EXPECT_EQ(m[1], "Server");
  EXPECT_EQ(m[2], "error");
  EXPECT_EQ(m[3], "boom 1");
}

TEST_F(LoggingTest, DefaultNameWithoutConfigurationIsTheBuiltInLogger) {
  const Logger logger = GetLogger("default");
  EXPECT_EQ(logger.category(), "");
  const std::string out = captureStdout([&] { logger.Error("x"); });
  // The empty category leaves its two surrounding spaces side by side, hence the double space
  // after the bracket.
  EXPECT_NE(out.find("]  : error - x\n"), std::string::npos) << out;
}

TEST_F(LoggingTest, UnconfiguredCategoriesFollowTheConfiguredDefault) {
  const std::string path = dir_ + "/all.log";
  LoggersConfig config;
  config.Appenders["f"] = fileAppender(path);
  config.Categories["default"] = {"debug", {"f"}};
  Configure(config);

  for (const char* category : {"Foo", "Bar"}) {
    const Logger logger = GetLogger(category);
    // Levels 1 to 5 are all offered, but "default" is at debug (4), so level 5 is dropped and each
    // category leaves four lines. They carry the name that was asked for, not "default".
    for (int64_t level = 1; level <= 5; ++level) logger.log(level, "at ", level);
  }
  std::istringstream lines(ReadFile(path));
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    line += '\n';
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    got.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
  }
  const std::vector<std::string> want{"Foo error at 1", "Foo warn at 2",  "Foo info at 3",
                                      "Foo debug at 4", "Bar error at 1", "Bar warn at 2",
                                      "Bar info at 3",  "Bar debug at 4"};
  EXPECT_EQ(got, want);
}

TEST_F(LoggingTest, ConfiguredCategoryIsCachedAndKeepsItsOwnSettings) {
  LoggersConfig config;
  config.Categories["default"] = {"trace", {}};
  config.Categories["model"] = {"warn", {}};
  Configure(config);
  EXPECT_EQ(GetLogger("model").level(), kWarn);
  EXPECT_EQ(GetLogger("model").category(), "model");
  EXPECT_EQ(GetLogger("other").level(), kTrace);
  // A later Configure leaves loggers that are already cached as they were.
  config.Categories["model"] = {"error", {}};
  Configure(config);
  EXPECT_EQ(GetLogger("model").level(), kWarn);
}

TEST_F(LoggingTest, EmptyOrAbsentAppenderListMeansTheConsole) {
  LoggersConfig config;
  config.Categories["a"] = {"info", {}};
  Configure(config);
  const auto& appenders = GetLogger("a").appenders();
  ASSERT_EQ(appenders.size(), 1u);
  EXPECT_NE(dynamic_cast<ConsoleAppender*>(appenders[0].get()), nullptr);
}

TEST_F(LoggingTest, UnknownAppenderTypeIsAConsoleAppender) {
  LoggersConfig config;
  // Type names are compared exactly, so "File" is not the file type, although level names ignore
  // case. Having a file option does not turn an appender of another type into a file appender.
  for (const char* type : {"File", "syslog", "", "console"})
    config.Appenders[std::string("a-") + type] = {type, {{"file", boost::json::value("x.log")}}};
  config.Appenders["real"] = fileAppender(dir_ + "/real.log");
  config.Categories["c"] = {"info", {"a-File", "a-syslog", "a-", "a-console", "real"}};
  Configure(config);
  const auto& appenders = GetLogger("c").appenders();
  ASSERT_EQ(appenders.size(), 5u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NE(dynamic_cast<ConsoleAppender*>(appenders[i].get()), nullptr) << i;
  EXPECT_NE(dynamic_cast<FileAppender*>(appenders[4].get()), nullptr);
}

TEST_F(LoggingTest, MissingAppenderNamesAreSkippedAndOrderKept) {
  LoggersConfig config;
  config.Appenders["one"] = fileAppender(dir_ + "/1.log");
  config.Appenders["two"] = fileAppender(dir_ + "/2.log");
  config.Categories["c"] = {"info", {"two", "nope", "one"}};
  config.Categories["none"] = {"info", {"nope"}};
  Configure(config);
  const auto& appenders = GetLogger("c").appenders();
  ASSERT_EQ(appenders.size(), 2u);
  EXPECT_EQ(appenders[0]->GetName(), "file:" + dir_ + "/2.log");
  EXPECT_EQ(appenders[1]->GetName(), "file:" + dir_ + "/1.log");
  // A list that names only unknown appenders ends up empty and its events vanish; it does not fall
  // back to the console as an empty list does.
  EXPECT_TRUE(GetLogger("none").appenders().empty());
  const std::string out = captureStdout([] { GetLogger("none").Error("dropped"); });
  EXPECT_EQ(out, "");
}

struct Counting final : LoggerAppender {
  void Append(const LogEvent& e) override { ++calls; }
  std::string GetName() const override { return "counting"; }
  // Static because the factory creates the object and the test keeps no pointer to it. The count
  // outlives a test, so it has to be zeroed before use.
  static inline int calls = 0;
};

TEST_F(LoggingTest, RegisteredFactoryIsUsedAndSkippedCallsNeverReachIt) {
  Counting::calls = 0;
  // Registered before Configure, so that "count" is a known type when the configuration is put to
  // use; an unknown type would give a console appender.
  RegistAppender("count", [](const LogAppenderConfig&) -> AppenderPtr {
    return std::make_shared<Counting>();
  });
  LoggersConfig config;
  config.Appenders["n"] = {"count", {}};
  config.Categories["c"] = {"warn", {"n", "n"}};
  Configure(config);
  const Logger logger = GetLogger("c");
  logger.Info("skipped");
  logger.Debug("skipped");
  EXPECT_EQ(Counting::calls, 0);
  logger.Warn("kept");
  EXPECT_EQ(Counting::calls, 2);  // the same appender named twice gets the event twice
}

// ---- the file appender ----

TEST_F(LoggingTest, FileAppenderCreatesMissingDirectoriesAndAppends) {
  // The modes checked below depend on the process umask, so it is fixed here: 0777 without 022 is
  // 0755 for the directory, and 0666 without 022 is 0644 for the file.
  umask(022);
  const std::string path = dir_ + "/a/b/c.log";
  LoggersConfig config;
  config.Appenders["f"] = fileAppender(path);
  config.Categories["c"] = {"info", {"f"}};
  Configure(config);
  EXPECT_FALSE(fs::exists(dir_ + "/a")) << "nothing is touched before the first line";
  GetLogger("c").Info("first");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A fresh appender on the same file keeps what is there and appends.
  ResetRegistry();
  Configure(config);
  GetLogger("c").Info("second");
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find(" - first\n"), std::string::npos);
  EXPECT_NE(text.find(" - second\n"), std::string::npos);
  EXPECT_LT(text.find("first"), text.find("second"));
  EXPECT_EQ(text.find("\x1b"), std::string::npos) << "no colours in files";
}

TEST_F(LoggingTest, FileAppenderThatCannotOpenLosesTheLineAndRetriesLater) {
  const std::string blocker = dir_ + "/d";
  // No directory can be made at this path while a plain file has the name, so opening x.log below
  // it fails until the blocker is removed.
  std::ofstream(blocker) << "a file where a directory should be";
  LoggersConfig config;
  config.Appenders["f"] = fileAppender(blocker + "/x.log");
  config.Categories["c"] = {"info", {"f"}};
  Configure(config);
  GetLogger("c").Info("lost");  // must neither fail nor end the process
  fs::remove(blocker);
  // The earlier failure is not final: the same appender tries again for this line and now creates
  // both directory and file. The lost line is not replayed.
  GetLogger("c").Info("kept");
  const std::string text = ReadFile(blocker + "/x.log");
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find(" - kept\n"), std::string::npos);
}

// The descriptor that this process holds open on path, or -1.
int openDescriptorOf(const std::string& path) {
  // On Linux each entry here is a symlink named by a descriptor number. Entries can also stand for
  // pipes or sockets, whose targets are not file paths, and the error_code overload keeps an
  // unreadable one from throwing. The path must be spelled as the kernel reports it: absolute,
  // with symlinks resolved.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename().string());
  }
  return -1;
}

TEST_F(LoggingTest, FileClosedBehindTheAppendersBackIsOpenedAgain) {
  const std::string path = dir_ + "/reopen.log";
  LoggersConfig config;
  config.Appenders["f"] = fileAppender(path);
  config.Categories["c"] = {"info", {"f"}};
  Configure(config);
  GetLogger("c").Info("one");
  const int fd = openDescriptorOf(path);
  ASSERT_GE(fd, 0);
  // The appender still holds this number, and a write to it now fails with EBADF. Nothing may open
  // a file before the next log call, or the number could be handed out again and the line would go
  // there.
  close(fd);
  GetLogger("c").Info("two");
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find(" - one\n"), std::string::npos);
  EXPECT_NE(text.find(" - two\n"), std::string::npos) << "the line after the close is kept";
}

TEST_F(LoggingTest, SharedAppenderIsOneInstanceAndSamePathTwiceOpensTwice) {
  const std::string path = dir_ + "/shared.log";
  LoggersConfig config;
  config.Appenders["f1"] = fileAppender(path);
  config.Appenders["f2"] = fileAppender(path);
  config.Categories["a"] = {"info", {"f1"}};
  config.Categories["b"] = {"info", {"f1"}};
  config.Categories["c"] = {"info", {"f2"}};
  Configure(config);
  // These compare pointers: "a" and "b" name the same appender and share one object, while "c"
  // names another with the same path and gets its own.
  EXPECT_EQ(GetLogger("a").appenders()[0], GetLogger("b").appenders()[0]);
  EXPECT_NE(GetLogger("a").appenders()[0], GetLogger("c").appenders()[0]);
  GetLogger("a").Info("from a");
  GetLogger("c").Info("from c");
  GetLogger("b").Info("from b");
  // Both appenders have the file open at once, so each must write at the current end; one that
  // started from its own offset 0 would overwrite "from a".
  const std::string text = ReadFile(path);
  for (const char* want : {"a : info - from a\n", "c : info - from c\n", "b : info - from b\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
}

TEST_F(LoggingTest, ConcurrentLinesNeverInterleave) {
  const std::string path = dir_ + "/many.log";
  LoggersConfig config;
  config.Appenders["f"] = fileAppender(path);
  config.Categories["c"] = {"info", {"f"}};
  Configure(config);
  const Logger logger = GetLogger("c");
  // A long line makes a torn write easier to notice: each line read back must be one prefix
  // followed by all 300 bytes, and the count of 1600 shows that none went missing.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.Info("t", t, " ", payload);
    });
  for (auto& th : threads) th.join();
  std::istringstream lines(ReadFile(path));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    line += '\n';
    ASSERT_TRUE(std::regex_match(line, kLine)) << line;
    ASSERT_TRUE(line.ends_with(payload + "\n"));
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST_F(LoggingTest, LevelZeroEventGoesToFilesButNotToTheConsole) {
  const std::string path = dir_ + "/zero.log";
  LoggersConfig config;
  config.Appenders["f"] = fileAppender(path);
  config.Categories["c"] = {"off", {"f"}};
  config.Categories["k"] = {"off", {}};
  config.Categories["u"] = {"trace", {"f"}};
  Configure(config);
  // Level 0 passes even on an "off" category, because an event is held back only when its level is
  // above the logger's; 1 is above 0 and is dropped. By the same rule -3 passes, and prints as
  // Unknown. For "k" it is the console appender that discards the event.
  GetLogger("c").log(0, "zero");
  GetLogger("c").log(1, "never");
  GetLogger("u").log(-3, "negative");
  const std::string out = captureStdout([] { GetLogger("k").log(0, "zero"); });
  EXPECT_EQ(out, "");
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("c : off - zero\n"), std::string::npos) << text;
  EXPECT_NE(text.find("u : Unknown - negative\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("never"), std::string::npos);
}

TEST(FileAppenderFactory, FileOptionOrDefault) {
  struct Case {
    const char* why;
    LogAppenderConfig config;
    std::string name;
  };
  const Case cases[] = {
      {"text option",
       {"file", {{"file", boost::json::value("/var/log/t.log")}}},
       "file:/var/log/t.log"},
      {"no option", {"file", {}}, "file:default.log"},
      {"number option", {"file", {{"file", boost::json::value(5)}}}, "file:default.log"},
      {"object option", {"file", {{"file", boost::json::object{}}}}, "file:default.log"},
  };
  // Building the appender opens nothing, so these paths need not be writable, and the name alone
  // shows which one was chosen. An option that is not a text counts as absent.
  for (const auto& c : cases) EXPECT_EQ(makeFileAppender(c.config)->GetName(), c.name) << c.why;
}

// ---- the console appender ----

TEST(ConsoleAppenderTest, EachLevelHasItsColourAndResetFollowsTheNewline) {
  const std::pair<int64_t, const char*> cases[] = {{kError, "\x1b[1;31m"},
                                                   {kWarn, "\x1b[1;33m"},
                                                   {kInfo, "\x1b[1;32m"},
                                                   {kDebug, "\x1b[1;34m"},
                                                   {kTrace, "\x1b[1;35m"}};
  ConsoleAppender console;
  const std::vector<LogValue> data{"hello"};
  for (const auto& [level, colour] : cases) {
    const LogEvent event{"cat", std::chrono::system_clock::now(), level, data};
    const std::string out = captureStdout([&] { console.Append(event); });
    EXPECT_EQ(out, colour + format(event) + "\x1b[0m") << level;
  }
  // Append is called directly, with no logger's level check before it. A level without a colour
  // must write nothing at all, not an uncoloured line.
  for (int64_t level : {0, 6, -1}) {
    const LogEvent event{"cat", std::chrono::system_clock::now(), level, data};
    EXPECT_EQ(captureStdout([&] { console.Append(event); }), "") << level;
  }
}

TEST(ConsoleAppenderTest, ConsolePipeWithoutReaderDoesNotEndTheProcess) {
  // EXPECT_EXIT runs the block in a child process, so the broken standard output stays there.
  // Death by SIGPIPE is not a normal exit and fails the check, while code 3 tells a failed pipe
  // call apart. _exit ends the child without exit handlers or a last stdio flush into the pipe.
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        close(fds[0]);  // nobody will ever read: a write raises SIGPIPE unless guarded
        dup2(fds[1], STDOUT_FILENO);
        GetLogger("c").Error("into a broken pipe");
        GetLogger("c").Error("and again");
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A logger kept by a hot path must be taken afresh after any reconfiguration.
TEST(LoggingGenerationTest, ChangesWithEveryConfigureAndReset) {
  const uint64_t start = RegistryGeneration();
  Configure(LoggersConfig{});
  const uint64_t configured = RegistryGeneration();
  EXPECT_NE(configured, start);
  ResetRegistry();
  EXPECT_NE(RegistryGeneration(), configured);
  // Going back to start would make a logger cached at that time look current again, so the number
  // has to be new and not merely different from the last one.
  EXPECT_NE(RegistryGeneration(), start);
}

}  // namespace
}  // namespace tarvex::logging
