// Hop-by-hop header removal and X-Forwarded-For for the reverse proxy.
#include "platform/proxy/hop_by_hop.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/base/http_syntax.h"

namespace tarvex::platform::proxy {
namespace {

// RFC 9110 7.6.1 and the fields that older intermediaries treat the same way.
constexpr std::array<std::string_view, 9> kHopByHop = {"Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Connection",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "Te",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade"};

}  // namespace

namespace {

// Calls fn with each comma-separated token of every value of name, trimmed, empty ones
// skipped, until fn returns true; says whether it did.
template <class Fn>
bool findToken(const http::Header& h, std::string_view name, Fn fn) {
  for (const auto& [key, value] : h.Fields()) {
    if (base::EqualsIgnoreCase(key, name) && base::ForEachListElement(value, fn)) return true;
  }
  return false;
}

constexpr size_t kKeptNames = 8;
constexpr size_t kKeptNameBytes = 64;

}  // namespace

std::vector<std::string> HeaderTokens(const http::Header& h, std::string_view name) {
  std::vector<std::string> out;
  findToken(h, name, [&](std::string_view token) {
    out.emplace_back(token);
    return false;
  });
  return out;
}

bool HasToken(const http::Header& h, std::string_view name, std::string_view token) {
  return findToken(h, name, [&](std::string_view t) { return base::EqualsIgnoreCase(t, token); });
}

void RemoveHopByHop(http::Header& h) {
  // Fast path: most requests and replies carry none of these fields.
  bool any = false;
  for (const auto& [key, value] : h.Fields()) {
    for (auto name : kHopByHop) any = any || base::EqualsIgnoreCase(key, name);
  }
  if (!any) return;
  // The names Connection lists are copied out before any field goes (they are views into
  // the header), into storage the thread keeps: a client that sends "Connection: keep-alive"
  // on every request costs no allocation for it.
  thread_local std::vector<std::string> named;
  size_t count = 0;
  findToken(h, "Connection", [&](std::string_view token) {
    if (count < named.size()) {
      named[count].assign(token);
    } else {
      named.emplace_back(token);
    }
    ++count;
    return false;
  });
  for (size_t i = 0; i < count; ++i) h.Del(named[i]);
  for (auto name : kHopByHop) h.Del(name);
  // Only a few short names are kept for the next call.
  if (named.size() > kKeptNames) named.resize(kKeptNames);
  for (auto& n : named) {
    if (n.capacity() > kKeptNameBytes) std::string().swap(n);
  }
}

std::string ForwardedFor(const http::Header& h, const std::string& ip) {
  if (ip.empty()) return "";
  std::string joined;
  for (const auto& [key, value] : h.Fields()) {
    if (key != "X-Forwarded-For") continue;  // names are canonical
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  if (!joined.empty()) joined += ", ";
  joined += ip;
  return joined;
}

void AppendForwardedFor(http::Header& h, const std::string& ip) {
  if (ip.empty()) return;
  h.Set("X-Forwarded-For", ForwardedFor(h, ip));
}

}  // namespace tarvex::platform::proxy
