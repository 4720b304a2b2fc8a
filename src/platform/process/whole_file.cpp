// Whole-file read and the durable rename-based replacement over POSIX calls.
#include "platform/process/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tarvex::platform::process {
namespace {

// Reads files whole and replaces them by renaming a finished copy over the old one. ReplaceFile
// first follows links to the real target, then prepares a temporary file in that target's
// directory, and only a fully written and synced copy reaches the rename. Its first error is
// carried through the remaining steps, so the descriptor is closed and the temporary file removed
// on each failure after creation.
boost::system::error_code lastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

// write may accept only part: if 4 of 10 bytes go out, the view shrinks to the last 6 and the loop
// continues. An interrupted call is repeated with the same bytes.
boost::system::error_code writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// "/etc/a.conf" gives "/etc", "/a.conf" gives "/" and a bare "a.conf" gives ".".
std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a link chain ends at (which need not exist).
boost::system::result<std::string> resolveLinks(std::string path) {
  // The limit ends link cycles, which come back as ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return lastError();
    }
    if (!S_ISLNK(st.st_mode)) return path;
    // Some filesystems, /proc among them, report a link size of 0, hence the fallback length.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return lastError();
    target.resize(static_cast<size_t>(n));
    // A relative target counts from the link's own directory: /etc/a pointing to b/c becomes
    // /etc/b/c.
    path = !target.empty() && target.front() == '/' ? target : directoryOf(path) + "/" + target;
  }
  return boost::system::error_code(ELOOP, boost::system::system_category());
}

}  // namespace

boost::system::result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lastError();
  std::string out;
  char buf[4096];
  // Reads to end of file without asking for the size first, so files that report size 0, as in
  // /proc, also come back whole.
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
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

boost::system::error_code ReplaceFile(const std::string& path, std::string_view content,
                                      mode_t new_mode) {
  auto resolved = resolveLinks(path);
  if (!resolved) return resolved.error();
  const std::string target = *resolved;
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return lastError();

  const std::string dir = directoryOf(target);
  // Placed beside the target because rename cannot cross filesystems. For /etc/app.conf the
  // template is /etc/.app.conf.XXXXXX; without a slash, npos + 1 wraps to 0 and the whole name is
  // used.
  std::string tmp = dir + "/." + target.substr(target.find_last_of('/') + 1) + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return lastError();
  boost::system::error_code ec;
  // mkstemp creates the file with mode 0600, and fchmod, unlike open, is not subject to the umask.
  // The mask strips the file type bits from st_mode.
  if (::fchmod(fd, exists ? (old.st_mode & 07777) : new_mode) != 0) ec = lastError();
  if (!ec && exists) (void)!::fchown(fd, old.st_uid, old.st_gid);
  if (!ec) ec = writeAll(fd, content);
  // Must precede the rename, or a crash could leave the final name on data that never reached the
  // disk.
  if (!ec && ::fsync(fd) != 0) ec = lastError();
  if (::close(fd) != 0 && !ec) ec = lastError();
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = lastError();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  // The rename changes the directory, not the file, so syncing the file alone does not make the
  // new name durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tarvex::platform::process
