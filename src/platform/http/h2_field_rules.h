// The rules of RFC 9113 8.2 and 8.3 for the fields of a request's header block (and its
// trailers), checked as the fields are decoded, one block at a time per connection.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/base/http_syntax.h"

namespace tarvex::platform::http {

class H2FieldRules {
 public:
  // What a field is, told from its name once: the rules judge it by this and the session
  // stores it by this. kMalformed: the request breaks a rule and goes no further.
  enum class Kind : uint8_t {
    kMalformed,
    kMethod,
    kScheme,
    kPath,
    kAuthority,
    kHost,
    kCookie,
    kOther,
  };

  // A request's block, or its trailers (with the Content-Length its request gave, or -1).
  void Begin(bool trailers, int64_t content_length = -1) {
    flags_ = trailers ? uint32_t{kTrailers} : 0u;
    content_length_ = content_length;
  }
  Kind Field(std::string_view name, std::string_view value);
  // At the end of a request's block: the pseudo-header fields it needs are there.
  bool RequestComplete() const;
  // The Content-Length the body must match, or -1 (none, or a CONNECT's, which has no body).
  int64_t ContentLength() const { return (flags_ & kConnect) != 0 ? -1 : content_length_; }

 private:
  // What the block is and has shown, each a bit of flags_.
  enum : uint32_t { kTrailers = 1u << 0, kRegularSeen = 1u << 1, kConnect = 1u << 2 };
  // The fields that may come once.
  enum : uint32_t { kMethod = 1u << 3, kPath = 1u << 4, kScheme = 1u << 5 };
  enum : uint32_t { kAuthority = 1u << 6, kHost = 1u << 7 };
  // What the target must be: a path from the root, or "*" for OPTIONS, when http(s).
  enum : uint32_t { kHttpScheme = 1u << 8, kPathRegular = 1u << 9 };
  enum : uint32_t { kPathAsterisk = 1u << 10, kOptions = 1u << 11 };
  Kind pseudo(std::string_view name, std::string_view value);
  Kind regular(std::string_view name, std::string_view value);
  bool once(uint32_t flag, std::string_view value);

  uint32_t flags_ = 0;
  int64_t content_length_ = -1;
};

// Character classes and small checks of the rules below.
namespace h2_field_rules_detail {

enum : uint8_t {
  kNameChar = 1 << 0,       // a lower-case token character
  kValueChar = 1 << 1,      // HTAB, visible ASCII, space, obs-text
  kTokenChar = 1 << 2,      // any token character (a method)
  kPathChar = 1 << 3,       // visible ASCII and obs-text
  kAuthorityChar = 1 << 4,  // RFC 3986 authority characters and '%'
  kSchemeChar = 1 << 5,     // ALPHA, DIGIT, '+', '-', '.'
};

inline constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  const auto in = [](char c, std::string_view set) {
    return set.find(c) != std::string_view::npos;
  };
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z',
               digit = c >= '0' && c <= '9';
    const bool tchar = lower || upper || digit || in(c, "!#$%&'*+-.^_`|~");
    uint8_t m = 0;
    if (tchar && !upper) m |= kNameChar;
    if (i == '\t' || (i >= 0x20 && i != 0x7f)) m |= kValueChar;
    if (tchar) m |= kTokenChar;
    if (i > 0x20 && i != 0x7f) m |= kPathChar;
    if (lower || upper || digit || in(c, "-._~!$&'()*+,;=:@[]%")) m |= kAuthorityChar;
    if (lower || upper || digit || in(c, "+-.")) m |= kSchemeChar;
    t[static_cast<size_t>(i)] = m;
  }
  return t;
}();

// Four bytes at a time; the last one to three of a string of four or more are its last four,
// looked at again in part, and a shorter one is looked at byte by byte, with no loop.
inline bool all(std::string_view s, uint8_t cls) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const auto four = [p](size_t i) {
    return kClasses[p[i]] & kClasses[p[i + 1]] & kClasses[p[i + 2]] & kClasses[p[i + 3]];
  };
  uint8_t seen = 0xff;
  switch (n) {
    case 3:
      seen &= kClasses[p[2]];
      [[fallthrough]];
    case 2:
      seen &= kClasses[p[1]];
      [[fallthrough]];
    case 1:
      seen &= kClasses[p[0]];
      [[fallthrough]];
    case 0:
      return (seen & cls) != 0;
    default:
      break;
  }
  size_t i = 0;
  for (; i + 4 <= n; i += 4) seen &= four(i);
  if (i < n) seen &= four(n - 4);
  return (seen & cls) != 0;
}

inline bool blank(char c) { return c == ' ' || c == '\t'; }

// RFC 9113 8.2.1: no NUL, CR or LF (nor other controls), and no white space at either end.
// Eight bytes at a time: a word with no byte below 0x20 and none equal to 0x7f is good as it
// is; one with such a byte (a tab, perhaps) is looked at byte by byte. The last one to seven
// bytes of a value of eight or more are its last eight, looked at again in part.
inline bool validValue(std::string_view v) {
  if (v.empty()) return true;
  if (blank(v.front()) || blank(v.back())) return false;
  const size_t n = v.size();
  if (n < 8) return all(v, kValueChar);
  const auto good = [&v](size_t i) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    const uint64_t del = x ^ (kOnes * 0x7f);
    const uint64_t suspect = ((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del);
    return (suspect & kHighs) == 0 || all(v.substr(i, 8), kValueChar);
  };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (!good(i)) return false;
  }
  return i == n || good(n - 8);
}

// Digits only, of any length (leading zeros too) as long as the number fits; else -1.
inline int64_t parseLength(std::string_view v) {
  if (v.empty()) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    const int d = c - '0';
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return -1;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace h2_field_rules_detail

// value holds no white space (its characters were checked): it is blank only when empty.
inline bool H2FieldRules::once(uint32_t flag, std::string_view value) {
  if ((flags_ & flag) != 0 || value.empty()) return false;
  flags_ |= flag;
  return true;
}

inline H2FieldRules::Kind H2FieldRules::Field(std::string_view name, std::string_view value) {
  if (!name.empty() && name[0] == ':') return pseudo(name, value);
  return regular(name, value);
}

inline H2FieldRules::Kind H2FieldRules::pseudo(std::string_view name, std::string_view value) {
  using namespace h2_field_rules_detail;
  // RFC 9113 8.3: pseudo-header fields come first, only in a request's own block.
  if ((flags_ & (kTrailers | kRegularSeen)) != 0) return Kind::kMalformed;
  switch (name.size()) {
    case 7:
      if (base::SameBytes(name, ":method")) {
        if (!all(value, kTokenChar) || !once(kMethod, value)) return Kind::kMalformed;
        if (base::SameBytes(value, "CONNECT")) {
          if ((flags_ & (kPath | kScheme)) != 0) return Kind::kMalformed;
          flags_ |= kConnect;
        } else if (base::SameBytes(value, "OPTIONS")) {
          flags_ |= kOptions;
        }
        return Kind::kMethod;
      }
      if (base::SameBytes(name, ":scheme")) {
        const char first = static_cast<char>(value.empty() ? 0 : value[0] | 0x20);
        if ((flags_ & kConnect) != 0 || first < 'a' || first > 'z' || !all(value, kSchemeChar) ||
            !once(kScheme, value)) {
          return Kind::kMalformed;
        }
        if (base::EqualsIgnoreCase(value, "http") || base::EqualsIgnoreCase(value, "https")) {
          flags_ |= kHttpScheme;
        }
        return Kind::kScheme;
      }
      break;
    case 5:
      if (base::SameBytes(name, ":path")) {
        if ((flags_ & kConnect) != 0 || !all(value, kPathChar) || !once(kPath, value)) {
          return Kind::kMalformed;
        }
        if (value[0] == '/') {
          flags_ |= kPathRegular;
        } else if (base::SameBytes(value, "*")) {
          flags_ |= kPathAsterisk;
        }
        return Kind::kPath;
      }
      break;
    case 10:
      if (base::SameBytes(name, ":authority")) {
        if (!all(value, kAuthorityChar) || !once(kAuthority, value)) return Kind::kMalformed;
        return Kind::kAuthority;
      }
      break;
    default:
      break;
  }
  return Kind::kMalformed;  // a response's, or one not enabled (:protocol), or unknown
}

inline H2FieldRules::Kind H2FieldRules::regular(std::string_view name, std::string_view value) {
  using namespace h2_field_rules_detail;
  // RFC 9113 8.2.1: a name is a lower-case token; the value has no NUL, CR or LF, nor white
  // space at either end. A field that breaks either makes the request malformed.
  if (name.empty() || !all(name, kNameChar) || !validValue(value)) return Kind::kMalformed;
  flags_ |= kRegularSeen;
  switch (name.size()) {
    case 2:
      // RFC 9113 8.2.2: TE may only say "trailers".
      if (base::SameBytes(name, "te") && !base::EqualsIgnoreCase(value, "trailers")) {
        return Kind::kMalformed;
      }
      break;
    case 4:
      if (base::SameBytes(name, "host")) {
        return all(value, kAuthorityChar) && once(kHost, value) ? Kind::kHost : Kind::kMalformed;
      }
      break;
    case 6:
      if (base::SameBytes(name, "cookie")) return Kind::kCookie;
      break;
    case 7:
      if (base::SameBytes(name, "upgrade")) return Kind::kMalformed;
      break;
    case 10:
      if (base::SameBytes(name, "connection") || base::SameBytes(name, "keep-alive"))
        return Kind::kMalformed;
      break;
    case 14:
      if (base::SameBytes(name, "content-length")) {
        if (content_length_ != -1) return Kind::kMalformed;
        content_length_ = parseLength(value);
        if (content_length_ == -1) return Kind::kMalformed;
      }
      break;
    case 16:
      if (base::SameBytes(name, "proxy-connection")) return Kind::kMalformed;
      break;
    case 17:
      if (base::SameBytes(name, "transfer-encoding")) return Kind::kMalformed;
      break;
    default:
      break;
  }
  return Kind::kOther;
}

inline bool H2FieldRules::RequestComplete() const {
  if ((flags_ & kConnect) != 0) return (flags_ & kAuthority) != 0;
  constexpr uint32_t kNeeded = kMethod | kPath | kScheme;
  if ((flags_ & kNeeded) != kNeeded || (flags_ & (kAuthority | kHost)) == 0) return false;
  // An http or https target is a path from the root, or "*" for OPTIONS.
  if ((flags_ & kHttpScheme) != 0 && (flags_ & kPathRegular) == 0 &&
      !((flags_ & kOptions) != 0 && (flags_ & kPathAsterisk) != 0)) {
    return false;
  }
  return true;
}

}  // namespace tarvex::platform::http
