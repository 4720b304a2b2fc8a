// The console appender: one coloured line per event on standard output.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

// Returns the errno of the failed write, 0 when everything was written.
int writeAll(int fd, std::string_view out) {
  while (!out.empty()) {
    const ssize_t n = ::write(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    out.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool stdoutIsPipe() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// A console pipe whose reader has gone would raise SIGPIPE and end the process; logging must
// never do that, so the write runs with SIGPIPE blocked and a SIGPIPE it caused is consumed.
void writeWithoutSigpipe(std::string_view out) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  if (writeAll(STDOUT_FILENO, out) == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void ConsoleAppender::Append(const LogEvent& event) {
  const std::string_view colour = colourOf(event.Level);
  if (colour.empty()) return;  // level 0 and unnamed levels have no colour: not shown
  std::string out(colour);
  out += format(event);
  out += "\x1b[0m";
  // One write for the whole line so that concurrent lines never mix; failures are ignored.
  if (stdoutIsPipe()) {
    writeWithoutSigpipe(out);
  } else {
    writeAll(STDOUT_FILENO, out);
  }
}

AppenderPtr makeConsoleAppender(const LogAppenderConfig&) {
  return std::make_shared<ConsoleAppender>();
}

}  // namespace tarvex::logging
