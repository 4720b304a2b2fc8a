// Pieces of the logger shared by its source files: the line format and the two appender kinds.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "platform/process/append_file.h"

namespace tarvex::logging {

// The level's name ("off" ... "trace"), "Unknown" for a number that has none.
std::string_view getLogLevelStr(int64_t level);

// The message part: values one after another, a space between two adjacent non-texts;
// control characters escaped so that one call is always one line.
std::string formatMessage(const std::vector<LogValue>& values);

// The whole line, "[time] category : level - message\n", time in local time.
std::string format(const LogEvent& event);

// Writes coloured lines to standard output; stateless.
class ConsoleAppender final : public LoggerAppender {
 public:
  void Append(const LogEvent& event) override;
  std::string GetName() const override { return "console"; }
};

// Appends plain lines to a file that it opens (creating its directory) on the first line.
// Shared by every logger naming it: the platform's append file opens it under one lock and
// writes each line in one write, so that concurrent lines never interleave.
class FileAppender final : public LoggerAppender {
 public:
  explicit FileAppender(std::string file_path) : file_(std::move(file_path)) {}
  void Append(const LogEvent& event) override;
  std::string GetName() const override { return "file:" + file_.path(); }
  const std::string& filePath() const { return file_.path(); }

 private:
  platform::process::AppendFile file_;
};

AppenderPtr makeConsoleAppender(const LogAppenderConfig& config);
AppenderPtr makeFileAppender(const LogAppenderConfig& config);

}  // namespace tarvex::logging
