// Descriptors a supervising process waits on and hands to its children: pipes, process
// descriptors that become readable when a child ends, waiting on several at once, and an
// exclusive lock on a file.
#pragma once

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::platform::process {

// Owns one descriptor; closes it when destroyed. Move-only.
class Fd final {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};
// Both ends close on exec; a child keeps one only when it is passed to Spawn explicitly.
boost::system::result<Pipe> MakePipe();

// A descriptor that becomes readable once the child `pid` has ended (it is not reaped).
boost::system::result<Fd> OpenPidFd(pid_t pid);

// Waits until one of fds is readable (or has hung up), at most timeout (nullopt: no limit).
// Returns, for each fd in order, whether it is; all false after the timeout. Interrupted waits
// are resumed.
boost::system::result<std::vector<bool>> WaitReadable(
    const std::vector<int>& fds, std::optional<std::chrono::milliseconds> timeout);

// Reads what is there, up to 64 bytes, without waiting for more: "" at the end of the stream.
boost::system::result<std::string> ReadSome(int fd);
// Writes all of data (small writes to a pipe are atomic). Retries when interrupted.
boost::system::error_code WriteAll(int fd, const std::string& data);

// Marks fd close-on-exec (true) or inheritable (false).
boost::system::error_code SetCloseOnExec(int fd, bool on);

// An exclusive lock (flock) on a file, held while the object lives and by every process that
// inherits its descriptor. The file is created (mode 0644) when missing, never truncated.
class FileLock final {
 public:
  // Fails with operation_would_block when another open file description holds the lock.
  static boost::system::result<FileLock> TryLock(const std::string& path);
  // Waits for the lock on an existing file or directory (opened read-only, never created).
  static boost::system::result<FileLock> Lock(const std::string& path);

  int Descriptor() const { return fd_.Get(); }
  // Replaces the content in place: the locked file keeps its identity (a rename would not).
  boost::system::error_code Write(const std::string& content);

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace tarvex::platform::process
