// The append-only file over POSIX calls: lazy open with mkdir -p, one write per append.
#include "platform/process/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex::platform::process {
namespace {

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

AppendFile::~AppendFile() {
  const int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

int AppendFile::opened() {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  std::lock_guard lock(open_mutex_);
  fd = fd_.load(std::memory_order_relaxed);
  if (fd >= 0) return fd;  // another thread opened it meanwhile
  makeDirectories(directoryOf(path_));
  fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) fd_.store(fd, std::memory_order_release);
  return fd;
}

bool AppendFile::Append(std::string_view bytes) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = opened();
    if (fd < 0) return false;
    ssize_t n;
    do {
      n = ::write(fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return static_cast<size_t>(n) == bytes.size();
    if (errno != EBADF) return false;
    // The descriptor was closed behind our back: forget it and open the file again.
    int expected = fd;
    fd_.compare_exchange_strong(expected, -1);
  }
  return false;
}

}  // namespace tarvex::platform::process
