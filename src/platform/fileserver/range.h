// The Range request header (RFC 9110 14.1.2, 14.2) for byte ranges of a representation of a
// known size, with limits that keep a hostile header from costing unbounded work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvex::platform::fileserver {

// More ranges than this and the header is ignored (the whole file is sent).
inline constexpr size_t kMaxRanges = 100;

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeStatus {
  kIgnore,         // serve the whole representation (other unit, too many, overlapping, ...)
  kInvalid,        // not a valid byte-ranges-specifier; also served whole (RFC 9110 14.2 MAY)
  kUnsatisfiable,  // 416 with Content-Range "bytes */size"
  kSatisfiable,    // 206 with ranges
};

struct RangeResult {
  RangeStatus status = RangeStatus::kIgnore;
  std::vector<ByteRange> ranges;  // only for kSatisfiable, in the order requested
};

// Parses a Range header value against a representation of size bytes. Unsatisfiable ranges
// among satisfiable ones are dropped; ranges that overlap or add up to more than size bytes
// make the header ignored (RFC 9110 14.3 lets a server coalesce or ignore them).
RangeResult ParseRange(std::string_view header, uint64_t size);

}  // namespace tarvex::platform::fileserver
