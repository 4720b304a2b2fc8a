// Reading JSON into records: strict parsing with line and column in errors, key lookup without
// regard to case, and typed getters that leave a field unset when the value has another type.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform::json {

// Parses one JSON text (nothing but white space may follow it). On failure *error_text, when
// given, gets the reason with its place, e.g. "syntax error at line 2, column 7".
boost::system::result<boost::json::value> Parse(std::string_view text,
                                                std::string* error_text = nullptr);

// The member whose key equals `key`; failing that, the first whose key equals it without
// regard to ASCII case; null when there is none.
const boost::json::value* Find(const boost::json::object& object, std::string_view key);

// Typed getters: each sets `out` and returns true only when the member exists and has the
// field's type; otherwise `out` is left as it was. null counts as absent.
bool GetString(const boost::json::object& object, std::string_view key, std::string& out);
// Integers: a JSON number with an integral value that fits in 64 signed bits.
bool GetInt(const boost::json::object& object, std::string_view key, int64_t& out);
bool GetBool(const boost::json::object& object, std::string_view key, bool& out);
// A list of texts; entries that are not texts are skipped.
bool GetStringList(const boost::json::object& object, std::string_view key,
                   std::vector<std::string>& out);
bool GetStringList(const boost::json::object& object, std::string_view key,
                   std::optional<std::vector<std::string>>& out);
const boost::json::object* GetObject(const boost::json::object& object, std::string_view key);
const boost::json::array* GetArray(const boost::json::object& object, std::string_view key);

}  // namespace tarvex::platform::json
