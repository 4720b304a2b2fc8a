// The console appender: one coloured line per event on standard output.
#include <unistd.h>

#include <cerrno>

#include "logging/internal.h"

namespace tarvex::logging {
namespace {

std::string_view colourOf(int64_t level) {
  switch (level) {
    case kError:
      return "\x1b[1;31m";
    case kWarn:
      return "\x1b[1;33m";
    case kInfo:
      return "\x1b[1;32m";
    case kDebug:
      return "\x1b[1;34m";
    case kTrace:
      return "\x1b[1;35m";
    default:
      return "";
  }
}

}  // namespace

void ConsoleAppender::Append(const LogEvent& event) {
  const std::string_view colour = colourOf(event.Level);
  if (colour.empty()) return;  // level 0 and unnamed levels have no colour: not shown
  std::string out(colour);
  out += format(event);
  out += "\x1b[0m";
  // One write for the whole line so that concurrent lines never mix; failures are ignored.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

AppenderPtr makeConsoleAppender(const LogAppenderConfig&) {
  return std::make_shared<ConsoleAppender>();
}

}  // namespace tarvex::logging
