// A compact JSON writer: fields in the order the caller writes them, texts as UTF-8 with "<",
// ">" and "&" escaped (\u003c, \u003e, \u0026) so the output is safe inside HTML.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform::json {

// Appends `text` as a JSON string: quotes, backslash and control characters escaped, the
// three HTML characters as \u escapes, other UTF-8 as is; bytes that are not valid UTF-8
// become \ufffd so that the output always parses again.
void AppendQuoted(std::string& out, std::string_view text);

// Writes one JSON value into a string; commas and nesting are tracked for the caller.
// REQUIRES: calls form one well-nested value; inside an object each value follows a Key.
class Writer final {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // Any parsed value, objects in their own member order.
  Writer& Value(const boost::json::value& value);
  Writer& StringList(const std::vector<std::string>& list);

 private:
  void beforeValue();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

// The compact text of one value, with the writer's escaping.
std::string Serialize(const boost::json::value& value);

}  // namespace tarvex::platform::json
