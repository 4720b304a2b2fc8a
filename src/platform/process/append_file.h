// A file that lines are appended to from many threads: opened on the first append (missing
// directories are made), each append is one write(2) to an O_APPEND descriptor, so concurrent
// lines never interleave and lines of other processes appending to the same file neither.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvex::platform::process {

// Thread safety: Append may run on many threads at once and beside Reopen. Appends hold the
// descriptor's lock shared, an open or reopen holds it alone, so a reopen never closes a
// descriptor that an append is writing to.
class AppendFile final {
 public:
  explicit AppendFile(std::string path) : path_(std::move(path)) {}
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends bytes in one write (more only if the kernel takes fewer). False when the file
  // cannot be opened (the next call tries again) or the write fails; a descriptor closed
  // behind the file's back is opened again once.
  bool Append(std::string_view bytes);

  // Opens the path again (log rotation: the file was moved away) and only then closes the old
  // descriptor. When the open fails the old file stays in use and the error is returned. A file
  // not opened yet is left to its first append.
  std::error_code Reopen();

  const std::string& path() const { return path_; }

 private:
  int openPath() const;

  const std::string path_;
  std::shared_mutex fd_mutex_;
  int fd_ = -1;
};

}  // namespace tarvex::platform::process
