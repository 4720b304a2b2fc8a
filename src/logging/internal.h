// Pieces of the logger shared by its source files: the line format and the two appender kinds.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
// The same lines appended to out.
void appendFormatted(std::string& out, const LogEvent& event);
void appendMessage(std::string& out, const std::vector<LogValue>& values);

// Writes coloured lines to standard output; stateless.
class ConsoleAppender final : public LoggerAppender {
 public:
  void Append(const LogEvent& event) override;
  std::string GetName() const override { return "console"; }
};

// Appends plain lines to a file that it opens (creating its directory) on the first line.
// Shared by every logger naming it: the platform's append file opens and reopens it and
// writes whole lines in one write, so that concurrent lines never interleave. With
// message_only the line is the message alone, without time, category and level.
class FileAppender final : public LoggerAppender,
                           public std::enable_shared_from_this<FileAppender> {
 public:
  explicit FileAppender(std::string file_path, bool message_only = false);
  ~FileAppender() override;
  void Append(const LogEvent& event) override;
  void AppendBuffered(const LogEvent& event) override;
  std::error_code Reopen() override;
  void Flush() override;
  std::string GetName() const override { return "file:" + file_.path(); }
  const std::string& filePath() const { return file_.path(); }
  bool messageOnly() const { return messageOnly_; }

  // Held-back lines are written once a thread's buffer holds this much, or by the flusher
  // thread within about kFlushInterval.
  static constexpr size_t kBufferBytes = 32 * 1024;
  static constexpr std::chrono::milliseconds kFlushInterval{200};

 private:
  struct ThreadBuffer {
    std::mutex mu;
    std::string data;
  };
  ThreadBuffer& threadBuffer();
  void render(const LogEvent& event, std::string& out) const;

  platform::process::AppendFile file_;
  const bool messageOnly_;
  const uint64_t id_;
  std::mutex buffersMutex_;
  std::vector<std::shared_ptr<ThreadBuffer>> buffers_;
  std::once_flag registered_;
};

AppenderPtr makeConsoleAppender(const LogAppenderConfig& config);
AppenderPtr makeFileAppender(const LogAppenderConfig& config);

}  // namespace tarvex::logging
