// The four request updaters and the directive-string readers.
#include "handler/proxy_updater.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

namespace tarvex::handler {
namespace {

using platform::proxy::OutgoingRequest;
using Args = std::vector<std::string>;

// Sets the outgoing URL's scheme and host[:port] from a URL. An argument that is not a URL
// with a scheme and a host leaves the URL as it is (the request then gets the proxy's 502).
RequestUpdater hostSchemas(const Args& args) {
  if (args.empty()) return nullptr;
  auto parsed = boost::urls::parse_uri(args[0]);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return [](OutgoingRequest&) {};
  }
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  std::string host(parsed->encoded_host_and_port());
  return [scheme, host](OutgoingRequest& out) {
    out.url.scheme = scheme;
    out.url.host = host;
  };
}

RequestUpdater headerOrigin(const Args&) {
  return
      [](OutgoingRequest& out) { out.header.Set("Origin", out.url.scheme + "://" + out.url.host); };
}

// Replaces as many leading bytes of the decoded path as the prefix has (their content is not
// compared) by the replacement; a shorter path is replaced whole.
RequestUpdater path(const Args& args) {
  if (args.size() < 2) return nullptr;
  size_t cut = args[0].size();
  std::string replacement = args[1];
  return [cut, replacement](OutgoingRequest& out) {
    std::string& p = out.url.path;
    std::string rest = cut < p.size() ? p.substr(cut) : std::string();
    // The escaped form follows when its first bytes are the same unescaped text; otherwise
    // it is dropped and the path is escaped afresh.
    std::string& raw = out.url.raw_path;
    if (!raw.empty()) {
      bool same_prefix =
          cut <= p.size() && raw.compare(0, cut, p, 0, cut) == 0 && raw.find('%') >= cut;
      raw = same_prefix ? platform::http::EscapePath(replacement) + raw.substr(cut) : "";
    }
    p = replacement + rest;
  };
}

// Removes the first cookie of exactly that name; the others stay, in order, in one header.
RequestUpdater removeCookie(const Args& args) {
  if (args.empty()) return nullptr;
  std::string name = args[0];
  return [name](OutgoingRequest& out) {
    auto cookies = out.Cookies();
    auto it = std::find_if(cookies.begin(), cookies.end(),
                           [&](const auto& c) { return c.first == name; });
    if (it == cookies.end()) return;
    cookies.erase(it);
    out.header.Del("Cookie");
    if (cookies.empty()) return;
    std::string joined;
    for (const auto& [n, v] : cookies) {
      if (!joined.empty()) joined += "; ";
      joined += n + "=" + v;
    }
    out.header.Set("Cookie", std::move(joined));
  };
}

}  // namespace

const std::map<std::string, ProxyRequestUpdater>& ProxyRequestUpdateMap() {
  static const std::map<std::string, ProxyRequestUpdater> table = {
      {"HostSchemas", hostSchemas},
      {"HeaderOrigin", headerOrigin},
      {"Path", path},
      {"RemoveCookie", removeCookie},
  };
  return table;
}

RequestUpdater GetUpdaterFn(const std::string& directive) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t space = directive.find(' ', start);
    pieces.push_back(directive.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  const auto& table = ProxyRequestUpdateMap();
  auto it = table.find(pieces.front());
  if (it == table.end()) return nullptr;
  return it->second(std::vector<std::string>(pieces.begin() + 1, pieces.end()));
}

std::vector<std::string> SplitDirectives(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(";\n", start);
    if (end == std::string::npos) end = text.size();
    std::string_view piece = std::string_view(text).substr(start, end - start);
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace tarvex::handler
