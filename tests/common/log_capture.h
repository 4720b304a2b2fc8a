// Log lines for tests to look at: while a LogCapture lives, the categories it names log at the
// given level (and above) into it, and nowhere else.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace tarvex::test {

// One logged event: its category, its level (logging::kInfo...) and its message as a log line
// writes it (logging::formatMessage).
struct LoggedLine {
  std::string category;
  int64_t level = 0;
  std::string message;
  bool operator==(const LoggedLine&) const = default;
};
std::ostream& operator<<(std::ostream& out, const LoggedLine& line);

// Resets the logger registry and configures each named category (to its level) on one appender
// that keeps every event; the destructor resets the registry again. Lines logged from any
// thread are kept. Make it before anything that takes a logger, and end the threads that log
// before it goes (the registry is not reset under a logging thread).
class LogCapture {
 public:
  explicit LogCapture(const std::map<std::string, std::string>& levels);  // category -> level
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> Lines() const;
  // The messages of the lines that category logged at level, in order.
  std::vector<std::string> Messages(const std::string& category, int64_t level) const;
  bool Has(const LoggedLine& line) const;
  void Clear();

  struct Sink {
    mutable std::mutex mu;
    std::vector<LoggedLine> lines;
  };

 private:
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace tarvex::test
