// The extension-to-type table: built-in web types plus the system's mime.types.
#include "platform/fileserver/mime_types.h"

#include <fstream>
#include <sstream>

namespace tarvex::platform::fileserver {
namespace {

constexpr std::string_view kSystemMimeTypes = "/etc/mime.types";

// Keys must be lower case and include the dot, because TypeByExtension lowers what it is given and
// looks it up dot and all. These types do not pass through withCharset, so text entries spell out
// their charset here.
const std::pair<const char*, const char*> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Browsers guess the charset of text without one; web content here is UTF-8.
std::string withCharset(std::string type) {
  // rfind with position 0 tests the prefix alone: "text/x-c" gains the charset, "image/svg+xml"
  // does not.
  if (type.rfind("text/", 0) == 0 && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

std::map<std::string, std::string> buildTable() {
  std::map<std::string, std::string> table;
  for (const auto& [ext, type] : kBuiltin) table.emplace(ext, type);
  std::ifstream in{std::string(kSystemMimeTypes)};
  // A system file that cannot be opened is no error: the table then holds just the built-in types.
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // emplace leaves an existing key alone, so the built-in entries must already be in: a system
    // line "application/javascript js" does not change ".js".
    for (auto& [ext, type] : ParseMimeTypes(text.str())) table.emplace(ext, withCharset(type));
  }
  return table;
}

}  // namespace

// The answer is a view into name and lives no longer than its bytes. "v1.2/readme" gives "",
// ".profile" gives ".profile" and "a." gives ".".
std::string_view Extension(std::string_view name) {
  // i stays one past the byte examined, so the unsigned count ends at 0 without wrapping.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string_view TypeByExtension(std::string_view ext) {
  // No extension needs no table: a server of extensionless names never builds it.
  if (ext.empty()) return {};
  static const std::map<std::string, std::string> table = buildTable();
  // The table never changes once built, and a thread mostly serves one kind of file after
  // another: its last answer is kept, with the extension as it was written.
  thread_local std::string last_ext;
  thread_local std::string_view last_type;
  if (ext == last_ext) return last_type;
  auto it = table.find(lower(ext));
  const std::string_view type =
      it == table.end() ? std::string_view{} : std::string_view(it->second);
  last_ext.assign(ext);
  last_type = type;
  return type;
}

std::map<std::string, std::string> ParseMimeTypes(std::string_view text) {
  std::map<std::string, std::string> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type, ext;
    // Skips blank and comment-only lines, and those whose first word has no "/". "image/jpeg jpeg
    // JPG" yields ".jpeg" and ".jpg"; a type without extensions adds nothing.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    while (words >> ext) out.emplace("." + lower(ext), type);
  }
  return out;
}

}  // namespace tarvex::platform::fileserver
