// Byte classes of HTTP and cookie syntax, shared by the parsers and writers.
#pragma once

namespace tarvex::platform::http {

// RFC 9110 5.6.2: tchar, the bytes of a token (header names, methods, cookie names mostly).
constexpr bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// RFC 6265 4.1.1: a cookie-name is a token: visible ASCII without separators.
constexpr bool IsCookieNameByte(unsigned char c) { return c > 0x20 && c < 0x7F && IsTokenChar(c); }

}  // namespace tarvex::platform::http
