// HTTP date formatting and parsing (RFC 9110 5.6.7) without locale-dependent functions.
#include "platform/http/date.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tarvex::platform::http {
namespace {

// Turns a time_t into an HTTP date in GMT and parses such dates back, with fixed English names so
// that the process locale plays no part. Parsing tries three formats in turn, each with a new
// Cursor at the start of the text, and hands the fields of the one that matches to toTime for
// range checks and conversion. Array order matters: days start at Sunday and months at January,
// since tm_wday and tm_mon index them directly.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every step fails (returns false) on a mismatch.
struct Cursor {
  std::string_view s;
  size_t at = 0;

  bool lit(std::string_view t) {
    // `at` moves only past matched text, so it never exceeds s.size() and substr cannot throw.
    if (s.substr(at, t.size()) != t) return false;
    at += t.size();
    return true;
  }
  // out is written only when all n characters are digits; a sign or space fails, so the value is
  // never negative.
  bool digits(size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[at + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    at += n;
    out = v;
    return true;
  }
  bool month(int& out) {
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (s.substr(at, 3) == kMonths[i]) {
        at += 3;
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  template <size_t N>
  bool dayName(const std::array<std::string_view, N>& names) {
    for (std::string_view n : names) {
      if (lit(n)) return true;
    }
    return false;
  }
  bool clock(std::tm& tm) {
    return digits(2, tm.tm_hour) && lit(":") && digits(2, tm.tm_min) && lit(":") &&
           digits(2, tm.tm_sec);
  }
  bool done() const { return at == s.size(); }
};

// timegm rewrites its argument, so it works on a copy and the parsed fields remain for the
// comparison.
std::optional<std::time_t> toTime(std::tm& tm) {
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  std::tm copy = tm;
  std::time_t t = timegm(&copy);
  // timegm normalises out-of-range days (Feb 31 -> Mar 3): refuse those.
  if (copy.tm_mday != tm.tm_mday || copy.tm_mon != tm.tm_mon) return std::nullopt;
  return t;
}

// IMF-fixdate into the cap bytes at buf; its length.
size_t formatInto(std::time_t t, char* buf, size_t cap) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  int n = std::snprintf(buf, cap, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(),
                        tm.tm_mday, kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
  return n > 0 ? std::min(static_cast<size_t>(n), cap - 1) : 0;
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  char buf[40];
  return std::string(buf, formatInto(t, buf, sizeof buf));
}

std::string_view CurrentHttpDate() {
  // Written in place once a second: the text is longer than a short string keeps inline, so a
  // string here would take a block from the allocator every second.
  thread_local std::time_t cached_at = -1;
  thread_local char cached[40];
  thread_local size_t cached_len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached_len = formatInto(now, cached, sizeof cached);
    cached_at = now;
  }
  return {cached, cached_len};
}

// Fields left in tm by a failed attempt do no harm, as each format sets day, month, year and time
// before it succeeds. The weekday is matched only as a name, not compared with the date.
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  int year = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  {
    Cursor c{text};
    if (c.dayName(kDays) && c.lit(", ") && c.digits(2, tm.tm_mday) && c.lit(" ") &&
        c.month(tm.tm_mon) && c.lit(" ") && c.digits(4, year) && c.lit(" ") && c.clock(tm) &&
        c.lit(" GMT") && c.done()) {
      tm.tm_year = year - 1900;
      return toTime(tm);
    }
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT. RFC 9110 5.6.7: a two-digit year that appears
  // more than 50 years in the future is taken as the most recent past year with those digits.
  {
    Cursor c{text};
    if (c.dayName(kLongDays) && c.lit(", ") && c.digits(2, tm.tm_mday) && c.lit("-") &&
        c.month(tm.tm_mon) && c.lit("-") && c.digits(2, year) && c.lit(" ") && c.clock(tm) &&
        c.lit(" GMT") && c.done()) {
      std::time_t now = std::time(nullptr);
      std::tm now_tm{};
      gmtime_r(&now, &now_tm);
      int current = now_tm.tm_year + 1900;
      int full = current / 100 * 100 + year;
      // In 2024, 94 first gives 2094, above 2074, and becomes 1994, while 30 stays 2030.
      if (full > current + 50) full -= 100;
      tm.tm_year = full - 1900;
      return toTime(tm);
    }
  }
  // asctime: Sun Nov  6 08:49:37 1994 (day space-padded)
  {
    Cursor c{text};
    if (c.dayName(kDays) && c.lit(" ") && c.month(tm.tm_mon) && c.lit(" ")) {
      // A second space means a padded one-digit day; otherwise two digits must follow, as in "Nov
      // 16".
      bool day = c.lit(" ") ? c.digits(1, tm.tm_mday) : c.digits(2, tm.tm_mday);
      if (day && c.lit(" ") && c.clock(tm) && c.lit(" ") && c.digits(4, year) && c.done()) {
        tm.tm_year = year - 1900;
        return toTime(tm);
      }
    }
  }
  return std::nullopt;
}

}  // namespace tarvex::platform::http
