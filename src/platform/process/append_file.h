// A file that lines are appended to from many threads: opened on the first append (missing
// directories are made), each append is one write(2) to an O_APPEND descriptor, so concurrent
// lines never interleave and lines of other processes appending to the same file neither.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvex::platform::process {

// Thread safety: Append may run on many threads at once; the open runs under one lock.
class AppendFile final {
 public:
  explicit AppendFile(std::string path) : path_(std::move(path)) {}
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends bytes in one write. False when the file cannot be opened (the next call tries
  // again) or the write fails; a descriptor closed behind the file's back is opened again once.
  bool Append(std::string_view bytes);

  const std::string& path() const { return path_; }

 private:
  int opened();

  const std::string path_;
  std::mutex open_mutex_;
  std::atomic<int> fd_{-1};
};

}  // namespace tarvex::platform::process
