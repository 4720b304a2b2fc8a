// The file appender: opens its file on the first line (creating missing directories) and
// appends one plain line per event.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "logging/internal.h"

namespace tarvex::logging {
namespace {

constexpr const char* kDefaultFile = "default.log";

// mkdir -p with mode 0755 for every directory it has to make.
void makeDirectories(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeDirectories(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0755);
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FileAppender::~FileAppender() {
  const int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

int FileAppender::openedFile() {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  std::lock_guard lock(openMutex_);
  fd = fd_.load(std::memory_order_relaxed);
  if (fd >= 0) return fd;  // another thread opened it meanwhile
  makeDirectories(directoryOf(filePath_));
  fd = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) fd_.store(fd, std::memory_order_release);
  return fd;  // -1: this line is lost; the next one tries again
}

void FileAppender::Append(const LogEvent& event) {
  const std::string line = format(event);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = openedFile();
    if (fd < 0) return;
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n >= 0 || errno != EBADF) return;
    // The descriptor was closed behind our back: forget it and open the file again.
    int expected = fd;
    fd_.compare_exchange_strong(expected, -1);
  }
}

AppenderPtr makeFileAppender(const LogAppenderConfig& config) {
  std::string path = kDefaultFile;
  // A "file" option that is not a text falls back to the default like a missing one.
  if (auto it = config.Options.find("file"); it != config.Options.end() && it->second.is_string())
    path = std::string(it->second.get_string());
  return std::make_shared<FileAppender>(std::move(path));
}

}  // namespace tarvex::logging
