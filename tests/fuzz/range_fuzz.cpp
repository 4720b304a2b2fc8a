// libFuzzer target for the Range header parser: any header against any size must give ranges
// inside the representation, never more than the cap, and never overlapping ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/fileserver/range.h"

namespace fs = tarvex::platform::fileserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 8 bytes choose the representation's size (small sizes are the interesting ones).
  uint64_t length = 0;
  if (size >= 8) {
    std::memcpy(&length, data, 8);
    data += 8;
    size -= 8;
    if (length & 1) length = (length >> 1) % 4096;
  }
  std::string_view header(reinterpret_cast<const char*>(data), size);
  fs::RangeResult got = fs::ParseRange(header, length);
  if (got.status != fs::RangeStatus::kSatisfiable) {
    if (!got.ranges.empty()) std::abort();
    return 0;
  }
  if (got.ranges.empty() || got.ranges.size() > fs::kMaxRanges) std::abort();
  uint64_t total = 0;
  for (size_t i = 0; i < got.ranges.size(); ++i) {
    const auto& r = got.ranges[i];
    if (r.length == 0 || r.start >= length || r.length > length - r.start) std::abort();
    total += r.length;
    for (size_t j = 0; j < i; ++j) {
      const auto& o = got.ranges[j];
      if (r.start < o.start + o.length && o.start < r.start + r.length) std::abort();
    }
  }
  if (got.ranges.size() > 1 && total > length) std::abort();
  return 0;
}
