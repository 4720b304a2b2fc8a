/*
 * Routes log events into memory through an appender type registered under the name "capture". The
 * constructor resets the registry, registers the factory and then configures the categories, in
 * that order, and a static slot carries the sink to the factory, whose signature has no room for
 * it. The appender and the LogCapture share that sink, whose mutex guards the lines.
 */
#include "common/log_capture.h"

#include <algorithm>

#include "logging/internal.h"
#include "logging/logger.h"

namespace tarvex::test {
namespace {

class CaptureAppender final : public logging::LoggerAppender {
 public:
  explicit CaptureAppender(std::shared_ptr<LogCapture::Sink> sink) : sink_(std::move(sink)) {}
  void Append(const logging::LogEvent& e) override {
    // The line is built before the lock is taken, so formatting never holds up another logging
    // thread.
    LoggedLine line{std::string(e.Category), e.Level, logging::formatMessage(e.Data)};
    std::lock_guard lock(sink_->mu);
    sink_->lines.push_back(std::move(line));
  }
  std::string GetName() const override { return "capture"; }

 private:
  std::shared_ptr<LogCapture::Sink> sink_;
};

// The factory is a plain function: the capture being made hands it its sink here.
std::shared_ptr<LogCapture::Sink>& sinkBeingMade() {
  static std::shared_ptr<LogCapture::Sink> sink;
  return sink;
}

logging::AppenderPtr makeCapture(const logging::LogAppenderConfig&) {
  return std::make_shared<CaptureAppender>(sinkBeingMade());
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const LoggedLine& line) {
  return out << line.category << "/" << logging::getLogLevelStr(line.level) << ": " << line.message;
}

LogCapture::LogCapture(const std::map<std::string, std::string>& levels) {
  logging::ResetRegistry();
  logging::RegistAppender("capture", makeCapture);
  logging::LoggersConfig config;
  config.Appenders["capture"].Type = "capture";
  for (const auto& [category, level] : levels) config.Categories[category] = {level, {"capture"}};
  // The slot must be filled before Configure, which builds the appender from it, and is emptied
  // afterwards so that the static does not keep the sink alive.
  sinkBeingMade() = sink_;
  logging::Configure(config);
  sinkBeingMade().reset();
}

LogCapture::~LogCapture() { logging::ResetRegistry(); }

std::vector<LoggedLine> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

std::vector<std::string> LogCapture::Messages(const std::string& category, int64_t level) const {
  std::vector<std::string> out;
  // Lines() returns a copy, so the mutex is not held during the loop; the level must match
  // exactly.
  for (const LoggedLine& l : Lines())
    if (l.category == category && l.level == level) out.push_back(l.message);
  return out;
}

bool LogCapture::Has(const LoggedLine& line) const {
  const auto lines = Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void LogCapture::Clear() {
  std::lock_guard lock(sink_->mu);
  sink_->lines.clear();
}

}  // namespace tarvex::test
