// HTTP syntax shared by the shared-port matcher, HTTP/1, HTTP/2, the proxy and the file server:
// byte classes, ASCII case folding, optional white space, comma-separated lists and
// Content-Length. One home, so that framing rules cannot drift between the protocols.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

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

namespace tokendetail {
// Whether the two words of n bytes each at a and b, one at the start and one at the end
// (overlapping when n is less than two words), are the same.
template <class Word>
[[gnu::always_inline]] inline bool sameEnds(const char* a, const char* b, size_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(Word));
  std::memcpy(&b0, b, sizeof(Word));
  std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}
}  // namespace tokendetail

// Whether a and b hold the same bytes. Names and tokens are short, so those of 4 to 16 bytes
// are compared as two words each, without a call (and with a length the compiler knows, as
// after a switch on it, in a few word loads).
[[gnu::always_inline]] constexpr bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (std::is_constant_evaluated()) return a == b;
  const size_t n = a.size();
  // A length the compiler knows lets it expand the compare in place, with an early way out.
  if (__builtin_constant_p(n)) return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 8 && n <= 16) return tokendetail::sameEnds<uint64_t>(a.data(), b.data(), n);
  if (n >= 4 && n < 8) return tokendetail::sameEnds<uint32_t>(a.data(), b.data(), n);
  return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
}

// Case-insensitive ASCII comparison of field names, tokens, coding names and scheme names.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Names are mostly compared as they are written (canonically): bytes first.
  if (SameBytes(a, b)) return true;
  if (a.size() != b.size()) return false;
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
// Read on every request and reply that has one: a digit at a time, with the overflow told by
// the multiply and the add themselves.
inline std::optional<uint64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    const unsigned digit = static_cast<unsigned char>(c) - unsigned{'0'};
    if (digit > 9 || __builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, uint64_t{digit}, &n)) {
      return std::nullopt;
    }
  }
  return n;
}

}  // namespace tarvex::platform::base
