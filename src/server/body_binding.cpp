// Body binding: forms parsed for the endpoint, JSON decoded into a configuration record.
#include <boost/json/parser.hpp>

#include "platform/http/handler.h"
#include "server/middleware.h"
#include "server/rest.h"

namespace tarvex::server {
namespace {

// The length of the first JSON value at the start of text (trailing text is not read), or the
// whole length when there is no complete value, so that the decoder reports the fault.
size_t firstValueLength(std::string_view text) {
  boost::json::parser p;
  boost::system::error_code ec;
  const size_t n = p.write_some(text.data(), text.size(), ec);
  return ec ? text.size() : n;
}

// Steps common to every record type; decode is called only for a JSON body.
template <class Decode>
void bindBody(ResponseWriter& w, Request& r, const Next& next, const Decode& decode) {
  if (r.method != "POST" && r.method != "PUT") {
    next();
    return;
  }
  const std::string content_type = r.header.Get("Content-Type");
  // Whole-value comparisons: a type with parameters is not parsed as a form.
  if (content_type == "application/x-www-form-urlencoded") {
    (void)platform::http::ParseForm(r);
  } else if (content_type == "multipart/form-data") {
    // The declared length bounds what is held in memory; a body of unknown length (chunked)
    // has already been read whole by the API, so its size is the bound.
    const std::string* held = r.body ? r.body->Buffered() : nullptr;
    const int64_t limit = r.content_length >= 0 ? r.content_length
                          : held                ? static_cast<int64_t>(held->size())
                                                : 0;
    (void)platform::http::ParseMultipartForm(r, limit);
  } else if (content_type.find("application/json") != std::string::npos) {
    const std::string* body = r.body ? r.body->Buffered() : nullptr;
    const std::string_view text = body ? std::string_view(*body) : std::string_view();
    std::string error_text;
    if (!decode(r, text.substr(0, firstValueLength(text)), error_text)) {
      platform::http::Error(w, error_text, 400);
      return;
    }
  }
  next();
}

template <class T>
bool decodeRecord(Request& r, std::string_view text, std::string& error_text) {
  T record{};
  const boost::system::error_code ec = model::DecodeJson(text, record, error_text);
  if (ec) {
    if (error_text.empty()) error_text = ec.message();
    return false;
  }
  if (RequestDataPtr data = GetRequestData(r)) (*data)["data"] = std::move(record);
  return true;
}

void parseServerConfig(ResponseWriter& w, Request& r, const Next& next) {
  bindBody(w, r, next, decodeRecord<model::HttpServerConfig>);
}

}  // namespace

template <>
Middleware Parse<model::HttpServerConfig>() {
  return Middleware(&parseServerConfig);
}

}  // namespace tarvex::server
