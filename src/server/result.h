// The JSON envelope of every REST reply ("code", "message", "error", "data") and the two
// functions that turn a value or an error into its bytes.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::server {

struct RestResult {
  int64_t Code = 0;
  std::string Message;
  std::string Error;
  boost::json::value Data;  // null when absent
};

// Fixed templates, copied and never changed.
extern const RestResult ResultSuccess;  // 200, "success", "", null
extern const RestResult ResultError;    // 500, "error", "error", null

// Compact JSON, keys in field order, UTF-8 text as it is, "<" ">" "&" as \u003c \u003e \u0026.
std::string ToJson(const RestResult& result);

// ResultSuccess with Data = data.
std::string NewSuccessResult(boost::json::value data = nullptr);
// ResultError with Error = the error's text.
std::string NewErrorResult(std::string_view error_text);
std::string NewErrorResult(const boost::system::error_code& error);

}  // namespace tarvex::server
