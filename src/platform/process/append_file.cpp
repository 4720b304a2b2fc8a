// The append-only file over POSIX calls: lazy open with mkdir -p, one write per append.
#include "platform/process/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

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
  if (fd_ >= 0) ::close(fd_);
}

int AppendFile::openPath() const {
  makeDirectories(directoryOf(path_));
  return ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// 0, or the errno of the write that failed.
static int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

bool AppendFile::Append(std::string_view bytes) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int stale = -1;
    {
      std::shared_lock lock(fd_mutex_);
      if (fd_ >= 0) {
        const int err = writeAll(fd_, bytes);
        if (err != EBADF) return err == 0;
        stale = fd_;
      }
    }
    std::unique_lock lock(fd_mutex_);
    if (fd_ == stale) fd_ = -1;  // closed behind our back: forget it and open the file again
    if (fd_ < 0) fd_ = openPath();
    if (fd_ < 0) return false;
  }
  return false;
}

std::error_code AppendFile::Reopen() {
  {
    std::shared_lock lock(fd_mutex_);
    if (fd_ < 0) return {};
  }
  const int fresh = openPath();
  if (fresh < 0) return std::error_code(errno, std::generic_category());
  int old;
  {
    std::unique_lock lock(fd_mutex_);
    old = fd_;
    fd_ = fresh;
  }
  // No append holds the old descriptor any more: they all take the lock shared.
  if (old >= 0) ::close(old);
  return {};
}

}  // namespace tarvex::platform::process
