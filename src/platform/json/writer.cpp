// The compact JSON writer and its string escaping.
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>

namespace tarvex::platform::json {
namespace {

// Turns values into compact JSON text appended to a string the caller owns. Keys and texts go
// through AppendQuoted, which escapes them and replaces bytes that are not UTF-8. Separators come
// from beforeValue, which runs ahead of each scalar, opening bracket and key and reads the state
// shared by the calls: a stack with one flag per open container, and a mark that a key was just
// written. Value walks a parsed tree recursively through the same public calls, so both routes
// give the same text.
constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xf]);
}

// Length of the valid UTF-8 sequence starting at s[i] (2 to 4), or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t validSequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  // Only the second byte's range depends on the lead byte. E0 80 80 falls below 0xa0 (overlong),
  // ED A0 80 lies above 0x9f (surrogate U+D800), and F4 90 80 80 would be U+110000.
  size_t len;
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // Must precede the reads below: a sequence cut off by the end of the text would otherwise be
  // read past its end.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  return len;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = validSequence(text, i);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        appendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          appendUnicodeEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// A value right after its key takes no comma, because Key already wrote the one for the whole
// member. At top level the stack is empty and nothing is written. For [1,2] the flag is true
// before 1, which clears it, so 2 gets the comma.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  // Before the push, so that the comma is decided by the enclosing container and not by the new
  // one.
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // Needs a matching Begin call: popping an empty vector is undefined behaviour.
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  beforeValue();
  AppendQuoted(out_, text);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

// Separate from Int because values above 9223372036854775807 do not fit in int64_t.
Writer& Writer::Uint(uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Double(double value) {
  beforeValue();
  if (!std::isfinite(value)) {
    out_ += "null";  // JSON has no NaN or infinity
    return *this;
  }
  if (value == 0 && std::signbit(value)) {
    out_ += "-0.0";  // "-0" would read back as the integer 0
    return *this;
  }
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room. 100000.0 comes out as 1e+05, which is valid JSON.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);  // shortest form that reads back
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// Recursion goes as deep as the value is nested, so stack use grows with the depth of the input.
Writer& Writer::Value(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return Null();
    case boost::json::kind::bool_:
      return Bool(value.get_bool());
    case boost::json::kind::int64:
      return Int(value.get_int64());
    case boost::json::kind::uint64:
      return Uint(value.get_uint64());
    case boost::json::kind::double_:
      return Double(value.get_double());
    case boost::json::kind::string:
      return String(value.get_string());
    case boost::json::kind::array:
      BeginArray();
      for (const auto& item : value.get_array()) Value(item);
      return EndArray();
    case boost::json::kind::object:
      BeginObject();
      for (const auto& member : value.get_object()) {
        Key(member.key());
        Value(member.value());
      }
      return EndObject();
  }
  return *this;
}

Writer& Writer::StringList(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  return EndArray();
}

std::string Serialize(const boost::json::value& value) {
  std::string out;
  Writer(out).Value(value);
  return out;
}

}  // namespace tarvex::platform::json
