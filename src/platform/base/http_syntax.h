// HTTP syntax shared by the shared-port matcher, HTTP/1, HTTP/2, the proxy and the file server:
// byte classes, ASCII case folding, optional white space, comma-separated lists and
// Content-Length. One home, so that framing rules cannot drift between the protocols.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tarvex::platform::base {

namespace tokendetail {
// One table lookup per byte: header names are checked on every request and every response.
inline constexpr std::array<bool, 256> kTokenTable = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c :
       {'!', '#', '$', '%', '&', '\'', '*', '+', '-', '.', '^', '_', '`', '|', '~'})
    t[c] = true;
  return t;
}();
}  // namespace tokendetail

// RFC 9110 5.6.2: tchar, the bytes of a token (header names, methods, cookie names mostly).
constexpr bool IsTokenChar(unsigned char c) { return tokendetail::kTokenTable[c]; }

// RFC 6265 4.1.1: a cookie-name is a token: visible ASCII without separators.
constexpr bool IsCookieNameByte(unsigned char c) { return c > 0x20 && c < 0x7F && IsTokenChar(c); }

// ASCII lower case; every other byte unchanged (RFC 9110 5.1: names ignore case, locale never).
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Case-insensitive ASCII comparison of field names, tokens and coding names.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names are mostly compared as they are written (canonically): bytes first.
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// RFC 9110 5.6.3: OWS = *( SP / HTAB ).
constexpr bool IsOws(char c) { return c == ' ' || c == '\t'; }

constexpr std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsOws(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 9110 5.6.1: a #list. Calls fn with each element, OWS trimmed and empty ones skipped, until
// fn returns true; says whether it did.
template <class Fn>
constexpr bool ForEachListElement(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view element = TrimOws(list.substr(0, comma));
    if (!element.empty() && fn(element)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Whether the list holds token, compared without regard to case ("close" in a Connection).
inline bool ListHasToken(std::string_view list, std::string_view token) {
  return ForEachListElement(list, [&](std::string_view e) { return EqualsIgnoreCase(e, token); });
}

// RFC 9110 8.6: Content-Length = 1*DIGIT. Nothing for anything else: empty, a sign, white
// space, a list ("5, 5"), or a number past 2^64 - 1.
inline std::optional<uint64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace tarvex::platform::base
