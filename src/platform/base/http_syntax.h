// Byte classes of HTTP and cookie syntax, shared by the shared-port matcher, the HTTP/1 and
// HTTP/2 code and the proxy.
#pragma once

#include <array>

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

}  // namespace tarvex::platform::base
