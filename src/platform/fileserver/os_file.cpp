// Files of the operating system behind the File interface: the one place of the file server
// that calls open, fstat, lstat, pread and readdir.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileserver/file_system.h"

namespace tarvex::platform::fileserver {
namespace {

namespace sys = boost::system;

sys::error_code lastError() { return sys::error_code(errno, sys::system_category()); }

std::string baseName(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  auto start = path.find_last_of('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

class OsFile final : public File {
 public:
  OsFile(int fd, FileInfo info) : fd_(fd), info_(std::move(info)) {}
  ~OsFile() override { ::close(fd_); }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // The status taken right after the open: one request serves one moment's view of the file,
  // and a second fstat per request would cost a system call for nothing.
  sys::result<FileInfo> Stat() override { return info_; }
  const FileInfo* Info() const override { return &info_; }

  sys::result<size_t> ReadAt(char* buf, size_t size, uint64_t offset) override {
    for (;;) {
      ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return lastError();
    }
  }

  sys::result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return lastError();
    }
  }

  sys::result<std::vector<FileInfo>> ReadDir() override {
    // fdopendir takes ownership of its descriptor, so it gets a duplicate of ours.
    int dup_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return lastError();
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
      auto ec = lastError();
      ::close(dup_fd);
      return ec;
    }
    ::rewinddir(dir);  // the duplicate shares our offset, which an earlier listing moved
    std::vector<FileInfo> entries;
    sys::error_code ec;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) ec = lastError();
        break;
      }
      std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;  // removed while we were listing
      }
      entries.push_back(ToFileInfo(st, std::move(name)));
    }
    ::closedir(dir);
    if (ec) return ec;
    return entries;
  }

  int fd() const override { return fd_; }

 private:
  int fd_;
  FileInfo info_;
};

}  // namespace

FileInfo ToFileInfo(const struct stat& st, std::string name) {
  FileInfo info;
  info.name = std::move(name);
  info.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  info.mtime = st.st_mtim;
  info.ctime = st.st_ctim;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.mode = st.st_mode;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

sys::result<FilePtr> OpenOsFile(const std::string& path) {
  // A C string ends at the first NUL: "a.txt\0.png" must not open "a.txt".
  if (path.empty() || path.find('\0') != std::string::npos) {
    return sys::error_code(EINVAL, sys::system_category());
  }
  // O_NOFOLLOW closes the gap between a caller's lstat and this open; O_NONBLOCK keeps a FIFO
  // from stalling the event loop in open (it has no effect on regular files).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return lastError();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto ec = lastError();
    ::close(fd);
    return ec;
  }
  return FilePtr(std::make_unique<OsFile>(fd, ToFileInfo(st, baseName(path))));
}

std::pair<struct stat, sys::error_code> StatPath(const std::string& path, bool follow_links) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  if (path.find('\0') != std::string::npos) {
    return {st, sys::error_code(EINVAL, sys::system_category())};
  }
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return {st, lastError()};
  return {st, {}};
}

}  // namespace tarvex::platform::fileserver
