// The REST envelope and its JSON bytes.
#include "server/result.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace tarvex::server {

const RestResult ResultSuccess{200, "success", "", nullptr};
const RestResult ResultError{500, "error", "error", nullptr};

std::string ToJson(const RestResult& result) {
  boost::json::object obj;  // keeps insertion order
  obj["code"] = result.Code;
  obj["message"] = result.Message;
  obj["error"] = result.Error;
  obj["data"] = result.Data;
  const std::string compact = boost::json::serialize(obj);
  // "<", ">" and "&" occur in compact JSON only inside strings, so replacing every one of them
  // by its escape keeps the document valid and safe to embed in HTML.
  std::string out;
  out.reserve(compact.size());
  for (char c : compact) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string NewSuccessResult(boost::json::value data) {
  RestResult r = ResultSuccess;
  r.Data = std::move(data);
  return ToJson(r);
}

std::string NewErrorResult(std::string_view error_text) {
  RestResult r = ResultError;
  r.Error = std::string(error_text);
  return ToJson(r);
}

std::string NewErrorResult(const boost::system::error_code& error) {
  return NewErrorResult(error.message());
}

}  // namespace tarvex::server
