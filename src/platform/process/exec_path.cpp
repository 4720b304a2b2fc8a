// Reads the executable's path from /proc/self/exe, growing the buffer for long paths.
#include "platform/process/exec_path.h"

#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

namespace tarvex::platform::process {

boost::system::result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return boost::system::error_code(errno, boost::system::system_category());
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly truncated: try again with more room
  }
}

}  // namespace tarvex::platform::process
