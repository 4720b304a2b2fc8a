// HTTP header fields: canonical names, case-insensitive lookups, several values per name,
// kept in the order they were added.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/http_syntax.h"

namespace tarvex::platform::http {

// "content-type" -> "Content-Type". A name holding a byte that header names may not contain
// (RFC 9110 5.1 token) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether value holds no CR, LF or NUL: a value with one would smuggle a field when it is
// written as HTTP/1, or passed on by a peer that does so.
bool IsSafeFieldValue(std::string_view value);

// name with A-Z in lower case and every other byte as it is, written into out (whose storage
// is reused): the form HTTP/2 sends.
void LowerFieldNameInto(std::string_view name, std::string& out);

class Header final {
 public:
  using Field = std::pair<std::string, std::string>;  // canonical name, value

  // The fields in order, valid until the header changes; compares equal to a vector holding
  // the same fields, and converts to one.
  class View : public std::span<const Field> {
   public:
    using const_iterator = iterator;
    using std::span<const Field>::span;
    operator std::vector<Field>() const { return std::vector<Field>(begin(), end()); }
    friend bool operator==(View a, View b) { return std::ranges::equal(a, b); }
    friend bool operator==(View a, const std::vector<Field>& b) { return std::ranges::equal(a, b); }
  };

  Header() = default;
  // A copy holds the fields only, none of the storage kept for reuse.
  Header(const Header& other)
      : slots_(other.slots_.begin(), other.slots_.begin() + static_cast<ptrdiff_t>(other.size_)),
        size_(other.size_),
        odd_names_(other.odd_names_),
        unchecked_values_(other.unchecked_values_),
        large_(other.large_),
        names_(other.names_) {}
  Header& operator=(const Header& other) {
    if (this != &other) {
      slots_.assign(other.slots_.begin(),
                    other.slots_.begin() + static_cast<ptrdiff_t>(other.size_));
      size_ = other.size_;
      odd_names_ = other.odd_names_;
      unchecked_values_ = other.unchecked_values_;
      removed_ = false;
      large_ = other.large_;
      names_ = other.names_;
    }
    return *this;
  }
  // A moved-from header is empty, with no storage.
  Header(Header&& other) noexcept
      : slots_(std::move(other.slots_)),
        size_(std::exchange(other.size_, 0)),
        odd_names_(std::exchange(other.odd_names_, false)),
        unchecked_values_(std::exchange(other.unchecked_values_, false)),
        removed_(std::exchange(other.removed_, false)),
        large_(std::exchange(other.large_, false)),
        names_(std::exchange(other.names_, 0)) {
    other.slots_.clear();
  }
  Header& operator=(Header&& other) noexcept {
    if (this != &other) {
      slots_ = std::move(other.slots_);
      size_ = std::exchange(other.size_, 0);
      odd_names_ = std::exchange(other.odd_names_, false);
      unchecked_values_ = std::exchange(other.unchecked_values_, false);
      removed_ = std::exchange(other.removed_, false);
      large_ = std::exchange(other.large_, false);
      names_ = std::exchange(other.names_, 0);
      other.slots_.clear();
    }
    return *this;
  }

  // The calls that take a name work out its bit of names_ inline, which for a literal name
  // costs nothing at run time: a look for a name the header lacks is a test of one bit.

  // Replaces every value of name by value. value may be one of this header's own.
  void Set(std::string_view name, std::string_view value) {
    set(name, value, false, nameBit(name));
  }
  // Set for a name already in canonical form and a token ("Content-Type", as a literal is
  // written) and a value of the caller's own making: the name is taken as it is, with no pass
  // over its bytes, and the value counts as safe (see ValuesAreSafe).
  // REQUIRES: CanonicalHeaderKey(name) == name, name is a token and IsSafeFieldValue(value).
  [[gnu::always_inline]] void SetCanonical(std::string_view name, std::string_view value) {
    assert(CanonicalHeaderKey(name) == name && IsSafeFieldValue(value));
    const uint64_t bit = nameBit(name);
    // The usual case in place, with the name's length known where it is written: a name not
    // held yet, a kept slot for it (mostly one of the same name already) and nothing long.
    if ((names_ & bit) == 0 && size_ < slots_.size() && name.size() <= kLongField &&
        value.size() <= kLongField) {
      Field& f = slots_[size_];
      if (!base::SameBytes(f.first, name)) f.first.assign(name);
      if (f.second.size() == value.size()) {
        std::char_traits<char>::copy(f.second.data(), value.data(), value.size());
      } else {
        f.second.assign(value);
      }
      names_ |= bit;
      ++size_;
      return;
    }
    setCanonical(name, value, bit);
  }
  // Appends one more value for name. value may be one of this header's own.
  void Add(std::string_view name, std::string_view value) {
    append(name, value, false, nameBit(name));
  }
  void Del(std::string_view name) {
    if ((names_ & nameBit(name)) != 0) removeFrom(0, name);
  }
  // First value, or "" when absent.
  std::string Get(std::string_view name) const;
  // Pointer to the first value, or nullptr when absent.
  const std::string* Find(std::string_view name) const {
    return (names_ & nameBit(name)) == 0 ? nullptr : find(name);
  }
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  View Fields() const { return View(slots_.data(), size_); }
  bool Empty() const { return size_ == 0; }
  // Removes every field; the storage of a few small ones is kept for the next fields, so that
  // a header refilled for every request allocates nothing once warm.
  void Clear() {
    // Nothing added or removed since the last Clear: the kept slots are as that one left them
    // (the usual case of trailers, which most messages have none of).
    if (size_ == 0 && !removed_) return;
    clearSlots();
  }
  // How many fields the header has room for without growing (its storage, kept fields too).
  size_t FieldCapacity() const { return slots_.capacity(); }
  // True when every name is a token (RFC 9110 5.6.2), so a writer need not check each one.
  // Conservative: a name that was no token counts until Clear, even after Del.
  bool NamesAreTokens() const { return !odd_names_; }
  // True when every value came through SetCanonical, whose callers vouch that it holds no CR,
  // LF or NUL, so a writer need not look at each one. Conservative like NamesAreTokens.
  bool ValuesAreSafe() const { return !unchecked_values_; }

 private:
  // The bit of names_ that stands for name: from its length and three of its bytes with the
  // case bit set, so names equal but for the case of letters share it (other bytes are
  // compared exactly, and so are equal here too). The mix keeps the names that messages carry
  // most apart from one another.
  static constexpr uint64_t nameBit(std::string_view name) {
    const size_t n = name.size();
    if (n == 0) return 1;
    const auto folded = [&](size_t i) { return static_cast<unsigned char>(name[i]) | 0x20u; };
    const size_t mixed = n + 4 * folded(0) + 3 * folded(n - 1) + 11 * folded(n / 2);
    return uint64_t{1} << (mixed & 63);
  }
  // A name or value longer than this may leave a kept slot more storage than Clear keeps.
  static constexpr size_t kLongField = 128;
  // Find's pass over the fields.
  const std::string* find(std::string_view name) const;
  // SetCanonical's work once the name's bit is known.
  void setCanonical(std::string_view name, std::string_view value, uint64_t bit);
  // Appends a field named name holding value (which may lie in this header); bit is the
  // name's bit of names_.
  void append(std::string_view name, std::string_view value, bool canonical, uint64_t bit);
  // Set's work once the name's form and bit are known.
  void set(std::string_view name, std::string_view value, bool canonical, uint64_t bit);
  // The field's name from name: canonicalized, or taken as it is when canonical.
  void nameField(Field& f, std::string_view name, bool canonical);
  // Removes the fields named name from position from on, keeping the others' order.
  void removeFrom(size_t from, std::string_view name);
  // Clear's work: trims the kept slots to a few small ones.
  void clearSlots();

  // The fields are slots_[0, size_); the slots after them are fields removed or cleared, kept
  // (a few, and only small ones) with their strings' storage for later fields, which in a
  // header refilled for each request mostly find their own name there already.
  std::vector<Field> slots_;
  size_t size_ = 0;
  bool odd_names_ = false;         // some name added since Clear was no token
  bool unchecked_values_ = false;  // some value since Clear came through Set or Add
  bool removed_ = false;           // fields were removed since Clear: kept slots it has not trimmed
  // A name or value since Clear was long enough to leave a slot more storage than it keeps.
  bool large_ = false;
  // One bit for each name held (names that differ only in case share theirs, and a few others
  // do too), so that most looks for a name the header lacks end without a pass over its
  // fields. Exact again after each removal.
  uint64_t names_ = 0;
};

}  // namespace tarvex::platform::http
