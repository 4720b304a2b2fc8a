// Strict JSON parsing with error positions, and the case-insensitive typed getters.
#include "platform/json/reader.h"

#include <strings.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tarvex::platform::json {
namespace {

std::string describeAt(std::string_view text, size_t offset, const boost::system::error_code& ec) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return ec.message() + " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Builds the value of a document as it is parsed. The parser's own conversion of a number
// with a fraction or an exponent may be one unit in the last place off; such a number is read
// again from its text, correctly rounded, so that a double written in its shortest form reads
// back as the same double and a saved file does not drift on each save.
class ValueBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  ValueBuilder() { stack_.reset(); }
  boost::json::value release() { return stack_.release(); }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) {
    stack_.push_array(n);
    return true;
  }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t n, ec_t&) {
    stack_.push_object(n);
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    stack_.push_string(s);
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    stack_.push_key(s);
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, sv, ec_t&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, sv, ec_t&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, sv s, ec_t&) {
    number_.append(s.data(), s.size());
    double exact = 0;
    const char* end = number_.data() + number_.size();
    // The parser has checked the grammar; it has also taken an out-of-range number as
    // infinity, which from_chars would refuse: that answer stands.
    if (auto r = std::from_chars(number_.data(), end, exact); r.ec == std::errc() && r.ptr == end) {
      d = exact;
    }
    number_.clear();
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

 private:
  boost::json::value_stack stack_;
  std::string number_;  // the text of the number being read, as far as it has come
};

const boost::json::value* present(const boost::json::object& object, std::string_view key) {
  const boost::json::value* v = Find(object, key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

boost::system::result<boost::json::value> Parse(std::string_view text, std::string* error_text) {
  boost::json::basic_parser<ValueBuilder> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;  // more after the value
  if (ec) {
    if (error_text) *error_text = describeAt(text, used, ec);
    return ec;
  }
  return parser.handler().release();
}

const boost::json::value* Find(const boost::json::object& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &it->value();
  for (const auto& member : object)
    if (equalsNoCase(member.key(), key)) return &member.value();
  return nullptr;
}

bool GetString(const boost::json::object& object, std::string_view key, std::string& out) {
  const auto* v = present(object, key);
  if (!v || !v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

bool GetInt(const boost::json::object& object, std::string_view key, int64_t& out) {
  const auto* v = present(object, key);
  if (!v) return false;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  if (v->is_double()) {
    // JSON has one number type: 8080.0 is the integer 8080, 80.5 is no integer at all.
    const double d = v->get_double();
    if (std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
      return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool GetBool(const boost::json::object& object, std::string_view key, bool& out) {
  const auto* v = present(object, key);
  if (!v || !v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

bool GetStringList(const boost::json::object& object, std::string_view key,
                   std::vector<std::string>& out) {
  const auto* v = present(object, key);
  if (!v || !v->is_array()) return false;
  out.clear();
  for (const auto& item : v->get_array())
    if (item.is_string()) out.emplace_back(item.get_string().data(), item.get_string().size());
  return true;
}

bool GetStringList(const boost::json::object& object, std::string_view key,
                   std::optional<std::vector<std::string>>& out) {
  std::vector<std::string> list;
  if (!GetStringList(object, key, list)) return false;
  out = std::move(list);
  return true;
}

const boost::json::object* GetObject(const boost::json::object& object, std::string_view key) {
  const auto* v = present(object, key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

const boost::json::array* GetArray(const boost::json::object& object, std::string_view key) {
  const auto* v = present(object, key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

}  // namespace tarvex::platform::json
