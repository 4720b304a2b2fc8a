// The executable's directory and lexical path normalisation.
#include "utils/util.h"

#include <boost/system/system_error.hpp>
#include <vector>

#include "platform/process/exec_path.h"

namespace tarvex::utils {

boost::system::result<std::string> GetExecDir() {
  auto path = platform::process::ExecutablePath();
  if (!path) return path.error();
  const auto slash = path->find_last_of('/');
  if (slash == std::string::npos) return std::string(".");
  return slash == 0 ? std::string("/") : path->substr(0, slash);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path cannot climb above its start lexically
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string NormalizePathFrom(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string joined(base);
  joined += '/';
  joined += path;
  return CleanPath(joined);
}

std::string NormalizePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  // The directory cannot change while the process runs; learning it once also keeps it right
  // if the executable file is later replaced or removed.
  static const boost::system::result<std::string> dir = GetExecDir();
  if (!dir) throw boost::system::system_error(dir.error(), "executable directory");
  return NormalizePathFrom(*dir, path);
}

}  // namespace tarvex::utils
