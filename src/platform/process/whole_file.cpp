// Whole-file read and rename-based replacement over POSIX calls.
#include "platform/process/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarvex::platform::process {
namespace {

boost::system::error_code lastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

boost::system::error_code writeAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

boost::system::result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lastError();
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = lastError();
      close(fd);
      return ec;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

boost::system::error_code ReplaceFile(const std::string& path, const std::string& content,
                                      mode_t mode) {
  // The pid in the name keeps two processes replacing the same file from sharing a temp file.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return lastError();
  boost::system::error_code ec = writeAll(fd, content);
  if (!ec && fchmod(fd, mode) != 0) ec = lastError();  // exact bits, whatever the umask
  if (close(fd) != 0 && !ec) ec = lastError();
  if (!ec && rename(tmp.c_str(), path.c_str()) != 0) ec = lastError();
  if (ec) unlink(tmp.c_str());
  return ec;
}

}  // namespace tarvex::platform::process
