// Route patterns: parsing with Boost.URL, compiling with RE2, matching a request path.
#include "server/url.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "logging/logger.h"

namespace tarvex::server {
namespace {

// Bytes that RFC 3986 allows in a URI reference as they are: unreserved, sub-delims, ":" "@"
// "/" "?" "#", and "%" which starts an escape.
bool keptAsIs(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?#%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The path of text read as a URL reference: escapes decoded, "?" or "#" ends it. Bytes a strict
// RFC 3986 parser refuses but a browser sends on (space, non-ASCII) are escaped first, so only
// control characters and broken escapes fail.
bool referencePath(std::string_view text, std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
    if (keptAsIs(c)) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return false;
  path = parsed->path();
  return true;
}

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

UrlParamMatcher ParseUrl(std::string_view pattern) {
  UrlParamMatcher m;
  std::string path;
  // Patterns are fixed texts of the program; one that is no URL reference is taken as it is.
  if (!referencePath(pattern, path)) path = std::string(pattern);
  if (path.empty() || path == "/") return m;
  std::vector<std::string> segments = splitSegments(path);
  std::string expr = "^";
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string& seg = segments[i];
    if (seg.starts_with(":")) {
      m.Params.push_back(seg.substr(1));
      seg = "(?P<" + seg.substr(1) + ">.*)";
    }
    if (i > 0) expr += '/';
    expr += seg;
  }
  if (m.Params.empty()) return m;
  expr += '$';
  // Latin-1 so that "." takes any byte but a line feed, whatever the bytes of the path.
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  auto re = std::make_shared<RE2>(expr, options);
  if (re->ok()) m.Reg = std::move(re);
  return m;
}

std::pair<std::optional<UrlParams>, bool> MatchUrlParam(std::string_view u,
                                                        const UrlParamMatcher* matcher) {
  logging::GetLogger("URLMatcher").Debug("Match for ", u);
  if (matcher == nullptr || !matcher->Reg) return {std::nullopt, false};
  std::string path;
  if (!referencePath(u, path)) return {std::nullopt, false};
  if (path.empty() || path == "/") return {std::nullopt, false};
  const RE2& re = *matcher->Reg;
  std::vector<re2::StringPiece> groups(re.NumberOfCapturingGroups() + 1);
  if (!re.Match(path, 0, path.size(), RE2::UNANCHORED, groups.data(),
                static_cast<int>(groups.size()))) {
    return {std::nullopt, false};
  }
  UrlParams params;
  for (size_t k = 0; k < matcher->Params.size(); ++k) {
    const size_t g = k + 1;
    params[matcher->Params[k]] = g < groups.size() ? std::string(groups[g]) : std::string();
  }
  return {std::move(params), true};
}

}  // namespace tarvex::server
