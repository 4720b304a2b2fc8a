// An incoming HTTP request (HTTP/1.x or HTTP/2) as handlers see it.
#pragma once

#include <any>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/header.h"

namespace tarvex::platform::http {

struct Url {
  std::string scheme;     // empty for the usual origin-form request line
  std::string host;       // host[:port] of an absolute-form target, else empty
  std::string path;       // percent-decoded path
  std::string raw_path;   // escaped form, kept only when it differs from EscapePath(path)
  std::string raw_query;  // without "?"

  // raw_path when set, else EscapePath(path).
  std::string EscapedPath() const;
  // Escaped path plus "?" and the query when there is one; "/" for an empty path.
  std::string RequestURI() const;
  // scheme://host + RequestURI(), or RequestURI() without scheme and host.
  std::string String() const;
};

// Percent-escapes a decoded path the standard way (RFC 3986 pchar and "/").
std::string EscapePath(std::string_view path);

// Parses a request-target (RFC 9112 3.2: origin-form, absolute-form, authority-form for
// CONNECT, or "*") into url. Malformed targets and bad percent-encodings are errors.
boost::system::error_code ParseRequestTarget(std::string_view target, Url& url);

// Parsed application/x-www-form-urlencoded values, in order of appearance.
using FormValues = std::multimap<std::string, std::string>;

struct FormFile {
  std::string field, filename, content_type, data;
};
struct MultipartForm {
  FormValues values;
  std::vector<FormFile> files;
};

// Owned by the connection and recycled: after the handler's call completes, the same object
// (its strings keeping their storage) carries a later request of the thread, so nothing may
// point into it past the call (see Handler). Filled before ServeHTTP starts and read by the
// handler on the connection's loop; a middleware may change it before passing it on. Copies are
// independent, except for the request-scoped values, which they share until one sets a value.
class Request {
 public:
  std::string method;
  std::string target;  // the request-target exactly as received
  Url url;
  std::string proto = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
  int proto_major = 1;
  int proto_minor = 1;
  Header header;  // Host is moved out of the fields into host
  std::string host;
  std::string remote_addr;     // "ip:port" ("[v6]:port")
  int64_t content_length = 0;  // -1 when unknown (chunked, or HTTP/2 without the header)
  bool tls = false;
  BodyPtr body = NewMemoryBody();
  Header trailer;  // filled once the body has been read to its end
  // A short text a handler leaves for the server's observer (where it sent the request, say).
  // It must outlive the request: point it at storage that lives as long as the handler.
  std::string_view note;

  // Filled by ParseForm / ParseMultipartForm.
  FormValues form;
  std::shared_ptr<MultipartForm> multipart_form;

  // Request-scoped values, keyed by a key type and a text: a lookup with another key type
  // finds nothing. Copies of a request share values until one of them sets a value.
  template <class K>
  void SetValue(const K& key, std::any value) {
    setValue(std::type_index(typeid(K)), std::string(key.value), std::move(value));
  }
  template <class K>
  const std::any* Value(const K& key) const {
    return value(std::type_index(typeid(K)), key.value);
  }

  // Drops every request-scoped value (a connection reusing this request for the next one).
  void ClearValues() { values_.reset(); }

  // Cookies of the Cookie header lines, in order (RFC 6265 5.4 syntax, lenient like browsers).
  std::vector<std::pair<std::string, std::string>> Cookies() const;
  // The value of the first cookie of that name; false when there is none.
  bool FindCookie(std::string_view name, std::string* value) const;

  // Basic credentials from Authorization (RFC 7617); false when absent or malformed.
  bool BasicAuth(std::string* user, std::string* password) const;

 private:
  void setValue(std::type_index kind, std::string key, std::any value);
  const std::any* value(std::type_index kind, std::string_view key) const;

  using ValueMap = std::map<std::pair<std::type_index, std::string>, std::any, std::less<>>;
  std::shared_ptr<const ValueMap> values_;
};

// Parses the URL query and, for a url-encoded body already held in memory, the body into
// r.form. Errors are returned; what parsed is kept.
boost::system::error_code ParseForm(Request& r);
// Parses a multipart/form-data body held in memory into r.multipart_form.
boost::system::error_code ParseMultipartForm(Request& r, int64_t max_memory);
// Parses "a=1&b=2" into values (percent and "+" decoding).
boost::system::error_code ParseQuery(std::string_view query, FormValues& out);

}  // namespace tarvex::platform::http
