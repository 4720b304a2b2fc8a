// Lexical cleaning and joining of slash-separated paths.
#include "platform/fileserver/path.h"

#include <vector>

namespace tarvex::platform::fileserver {

namespace {

// Whether path is already its own cleaned form: no empty, "." or ".." element and no trailing
// "/" ("/" itself excepted). Most names a server sees are, and need no rebuilding.
bool isClean(std::string_view path) {
  const size_t n = path.size();
  if (n == 0) return false;
  const char* p = path.data();
  if (n == 1 && p[0] == '/') return true;
  if (p[n - 1] == '/') return false;
  // One pass over the bytes: each element, ended by a '/' or the end, must be neither empty,
  // nor ".", nor "..".
  size_t start = p[0] == '/' ? 1 : 0;  // of the element under way
  for (size_t i = start; i <= n; ++i) {
    if (i < n && p[i] != '/') continue;
    const size_t len = i - start;
    if (len == 0 || (len <= 2 && p[start] == '.' && p[i - 1] == '.')) return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which nothing may pop
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out;
  JoinPathTo(out, a, b);
  return out;
}

void JoinPathTo(std::string& out, std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) {
    out = a.empty() && b.empty() ? "" : CleanPath(a.empty() ? b : a);
    return;
  }
  out.assign(a);
  out += '/';
  out += b;
  // a is mostly the same root again and again, so the thread keeps the last a of a clean
  // join (a join is clean only when a is, and a is not "/"): joined with a clean relative b, it
  // makes a clean path with no look at a.
  thread_local std::string clean_a;
  if (a == clean_a && b.front() != '/' && isClean(b)) return;
  if (!isClean(out)) {
    out = CleanPath(out);
  } else {
    clean_a.assign(a);
  }
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  size_t start = path.find_last_of('/', end);
  start = start == std::string_view::npos ? 0 : start + 1;
  return std::string(path.substr(start, end - start + 1));
}

}  // namespace tarvex::platform::fileserver
