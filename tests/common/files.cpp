/*
 * Gives tests scratch files and text from /proc through whole-file reads and writes. A failed read
 * comes back as an empty string, so callers can poll for a file that does not exist yet, while a
 * failed write or directory creation throws.
 */
#include "common/files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvex::test {

TempDir::TempDir() {
  std::string tmpl = "/tmp/tarvex-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code remove_all reports failure there rather than by a filesystem_error, which
  // must not leave a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each match, so "aa" is found twice in "aaa".
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadProcFile(pid_t pid, const std::string& name) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < s.size()) {
    size_t end = s.find('\0', from);
    // A last entry without its NUL still counts, and a final NUL adds no empty entry: "a\0b\0" and
    // "a\0b" both give a and b.
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

}  // namespace tarvex::test
