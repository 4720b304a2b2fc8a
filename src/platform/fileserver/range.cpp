// Parsing of byte-range request headers (RFC 9110 14.1.2).
#include "platform/fileserver/range.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/base/http_syntax.h"

namespace tarvex::platform::fileserver {
namespace {

// 1*DIGIT, saturating at the largest value instead of wrapping.
std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

// One range-spec. False when it is malformed; *out stays empty when it is unsatisfiable.
bool parseSpec(std::string_view spec, uint64_t size, std::optional<ByteRange>* out) {
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view first_text = spec.substr(0, dash);
  std::string_view last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    // suffix-range: the last n bytes; "-0" and any suffix of an empty file select nothing.
    auto n = parseDigits(last_text);
    if (!n) return false;
    if (*n > 0 && size > 0) {
      uint64_t len = std::min(*n, size);
      *out = ByteRange{size - len, len};
    }
    return true;
  }
  auto first = parseDigits(first_text);
  if (!first) return false;
  uint64_t last = std::numeric_limits<uint64_t>::max();
  if (!last_text.empty()) {
    auto parsed = parseDigits(last_text);
    if (!parsed || *parsed < *first)
      return false;  // RFC 9110 14.1.1: last < first makes the range invalid
    last = *parsed;
  }
  if (*first < size) {
    uint64_t end = std::min(last, size - 1);
    *out = ByteRange{*first, end - *first + 1};
  }
  return true;
}

bool overlapOrExceed(std::vector<ByteRange> ranges, uint64_t size) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  uint64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    total += ranges[i].length;  // each length <= size and at most kMaxRanges: no overflow
    if (i > 0 && ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return total > size;
}

}  // namespace

RangeResult ParseRange(std::string_view header, uint64_t size) {
  header = base::TrimOws(header);
  size_t eq = header.find('=');
  if (eq == std::string_view::npos) return {RangeStatus::kInvalid, {}};
  // RFC 9110 14.1 and 14.2: range units ignore case; a unit the server does not understand
  // is ignored.
  if (!base::EqualsIgnoreCase(header.substr(0, eq), "bytes")) return {RangeStatus::kIgnore, {}};

  std::vector<ByteRange> ranges;
  size_t count = 0;
  std::optional<RangeStatus> stop;
  // RFC 9110 5.6.1: empty list elements do not count.
  base::ForEachListElement(header.substr(eq + 1), [&](std::string_view spec) {
    if (++count > kMaxRanges) {
      stop = RangeStatus::kIgnore;
      return true;
    }
    std::optional<ByteRange> range;
    if (!parseSpec(spec, size, &range)) {
      stop = RangeStatus::kInvalid;
      return true;
    }
    if (range) ranges.push_back(*range);
    return false;
  });
  if (stop) return {*stop, {}};
  if (count == 0) return {RangeStatus::kInvalid, {}};
  if (ranges.empty()) return {RangeStatus::kUnsatisfiable, {}};
  if (ranges.size() > 1 && overlapOrExceed(ranges, size)) return {RangeStatus::kIgnore, {}};
  return {RangeStatus::kSatisfiable, std::move(ranges)};
}

}  // namespace tarvex::platform::fileserver
