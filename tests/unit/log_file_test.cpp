// The file appender's message-only format, lines held back per thread, and reopening the file
// for log rotation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "logging/internal.h"
#include "logging/logger.h"

namespace tarvex::logging {
namespace {
namespace fs = std::filesystem;
using test::CountOf;
using test::ReadFile;

// Runs a single "access" category over one file appender in a temporary directory and checks what
// ends up on disk. Info lines reach the file at once, while LogBuffered lines wait in memory until
// a flush, a reopen or the background flusher writes them; that difference decides the line order
// the tests expect. The registry is shared by the whole process, so it is reset before and after
// each test.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRegistry();
    path_ = dir_ + "/access.log";
  }
  void TearDown() override { ResetRegistry(); }
  // Category "access" at info on one file appender with the given options.
  void configure(std::map<std::string, boost::json::value> options) {
    options["file"] = boost::json::string(path_);
    LoggersConfig config;
    config.Appenders["f"] = {"file", std::move(options)};
    config.Categories["access"] = {"info", {"f"}};
    Configure(config);
  }
  test::TempDir tmp_;
  std::string dir_ = tmp_.path(), path_;
};

TEST_F(LogFileTest, FormatOptionChoosesBetweenMessageAloneAndTheUsualLine) {
  struct Case {
    const char* format;  // nullptr: no option
    bool message_only;
  } cases[] = {{nullptr, false}, {"message", true}, {"Message", false}, {"line", false}};
  for (const Case& c : cases) {
    std::map<std::string, boost::json::value> options;
    if (c.format) options["format"] = boost::json::string(c.format);
    configure(options);
    GetLogger("access").Info("GET /a\tb");
    FlushAppenders();
    const std::string text = ReadFile(path_);
    if (c.message_only) {
      EXPECT_EQ(text, "GET /a\\tb\n") << "escaped like any line, without the prefix";
    } else {
      EXPECT_NE(text.find("] access : info - GET /a\\tb\n"), std::string::npos) << text;
    }
    // Configure leaves loggers that are already cached as they were, so without this reset the
    // next case would still write in this case's format. Removing the file keeps the text read to
    // one case's line.
    ResetRegistry();
    fs::remove(path_);
  }
}

TEST_F(LogFileTest, BufferedLinesAreWholeAndReachTheFileSoon) {
  configure({{"format", "message"}});
  const Logger log = GetLogger("access");
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log.LogBuffered(kInfo, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                   std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // Without any explicit flush, the flusher thread writes what is left within moments.
  std::string text;
  // Polls for about 2 seconds at most (100 times 20 ms) and leaves early once all 8000 lines are
  // there, so a slow machine gets time without holding up a fast one.
  for (int i = 0; i < 100 && CountOf(text, "\n") < kThreads * kLines; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = ReadFile(path_);
  }
  EXPECT_EQ(CountOf(text, "\n"), static_cast<size_t>(kThreads * kLines));
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("thread ", 0), 0u) << line;
    ASSERT_EQ(line.size() - line.find(" line ") - 6 - std::string(40, 'x').size(),
              line.substr(line.find(" line ") + 6).find('x'))
        << "a line cut or mixed with another: " << line;
  }
}

TEST_F(LogFileTest, BufferedLineBelowTheLevelIsDropped) {
  configure({});
  const Logger log = GetLogger("access");
  log.LogBuffered(kDebug, "not admitted");
  FlushAppenders();
  // The appender opens its file for the first line it writes, so a missing file shows that nothing
  // was admitted.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LogFileTest, ReopenAfterTheFileWasMovedWritesANewFileAndLosesNoLine) {
  configure({{"format", "message"}});
  const Logger log = GetLogger("access");
  log.Info("before");
  log.LogBuffered(kInfo, "held back before the move");
  // A rename leaves the open descriptor on the same file, so later lines still go to the .1 file.
  // The reopen writes held-back lines there before it switches, which puts the earlier buffered
  // line after the later direct one.
  fs::rename(path_, path_ + ".1");
  log.Info("after the move, before the reopen");
  ReopenAppenders();
  log.Info("after the reopen");
  log.LogBuffered(kInfo, "held back after the reopen");
  FlushAppenders();
  EXPECT_EQ(ReadFile(path_ + ".1"),
            "before\nafter the move, before the reopen\nheld back before the move\n");
  EXPECT_EQ(ReadFile(path_), "after the reopen\nheld back after the reopen\n");
}

TEST_F(LogFileTest, ReopenThatCannotOpenKeepsTheOldFile) {
  configure({{"format", "message"}});
  const Logger log = GetLogger("access");
  log.Info("one");
  fs::rename(path_, path_ + ".1");
  fs::create_directory(path_);  // a directory where the file was: no one can open it to write
  ReopenAppenders();
  log.Info("two");
  EXPECT_EQ(ReadFile(path_ + ".1"), "one\ntwo\n");
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(LogFileTest, ReopenWhileOtherThreadsWriteLosesNoLine) {
  configure({{"format", "message"}});
  const Logger log = GetLogger("access");
  log.Info("line");
  std::atomic<bool> stop{false};
  // Starts at 1 for the line logged above, which also creates the file that the first rename
  // needs.
  std::atomic<int> written{1};
  std::thread writer([&] {
    while (!stop) {
      log.Info("line");
      ++written;
    }
  });
  for (int i = 0; i < 20; ++i) {
    // rename throws when path_ is missing, so by the next round the reopen, or a line from the
    // writer, must have created the file again.
    fs::rename(path_, path_ + "." + std::to_string(i));
    ReopenAppenders();
  }
  stop = true;
  writer.join();
  size_t lines = CountOf(ReadFile(path_), "\n");
  for (int i = 0; i < 20; ++i) lines += CountOf(ReadFile(path_ + "." + std::to_string(i)), "\n");
  EXPECT_EQ(lines, static_cast<size_t>(written.load()));
}

}  // namespace
}  // namespace tarvex::logging
