// libFuzzer target for the static file server over an in-memory tree: any request path must
// open only cleaned names that stay under "/", and every reply's header lines must be safe to
// send. The path helpers' own contracts (clean, escape) are checked on the same bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileserver/file_server.h"
#include "platform/fileserver/file_system.h"
#include "platform/fileserver/path.h"
#include "server/memory_writer.h"
#include "utils/util.h"

namespace asio = boost::asio;
namespace fs = tarvex::platform::fileserver;
namespace http = tarvex::platform::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isClean(const std::string& name) {
  if (name.empty() || name.front() != '/') return false;
  if (name != "/" && name.back() == '/') return false;
  return name.find("//") == std::string::npos && name.find("/./") == std::string::npos &&
         name.find("/../") == std::string::npos && !name.ends_with("/.") && !name.ends_with("/..");
}

// Names whose last element starts with "d" are directories listing the fuzzed entries, "f" and
// "index.html" are files, anything else does not exist. Every name asked for is checked.
class TreeFs final : public fs::FileSystem {
 public:
  explicit TreeFs(std::vector<fs::FileInfo> entries) : entries_(std::move(entries)) {}
  boost::system::result<fs::FilePtr> Open(const std::string& name) override {
    check(isClean(name));
    check(name.find('\0') == std::string::npos);
    const std::string base = fs::BaseName(name);
    fs::FileInfo info;
    info.name = base;
    info.mtime = {1700000000, 0};
    if (name == "/" || base.starts_with('d')) return fs::NewMemoryDir(info, entries_);
    if (base.starts_with('f') || base == "index.html") {
      return fs::NewMemoryFile(info, "<p>" + name + "</p>\n");
    }
    return boost::system::error_code(ENOENT, boost::system::system_category());
  }

 private:
  std::vector<fs::FileInfo> entries_;
};

void checkPathHelpers(std::string_view path) {
  const std::string cleaned = fs::CleanPath(path);
  check(fs::CleanPath(cleaned) == cleaned);
  check(tarvex::utils::CleanPath(path) == cleaned);  // the two cleaners promise the same result
  if (path.starts_with('/')) check(isClean(cleaned));
  // An escaped path is plain URL characters with no scheme-like ':', and decodes back.
  const std::string escaped = fs::EscapeUrlPath(path);
  std::string decoded;
  for (size_t i = 0; i < escaped.size(); ++i) {
    unsigned char c = escaped[i];
    check(c > 0x20 && c < 0x7f && c != ':' && c != '<' && c != '>' && c != '"' && c != '?' &&
          c != '#' && c != '\\');
    if (c == '%') {
      check(i + 2 < escaped.size());
      decoded += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += static_cast<char>(c);
    }
  }
  check(decoded == path);
  const std::string html = fs::HtmlEscape(path);
  check(html.find_first_of("<>\"'") == std::string::npos);
}

}  // namespace

// Input: the request target on the first line, a Range header on the second, directory entry
// names on the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto line = [&input] {
    size_t nl = input.find('\n');
    std::string_view out = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    return out;
  };
  const std::string_view target = line();
  const std::string_view range = line();
  std::vector<fs::FileInfo> entries;
  while (!input.empty() && entries.size() < 64) {
    fs::FileInfo e;
    e.name = std::string(line());
    e.is_dir = e.name.starts_with('d');
    e.is_regular = !e.is_dir;
    entries.push_back(std::move(e));
  }

  checkPathHelpers(target);
  http::Request r;
  r.method = "GET";
  r.target = std::string(target);
  // A target that does not parse still gives its bytes as a decoded path, so odd bytes that a
  // connection would have refused (or HTTP/2 would pass) reach the server too.
  if (http::ParseRequestTarget(target, r.url)) r.url.path = std::string(target);
  if (!range.empty()) r.header.Set("Range", std::string(range));

  auto server = fs::FileServer(std::make_shared<TreeFs>(std::move(entries)));
  tarvex::server::MemoryResponseWriter w;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await server->ServeHTTP(w, r);
        done = true;
      },
      asio::detached);
  io.run();
  check(done);
  check(w.Status() >= 200 && w.Status() <= 599);
  for (const auto& [name, value] : w.GetHeader().Fields()) {
    check(!name.empty());
    for (const std::string* s : {&name, &value}) {
      check(s->find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    }
  }
  return 0;
}
