// Files for tests: a temporary directory that cleans up after itself, whole-file reads and
// writes, a process's /proc entries, and counting what a text holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tarvex::test {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file's bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Occurrences of needle in haystack, overlapping ones included.
size_t CountOf(const std::string& haystack, const std::string& needle);
// Replaces the file's content; throws when it cannot be written.
void WriteFile(const std::string& path, const std::string& content);

// /proc/<pid>/<name> ("status", "cmdline", "environ"...); "" once the process is gone.
std::string ReadProcFile(pid_t pid, const std::string& name);
// The entries of a NUL-separated /proc file (cmdline, environ).
std::vector<std::string> SplitNul(const std::string& s);

}  // namespace tarvex::test
