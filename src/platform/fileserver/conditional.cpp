// Entity tags and the evaluation of conditional request headers (RFC 9110 13).
#include "platform/fileserver/conditional.h"

#include <optional>
#include <vector>

#include "platform/base/http_syntax.h"
#include "platform/http/date.h"

namespace tarvex::platform::fileserver {
namespace {

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

struct TagList {
  bool any = false;  // "*"
  std::vector<EntityTag> tags;
};

// One entity-tag (RFC 9110 8.8.3) at the front of s, which it then skips.
std::optional<EntityTag> takeTag(std::string_view& s) {
  EntityTag tag;
  if (s.size() >= 2 && s[0] == 'W' && s[1] == '/') {
    tag.weak = true;
    s.remove_prefix(2);
  }
  if (s.empty() || s[0] != '"') return std::nullopt;
  size_t close = s.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  tag.opaque = s.substr(0, close + 1);
  s.remove_prefix(close + 1);
  return tag;
}

// A list of entity tags or "*"; parsing stops at the first malformed element.
TagList parseTagList(std::string_view s) {
  TagList list;
  while (true) {
    while (!s.empty() && (base::IsOws(s.front()) || s.front() == ',')) s.remove_prefix(1);
    if (s.empty()) break;
    if (s.front() == '*') {
      list.any = true;
      s.remove_prefix(1);
      continue;
    }
    auto tag = takeTag(s);
    if (!tag) break;
    list.tags.push_back(*tag);
  }
  return list;
}

// RFC 9110 8.8.3.2.
bool strongMatch(const EntityTag& a, const EntityTag& b) {
  return !a.weak && !b.weak && a.opaque == b.opaque;
}
bool weakMatch(const EntityTag& a, const EntityTag& b) { return a.opaque == b.opaque; }

std::optional<EntityTag> currentTag(std::string_view etag) {
  if (etag.empty()) return std::nullopt;
  auto tag = takeTag(etag);
  return tag && etag.empty() ? tag : std::nullopt;
}

// Several header lines of one list field read as one comma-separated list (RFC 9110 5.3).
std::string joinedField(const http::Request& r, std::string_view name) {
  std::string joined;
  for (const auto& v : r.header.Values(name)) {
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  return joined;
}

bool listMatches(const TagList& list, const std::optional<EntityTag>& current, bool strong) {
  if (list.any) return true;  // the file exists, so "*" matches it
  if (!current) return false;
  for (const auto& tag : list.tags) {
    if (strong ? strongMatch(tag, *current) : weakMatch(tag, *current)) return true;
  }
  return false;
}

std::optional<std::time_t> dateField(const http::Request& r, std::string_view name) {
  const std::string* v = r.header.Find(name);
  if (v == nullptr) return std::nullopt;
  return http::ParseHttpDate(*v);  // RFC 9110 13.1.3: an invalid date is ignored
}

bool isGetOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Whether some field's name begins with "If-" (in any case). Every precondition field does, and
// most requests carry none: one pass over the fields then answers for all four.
bool hasConditionalField(const http::Request& r) {
  for (const auto& [name, value] : r.header.Fields()) {
    if (name.size() > 3 && base::EqualsIgnoreCase(name.substr(0, 3), "If-")) return true;
  }
  return false;
}

}  // namespace

std::string MakeETag(const FileInfo& info) {
  long long ns = static_cast<long long>(info.mtime.tv_sec) * 1000000000LL + info.mtime.tv_nsec;
  // Lower-case hex without leading zeros, by hand: this runs for every file served.
  auto hex = [](std::string& out, unsigned long long v) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
      digits[n++] = kHex[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out += digits[--n];
  };
  std::string tag;
  tag.reserve(36);
  tag += '"';
  hex(tag, static_cast<unsigned long long>(ns));
  tag += '-';
  hex(tag, static_cast<unsigned long long>(info.size));
  tag += '"';
  return tag;
}

Precondition CheckPreconditions(const http::Request& r, std::string_view etag, std::time_t mtime) {
  if (!hasConditionalField(r)) return Precondition::kProceed;
  const auto current = currentTag(etag);
  // Steps 1 and 2: If-Match, else If-Unmodified-Since.
  if (r.header.Has("If-Match")) {
    if (!listMatches(parseTagList(joinedField(r, "If-Match")), current, true)) {
      return Precondition::kFailed;
    }
  } else if (auto since = dateField(r, "If-Unmodified-Since"); since && mtime != 0) {
    if (mtime > *since) return Precondition::kFailed;
  }
  // Steps 3 and 4: If-None-Match, else If-Modified-Since (GET and HEAD only).
  if (r.header.Has("If-None-Match")) {
    if (listMatches(parseTagList(joinedField(r, "If-None-Match")), current, false)) {
      return isGetOrHead(r) ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (isGetOrHead(r)) {
    if (auto since = dateField(r, "If-Modified-Since"); since && mtime != 0 && mtime <= *since) {
      return Precondition::kNotModified;
    }
  }
  return Precondition::kProceed;
}

bool IfRangeAllows(const http::Request& r, std::string_view etag, std::time_t mtime) {
  const std::string* v = r.header.Find("If-Range");
  if (v == nullptr) return true;
  std::string_view value = *v;
  value = base::TrimOws(value);
  if (!value.empty() && (value.front() == '"' || value.front() == 'W')) {
    auto current = currentTag(etag);
    auto tag = takeTag(value);
    return tag && value.empty() && current && strongMatch(*tag, *current);
  }
  auto date = http::ParseHttpDate(value);
  return date && mtime != 0 && *date == mtime;
}

}  // namespace tarvex::platform::fileserver
