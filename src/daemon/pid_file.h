// The supervisor's pid file: its name beside the executable, reading and writing its content.
#pragma once

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace tarvex::daemon {

// The executable's path with the extension of its last element removed, plus ".pid". The
// extension runs from the last "." of the last element; a "." in a directory does not count.
std::string PidFilePath(std::string_view executable);

// The pid in a pid file's content: decimal digits and nothing else, no sign, no line break.
// Anything else, 0 itself and numbers beyond the range of a pid give 0. A negative or zero pid must
// never come out of here: kill(2) would read it as a process group or "every process".
pid_t ParsePid(std::string_view content);

// Reads the pid file; 0 when it cannot be read or does not hold a pid.
pid_t ReadPidFile(const std::string& path);

// Replaces the pid file with `pid` in decimal (mode 0644), so that a reader never sees a part.
boost::system::error_code WritePidFile(const std::string& path, pid_t pid);

}  // namespace tarvex::daemon
