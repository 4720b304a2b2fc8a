// Header fields in canonical form with case-insensitive lookups.
#include "platform/http/header.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "platform/base/http_syntax.h"

namespace tarvex::platform::http {
namespace {

// Canonical bytes of header-name tokens (RFC 9110 5.6.2): [0] after a letter or digit (lower
// case), [1] at the start or after '-' (upper case); 0 for a byte that is no token character.
constexpr std::array<std::array<unsigned char, 256>, 2> kCanonical = [] {
  std::array<std::array<unsigned char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    if (!base::IsTokenChar(static_cast<unsigned char>(c))) continue;
    t[0][c] = static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    t[1][c] = static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  }
  return t;
}();

// Writes the canonical form of name into out, and says whether name is a token at all (else
// it is kept as it is). One table look-up per byte.
bool canonicalizeEachByte(std::string_view name, std::string& out) {
  out.resize(name.size());
  char* to = out.data();
  unsigned char bad = 0;
  size_t upper = 1;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto u = static_cast<unsigned char>(name[i]);
    const unsigned char c = kCanonical[upper][u];
    bad |= c == 0;
    to[i] = static_cast<char>(c);
    upper = u == '-';
  }
  if (bad != 0) {
    out.assign(name);
    return false;
  }
  return true;
}

// s = v, skipped when s holds v already (a refilled slot's own name, mostly).
[[gnu::always_inline]] inline void assignIfDifferent(std::string& s, std::string_view v) {
  if (!base::SameBytes(s, v)) s.assign(v);
}

// s = v for a kept slot's string, where v does not lie: a value as long as the slot's last
// one (the same field of the next message, mostly) is copied over it.
[[gnu::always_inline]] inline void refill(std::string& s, std::string_view v) {
  if (s.size() == v.size() && !v.empty()) {
    std::memcpy(s.data(), v.data(), v.size());
  } else {
    s.assign(v);
  }
}

// Every request and reply passes its names through here, and they are nearly always the same
// few: the thread keeps recent names with their canonical forms, so that a name seen before
// costs a compare and a copy instead of a pass over its bytes. A slot is picked by the name's
// length and some of its bytes (case included: "content-length" from an HTTP/2 request and
// "Content-Length" set by a handler take different slots); a new name replaces the old.
struct CachedName {
  std::string name;
  std::string canonical;
  bool token = false;
};
constexpr size_t kCachedNames = 64;
constexpr size_t kCachedNameBytes = 40;  // longer names go byte by byte, uncached

bool canonicalizeInto(std::string_view name, std::string& out) {
  if (name.size() < 2 || name.size() > kCachedNameBytes) return canonicalizeEachByte(name, out);
  thread_local std::array<CachedName, kCachedNames> cache;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(name[i]); };
  const size_t slot =
      (name.size() * 131 + byte(0) * 31 + byte(1) * 7 + byte(name.size() - 1)) % kCachedNames;
  CachedName& c = cache[slot];
  if (base::SameBytes(c.name, name)) {
    // out is mostly a kept slot's name, the same as last time.
    assignIfDifferent(out, c.canonical);
    return c.token;
  }
  const bool token = canonicalizeEachByte(name, out);
  c.name.assign(name);
  c.canonical.assign(out);
  c.token = token;
  return token;
}

// Slots of cleared fields kept for reuse: at most this many, each string only while this small.
constexpr size_t kSpareFields = 32;
constexpr size_t kSpareBytes = 256;
// A string grown for at most Header::kLongField bytes (half of kSpareBytes) has room for at
// most kSpareBytes: it grows to what it holds or to twice its room, whichever is more. Only a
// longer name or value can leave a slot that Clear must trim.

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  canonicalizeInto(name, out);
  return out;
}

bool IsSafeFieldValue(std::string_view value) {
  // Eight bytes at a time while none of them is below 0x0e (the classic "has a byte less than
  // n" test, exact as a yes or no); a word that has one goes byte by byte. The tail of a value
  // of eight bytes or more is its last eight bytes, looked at again in part.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto unsafe = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  const auto safeWord = [&](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return ((w - kOnes * 0x0e) & ~w & kHighs) == 0 || std::none_of(at, at + 8, unsafe);
  };
  const char* p = value.data();
  const size_t n = value.size();
  if (n < 8) {
    if (n < 4) return std::none_of(p, p + n, unsafe);
    // Four to seven bytes as one word of its first four and its last four (overlapping).
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    const uint64_t w = lo | (uint64_t{hi} << 32);
    return ((w - kOnes * 0x0e) & ~w & kHighs) == 0 || std::none_of(p, p + n, unsafe);
  }
  for (size_t i = 0; i + 8 <= n; i += 8) {
    if (!safeWord(p + i)) return false;
  }
  return n % 8 == 0 || safeWord(p + n - 8);
}

void LowerFieldNameInto(std::string_view name, std::string& out) {
  out.resize(name.size());
  const char* from = name.data();
  char* to = out.data();
  size_t left = name.size();
  // Eight bytes at a time: on the low seven bits of each byte, adding (0x7f - 'Z') sets the
  // high bit above 'Z' and adding (0x80 - 'A') from 'A' on, neither carrying into the next
  // byte; a byte that had its own high bit set is no ASCII letter.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  for (; left >= 8; left -= 8, from += 8, to += 8) {
    uint64_t w;
    std::memcpy(&w, from, sizeof w);
    const uint64_t low7 = w & ~kHighs;
    const uint64_t above_z = low7 + kOnes * (0x7f - 'Z');
    const uint64_t from_a = low7 + kOnes * (0x80 - 'A');
    const uint64_t upper = (from_a ^ above_z) & ~w & kHighs;
    w |= upper >> 2;  // 0x80 >> 2 is the case bit
    std::memcpy(to, &w, sizeof w);
  }
  for (size_t i = 0; i < left; ++i) {
    const char c = from[i];
    to[i] = static_cast<char>(c | ((c >= 'A' && c <= 'Z') ? 0x20 : 0));
  }
}

void Header::nameField(Field& f, std::string_view name, bool canonical) {
  if (canonical) {
    assignIfDifferent(f.first, name);
  } else if (!canonicalizeInto(name, f.first)) {
    odd_names_ = true;
  }
}

void Header::append(std::string_view name, std::string_view value, bool canonical, uint64_t bit) {
  if (name.size() > kLongField || value.size() > kLongField) large_ = true;
  names_ |= bit;
  if (!canonical) unchecked_values_ = true;
  if (size_ == slots_.size()) {
    // A new slot: the vector may grow, and value may lie in it, so the field is made before.
    Field f;
    nameField(f, name, canonical);
    f.second.assign(value);
    slots_.push_back(std::move(f));
    ++size_;
    return;
  }
  // A kept slot, filled in place: no field lies there, so value is not in it.
  Field& f = slots_[size_];
  nameField(f, name, canonical);
  refill(f.second, value);
  ++size_;
}

void Header::removeFrom(size_t from, std::string_view name) {
  // The removed fields end up behind the others, as kept slots.
  size_t out = from;
  for (size_t i = from; i < size_; ++i) {
    if (base::EqualsIgnoreCase(slots_[i].first, name)) continue;
    if (out != i) slots_[out].swap(slots_[i]);
    ++out;
  }
  if (out == size_) return;
  removed_ = true;
  size_ = out;
  names_ = 0;
  for (size_t i = 0; i < size_; ++i) names_ |= nameBit(slots_[i].first);
}

void Header::clearSlots() {
  static_assert(kLongField * 2 == kSpareBytes);
  // A header that held very many fields, or large ones, keeps no more than a usual one.
  if (slots_.size() > kSpareFields) slots_.resize(kSpareFields);
  if (large_) {
    for (Field& f : slots_) {
      if (f.first.capacity() > kSpareBytes) std::string().swap(f.first);
      if (f.second.capacity() > kSpareBytes) std::string().swap(f.second);
    }
  }
  size_ = 0;
  odd_names_ = false;
  unchecked_values_ = false;
  removed_ = false;
  large_ = false;
  names_ = 0;
}

void Header::setCanonical(std::string_view name, std::string_view value, uint64_t bit) {
  assert(!name.empty() && CanonicalHeaderKey(name) == name &&
         std::all_of(name.begin(), name.end(),
                     [](char c) { return base::IsTokenChar(static_cast<unsigned char>(c)); }) &&
         IsSafeFieldValue(value));
  set(name, value, true, bit);
}

void Header::set(std::string_view name, std::string_view value, bool canonical, uint64_t bit) {
  if ((names_ & bit) == 0) {
    append(name, value, canonical, bit);
    return;
  }
  for (size_t i = 0; i < size_; ++i) {
    // A canonical name (a token) matches only a field of that very name: the others are
    // canonical tokens too, or hold a byte that no token has.
    if (canonical ? base::SameBytes(slots_[i].first, name)
                  : base::EqualsIgnoreCase(slots_[i].first, name)) {
      if (value.size() > kLongField) large_ = true;
      if (!canonical) unchecked_values_ = true;
      slots_[i].second.assign(value);
      // Drop the later values, keeping the first one's position.
      removeFrom(i + 1, name);
      return;
    }
  }
  append(name, value, canonical, bit);
}

std::string Header::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

const std::string* Header::find(std::string_view name) const {
  for (const Field& f : Fields()) {
    if (base::EqualsIgnoreCase(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  if ((names_ & nameBit(name)) == 0) return out;
  for (const Field& f : Fields()) {
    if (base::EqualsIgnoreCase(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace tarvex::platform::http
