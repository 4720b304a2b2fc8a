// HTTP header fields: canonical names, case-insensitive lookups, several values per name,
// kept in the order they were added.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
        large_(other.large_) {}
  Header& operator=(const Header& other) {
    if (this != &other) {
      slots_.assign(other.slots_.begin(),
                    other.slots_.begin() + static_cast<ptrdiff_t>(other.size_));
      size_ = other.size_;
      odd_names_ = other.odd_names_;
      removed_ = false;
      large_ = other.large_;
    }
    return *this;
  }
  // A moved-from header is empty, with no storage.
  Header(Header&& other) noexcept
      : slots_(std::move(other.slots_)),
        size_(std::exchange(other.size_, 0)),
        odd_names_(std::exchange(other.odd_names_, false)),
        removed_(std::exchange(other.removed_, false)),
        large_(std::exchange(other.large_, false)) {
    other.slots_.clear();
  }
  Header& operator=(Header&& other) noexcept {
    if (this != &other) {
      slots_ = std::move(other.slots_);
      size_ = std::exchange(other.size_, 0);
      odd_names_ = std::exchange(other.odd_names_, false);
      removed_ = std::exchange(other.removed_, false);
      large_ = std::exchange(other.large_, false);
      other.slots_.clear();
    }
    return *this;
  }

  // Replaces every value of name by value. value may be one of this header's own.
  void Set(std::string_view name, std::string_view value);
  // Set for a name already in canonical form and a token ("Content-Type", as a literal is
  // written): the name is taken as it is, with no pass over its bytes.
  // REQUIRES: CanonicalHeaderKey(name) == name and name is a token.
  void SetCanonical(std::string_view name, std::string_view value);
  // Appends one more value for name. value may be one of this header's own.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // First value, or "" when absent.
  std::string Get(std::string_view name) const;
  // Pointer to the first value, or nullptr when absent.
  const std::string* Find(std::string_view name) const;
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

 private:
  // Appends a field named name holding value (which may lie in this header).
  void append(std::string_view name, std::string_view value, bool canonical = false);
  // Set's work once the name's form is known.
  void set(std::string_view name, std::string_view value, bool canonical);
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
  bool odd_names_ = false;  // some name added since Clear was no token
  bool removed_ = false;    // fields were removed since Clear: kept slots it has not trimmed
  // A name or value since Clear was long enough to leave a slot more storage than it keeps.
  bool large_ = false;
};

}  // namespace tarvex::platform::http
