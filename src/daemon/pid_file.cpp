// Pid file name rule, parsing and atomic writing.
#include "daemon/pid_file.h"

#include <charconv>

#include "platform/process/whole_file.h"

namespace tarvex::daemon {

std::string PidFilePath(std::string_view executable) {
  size_t slash = executable.rfind('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = executable.rfind('.');
  // A dot left of name_start belongs to a directory: "/a.d/tool" gives "/a.d/tool.pid", and
  // "/a.d/tool.bin" gives the same.
  if (dot != std::string_view::npos && dot >= name_start) executable = executable.substr(0, dot);
  return std::string(executable) + ".pid";
}

pid_t ParsePid(std::string_view content) {
  if (content.empty()) return 0;
  // from_chars alone would accept a minus sign and stop without an error at a line break, so both
  // are refused here.
  for (char c : content) {
    if (c < '0' || c > '9') return 0;
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(content.data(), content.data() + content.size(), pid);
  // Digits too large for pid_t set ec; "000" parses but fails the last test.
  if (ec != std::errc() || end != content.data() + content.size() || pid <= 0) return 0;
  return pid;
}

pid_t ReadPidFile(const std::string& path) {
  auto content = platform::process::ReadWholeFile(path);
  if (!content) return 0;
  return ParsePid(*content);
}

boost::system::error_code WritePidFile(const std::string& path, pid_t pid) {
  // to_string adds no line break, which ParsePid would refuse.
  return platform::process::ReplaceFile(path, std::to_string(pid));
}

}  // namespace tarvex::daemon
