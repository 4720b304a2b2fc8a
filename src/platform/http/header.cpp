// Header fields in canonical form with case-insensitive lookups.
#include "platform/http/header.h"

#include <algorithm>

#include "platform/http/token.h"

namespace tarvex::platform::http {
namespace {

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    unsigned char u = c;
    if (upper && u >= 'a' && u <= 'z') {
      c = static_cast<char>(u - 32);
    } else if (!upper && u >= 'A' && u <= 'Z') {
      c = static_cast<char>(u + 32);
    }
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equalFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Drop the later values, keeping the first one's position.
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const Field& f) { return equalFold(f.first, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return equalFold(f.first, name); }),
                fields_.end());
}

std::string Header::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

const std::string* Header::Find(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (equalFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace tarvex::platform::http
