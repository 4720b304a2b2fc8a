// Strict JSON parsing with error positions, and the case-insensitive typed getters.
#include "platform/json/reader.h"

#include <strings.h>

#include <boost/json/stream_parser.hpp>
#include <cmath>
#include <limits>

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

const boost::json::value* present(const boost::json::object& object, std::string_view key) {
  const boost::json::value* v = Find(object, key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

boost::system::result<boost::json::value> Parse(std::string_view text, std::string* error_text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const size_t used = parser.write(text.data(), text.size(), ec);
  size_t offset = used;
  if (!ec) {
    parser.finish(ec);
    offset = text.size();
  }
  if (ec) {
    if (error_text) *error_text = describeAt(text, offset, ec);
    return ec;
  }
  return parser.release();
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
