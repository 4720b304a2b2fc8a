// Category loggers: a category name, a level and appenders, handed out by name from a
// process-wide registry that Configure fills once at start.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace tarvex::logging {

// Level numbers: off 0, error 1, warn 2, info 3, debug 4, trace 5.
enum Level : int64_t { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// A signal number logged by its description ("terminated", "hangup", "interrupt").
struct Signal {
  int number;
};

// One logged value, rendered to text when the call is admitted. Texts keep their kind so the
// formatter knows where to put spaces; control characters in texts are escaped when rendered.
struct LogValue {
  bool is_text = false;
  std::string text;

  LogValue(const char* s) : is_text(true), text(s ? s : "") {}
  LogValue(std::string_view s) : is_text(true), text(s) {}
  LogValue(const std::string& s) : is_text(true), text(s) {}
  LogValue(const boost::system::error_code& ec) : text(ec.message()) {}
  LogValue(const std::error_code& ec) : text(ec.message()) {}
  LogValue(const std::exception& e) : text(e.what()) {}
  LogValue(Signal s);
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  LogValue(T v) : text(std::to_string(v)) {}
  LogValue(bool b) : text(b ? "true" : "false") {}
};

struct LogEvent {
  std::string_view Category;
  std::chrono::system_clock::time_point Ts;
  int64_t Level;
  const std::vector<LogValue>& Data;
};

class LoggerAppender {
 public:
  virtual ~LoggerAppender() = default;
  virtual void Append(const LogEvent& event) = 0;
  virtual std::string GetName() const = 0;
  // Like Append, but the line may wait a moment in a buffer of the calling thread and go out
  // with others in one write (whole lines always). For lines that come at the request rate.
  virtual void AppendBuffered(const LogEvent& event) { Append(event); }
  // Opens the appender's file again by its path (after it was moved away). On failure the
  // old file stays in use and the error is returned. Nothing for an appender without a file.
  virtual std::error_code Reopen() { return {}; }
  // Writes the lines every thread holds back, now.
  virtual void Flush() {}
};
using AppenderPtr = std::shared_ptr<LoggerAppender>;

// Configuration records: the "logging" section of config.json.
struct LogAppenderConfig {
  std::string Type;
  std::map<std::string, boost::json::value> Options;  // option name to any JSON value
};
struct LogConfig {
  std::string Level;
  std::vector<std::string> Appenders;
};
struct LoggersConfig {
  std::map<std::string, LogAppenderConfig> Appenders;
  std::map<std::string, LogConfig> Categories;
};

// A logger is a value; copies share their appender instances.
class Logger {
 public:
  Logger() = default;
  Logger(std::string category, int64_t level,
         std::shared_ptr<const std::vector<AppenderPtr>> appenders)
      : category_(std::move(category)), level_(level), appenders_(std::move(appenders)) {}

  // A call whose level the logger does not admit costs one comparison.
  template <class... T>
  void log(int64_t level, const T&... values) const {
    if (level_ < level) return;
    emit(level, std::vector<LogValue>{LogValue(values)...});
  }
  // One message already rendered by the caller, which must check level() first so that a
  // line that is not admitted costs no formatting. Goes out through AppendBuffered.
  void LogBuffered(int64_t level, std::string_view message) const;

  template <class... T>
  void Error(const T&... v) const {
    log(kError, v...);
  }
  template <class... T>
  void Warn(const T&... v) const {
    log(kWarn, v...);
  }
  template <class... T>
  void Info(const T&... v) const {
    log(kInfo, v...);
  }
  template <class... T>
  void Debug(const T&... v) const {
    log(kDebug, v...);
  }

  const std::string& category() const { return category_; }
  int64_t level() const { return level_; }
  const std::vector<AppenderPtr>& appenders() const;
  // The same level and appenders under another category name.
  Logger WithCategory(std::string category) const {
    return Logger(std::move(category), level_, appenders_);
  }

 private:
  void emit(int64_t level, const std::vector<LogValue>& values) const;

  std::string category_;
  int64_t level_ = kError;
  std::shared_ptr<const std::vector<AppenderPtr>> appenders_;
};

// Returns the logger of a category (cached, configured, or built from "default").
// Never fails; safe from any thread once start-up is over.
Logger GetLogger(std::string_view category);

// Builds the appenders and the configured loggers. Start-up only, before serving.
void Configure(const LoggersConfig& config);

// A number that changes whenever Configure or ResetRegistry runs: a caller that keeps a logger
// (per thread, for a hot path) takes it afresh when this differs from when it took it.
uint64_t RegistryGeneration();

// Every configured appender reopens its file (log rotation); failures are logged in category
// "main" and leave that appender on its old file. Safe while other threads log.
void ReopenAppenders();
// Writes every held-back line of every configured appender (before the process ends).
void FlushAppenders();

using AppenderFactory = AppenderPtr (*)(const LogAppenderConfig&);
// Enters a factory for an appender "type", replacing an earlier one. Start-up only.
void RegistAppender(const std::string& type, AppenderFactory factory);

// Puts the registry back to its start-up state (built-in factories, no configuration, empty
// cache). For tests; never while other threads log.
void ResetRegistry();

}  // namespace tarvex::logging
