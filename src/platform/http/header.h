// HTTP header fields: canonical names, case-insensitive lookups, several values per name,
// kept in the order they were added.
#pragma once

#include <cstddef>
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

  Header() = default;
  // A copy holds the fields only, none of the storage kept for reuse.
  Header(const Header& other) : fields_(other.fields_), odd_names_(other.odd_names_) {}
  Header& operator=(const Header& other) {
    if (this != &other) {
      fields_ = other.fields_;
      odd_names_ = other.odd_names_;
    }
    return *this;
  }
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;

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

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  // Removes every field; the storage of a few small ones is kept for the next fields, so that
  // a header refilled for every request allocates nothing once warm.
  void Clear();
  // True when every name is a token (RFC 9110 5.6.2), so a writer need not check each one.
  // Conservative: a name that was no token counts until Clear, even after Del.
  bool NamesAreTokens() const { return !odd_names_; }

 private:
  // A field named name (canonically) holding value, made in kept storage when there is some.
  // canonical: name is in canonical form and a token already (SetCanonical).
  Field makeField(std::string_view name, std::string_view value, bool canonical);
  // Appends a field named name holding value (which may lie in this header).
  void append(std::string_view name, std::string_view value, bool canonical = false);
  // Set's work once the name's form is known.
  void set(std::string_view name, std::string_view value, bool canonical);
  // The field's name from name: canonicalized, or taken as it is when canonical.
  void nameField(Field& f, std::string_view name, bool canonical);
  // Keeps f's storage for a later field (moving from f) when there is room and it is small.
  void keep(Field& f);
  // Removes the fields named name from position from on, keeping the others' order.
  void removeFrom(size_t from, std::string_view name);

  std::vector<Field> fields_;
  std::vector<Field> spare_;  // storage of cleared fields, for reuse
  bool odd_names_ = false;    // some name added since Clear was no token
};

}  // namespace tarvex::platform::http
