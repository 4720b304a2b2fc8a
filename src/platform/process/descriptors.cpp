// Pipes, process descriptors, poll and flock over the system calls.
#include "platform/process/descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tarvex::platform::process {

namespace {
// Must run straight after the failing call, since a later system call may overwrite errno. In a
// return statement the error is built before local Fd objects close, so their close cannot change
// it.
boost::system::error_code lastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}
}  // namespace

// Clearing fd_ makes a second Reset, or the destructor after it, do nothing instead of closing a
// number the kernel may have given to another file.
void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

boost::system::result<Pipe> MakePipe() {
  int fds[2];
  // pipe2 sets the flag as it creates the pipe, so a fork and exec on another thread cannot
  // inherit the ends in between.
  if (pipe2(fds, O_CLOEXEC) != 0) return lastError();
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

boost::system::result<Fd> OpenPidFd(pid_t pid) {
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return lastError();
  (void)SetCloseOnExec(static_cast<int>(fd), true);
  return Fd(static_cast<int>(fd));
}

boost::system::result<std::vector<bool>> WaitReadable(
    const std::vector<int>& fds, std::optional<std::chrono::milliseconds> timeout) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  // Fixed once, before the loop, so that interrupted waits don't extend the total: with a 500 ms
  // timeout and a signal after 200 ms, the next poll waits about 300 ms. Without a timeout the
  // deadline is not consulted and wait_ms stays -1, which blocks indefinitely.
  auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::hours(0));
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int n = ::poll(polled.data(), polled.size(), wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    std::vector<bool> out;
    out.reserve(polled.size());
    // Any returned event counts, not just POLLIN: poll also reports hang-ups and errors that were
    // not asked for, and the caller must wake for those too.
    for (const auto& p : polled) out.push_back(p.revents != 0);
    return out;
  }
}

boost::system::result<std::string> ReadSome(int fd) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
    if (errno != EINTR) return lastError();
  }
}

boost::system::error_code WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    done += static_cast<size_t>(n);
  }
  return {};
}

boost::system::error_code SetCloseOnExec(int fd, bool on) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return lastError();
  // Changes the one bit and writes the other descriptor flags back as they were.
  flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (fcntl(fd, F_SETFD, flags) != 0) return lastError();
  return {};
}

boost::system::result<FileLock> FileLock::TryLock(const std::string& path) {
  // Opened without O_TRUNC because the lock is not held yet: a failed attempt must leave the
  // holder's content alone.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return lastError();
  while (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return lastError();  // EWOULDBLOCK: held elsewhere
  }
  return FileLock(std::move(fd));
}

boost::system::result<FileLock> FileLock::Lock(const std::string& path) {
  // Read-only because a directory cannot be opened for writing. Write therefore needs a lock
  // obtained from TryLock.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return lastError();
  while (flock(fd.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return lastError();
  }
  return FileLock(std::move(fd));
}

boost::system::error_code FileLock::Write(const std::string& content) {
  // Written first and cut after, so that a reader never finds the file empty.
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n =
        ::pwrite(fd_.Get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    done += static_cast<size_t>(n);
  }
  // Cuts off what is left of longer old content: writing "abc" over "0123456789" gives
  // "abc3456789" until this call shortens it to "abc".
  if (ftruncate(fd_.Get(), static_cast<off_t>(content.size())) != 0) return lastError();
  return {};
}

}  // namespace tarvex::platform::process
