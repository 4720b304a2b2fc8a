// The rules of RFC 9113 8.2 and 8.3 for the fields of a request's header block (and its
// trailers), checked as the fields are decoded, one block at a time per connection.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvex::platform::http {

class H2FieldRules {
 public:
  enum class Verdict : uint8_t { kTake, kMalformed };

  // A request's block, or its trailers (with the Content-Length its request gave, or -1).
  void Begin(bool trailers, int64_t content_length = -1) {
    flags_ = trailers ? uint32_t{kTrailers} : 0u;
    content_length_ = content_length;
  }
  Verdict Field(std::string_view name, std::string_view value);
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
  Verdict pseudo(std::string_view name, std::string_view value);
  Verdict regular(std::string_view name, std::string_view value);
  bool once(uint32_t flag, std::string_view value);

  uint32_t flags_ = 0;
  int64_t content_length_ = -1;
};

}  // namespace tarvex::platform::http
