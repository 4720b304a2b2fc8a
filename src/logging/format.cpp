// The log line: local time, category, level name and the rendered values.
#include <csignal>
#include <cstdio>
#include <ctime>

#include "logging/internal.h"

namespace tarvex::logging {
namespace {

// Descriptions of the signals the system logs, in lower case like the rest of a line.
std::string signalDescription(int number) {
  switch (number) {
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGCHLD:
      return "child exited";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    default:
      return "signal " + std::to_string(number);
  }
}

// Appends s with line breaks, tabs and other control bytes escaped; other bytes, UTF-8
// included, are kept as they are.
void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
}

// The text of the current second is kept per thread: lines come many a second.
std::string_view formatTime(std::chrono::system_clock::time_point ts) {
  thread_local std::time_t last = -1;
  thread_local char buf[64];
  thread_local size_t len = 0;
  const std::time_t t = std::chrono::system_clock::to_time_t(ts);
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    last = t;
  }
  return std::string_view(buf, len);
}

}  // namespace

LogValue::LogValue(Signal s) : text(signalDescription(s.number)) {}

std::string_view getLogLevelStr(int64_t level) {
  switch (level) {
    case kOff:
      return "off";
    case kError:
      return "error";
    case kWarn:
      return "warn";
    case kInfo:
      return "info";
    case kDebug:
      return "debug";
    case kTrace:
      return "trace";
    default:
      return "Unknown";
  }
}

void appendMessage(std::string& out, const std::vector<LogValue>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i - 1].is_text && !values[i].is_text) out.push_back(' ');
    appendEscaped(out, values[i].text);
  }
}

std::string formatMessage(const std::vector<LogValue>& values) {
  std::string out;
  appendMessage(out, values);
  return out;
}

void appendFormatted(std::string& line, const LogEvent& event) {
  line += '[';
  line += formatTime(event.Ts);
  line += "] ";
  appendEscaped(line, event.Category);
  line += " : ";
  line += getLogLevelStr(event.Level);
  line += " - ";
  appendMessage(line, event.Data);
  line += '\n';
}

std::string format(const LogEvent& event) {
  std::string line;
  line.reserve(64 + event.Category.size());
  appendFormatted(line, event);
  return line;
}

}  // namespace tarvex::logging
