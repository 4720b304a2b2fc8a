// Form parsing: url-encoded queries and bodies, and multipart/form-data bodies held in memory.
#include <boost/system/errc.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "platform/base/http_syntax.h"
#include "platform/http/request.h"

namespace tarvex::platform::http {
namespace {

using boost::system::errc::make_error_code;
namespace errc = boost::system::errc;

// Splits "type/sub; a=1; b="x y"" into the media type and its parameters (names lowered).
std::string_view mediaType(std::string_view value,
                           std::multimap<std::string, std::string>* params) {
  size_t semi = value.find(';');
  // The result is a view into value, so the caller's string must outlive it. Without a semicolon,
  // substr(0, npos) takes the whole value.
  std::string_view type = base::TrimOws(value.substr(0, semi));
  std::string_view rest = semi == std::string_view::npos ? "" : value.substr(semi + 1);
  while (params && !rest.empty()) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(base::TrimOws(rest.substr(0, eq)));
    for (char& c : name) c = base::AsciiLower(c);
    rest = base::TrimOws(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // The backslash is dropped and the character after it taken as it is, so "a\"b" yields a"b
        // and the inner quote does not end the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val.push_back(rest[i]);
      }
      // The search for the next ';' begins after the closing quote, so a semicolon inside quotes
      // stays in the value. With no closing quote, rest becomes empty and the value keeps what was
      // read.
      rest = i < rest.size() ? rest.substr(i + 1) : "";
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      val = std::string(base::TrimOws(rest.substr(0, next)));
      rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    }
    params->emplace(std::move(name), std::move(val));
  }
  return type;
}

// data points into the buffered request body and is copied only when the part is stored; the other
// fields own their text, since unquoting builds new strings.
struct Part {
  std::string name, filename, content_type;
  std::string_view data;
};

// One part's header block ("Name: value" lines) into its form-data name, filename and type.
boost::system::error_code parsePartHeaders(std::string_view block, Part& part) {
  // Stays false for an empty block too, so a part without Content-Disposition is refused with
  // bad_message.
  bool disposition = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? "" : block.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return make_error_code(errc::bad_message);
    std::string_view name = base::TrimOws(line.substr(0, colon));
    std::string_view value = base::TrimOws(line.substr(colon + 1));
    if (base::EqualsIgnoreCase(name, "Content-Disposition")) {
      std::multimap<std::string, std::string> params;
      if (!base::EqualsIgnoreCase(mediaType(value, &params), "form-data")) {
        return make_error_code(errc::bad_message);
      }
      disposition = true;
      if (auto it = params.find("name"); it != params.end()) part.name = it->second;
      if (auto it = params.find("filename"); it != params.end()) part.filename = it->second;
    } else if (base::EqualsIgnoreCase(name, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  return disposition ? boost::system::error_code() : make_error_code(errc::bad_message);
}

}  // namespace

// Splits before decoding, so an escaped %26 or %3D stays data. out is added to, not cleared, and
// holds the valid pairs even when an error is returned.
boost::system::error_code ParseQuery(std::string_view query, FormValues& out) {
  boost::system::error_code first_error;
  boost::urls::encoding_opts plus_as_space(true);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first '=' splits: "k=a=b" gives k and "a=b", and "k" alone gets an empty value.
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto k = boost::urls::make_pct_string_view(key);
    auto v = boost::urls::make_pct_string_view(value);
    if (!k || !v) {
      // A bad escape spoils only its own pair; the others are still parsed.
      if (!first_error) first_error = make_error_code(errc::invalid_argument);
      continue;
    }
    out.emplace(k->decode(plus_as_space), v->decode(plus_as_space));
  }
  return first_error;
}

// Adds body pairs to r.form first and then those of the query, which is parsed even when the body
// had a bad escape; the body's error takes precedence. A body not held in memory is left unread
// and causes no error.
boost::system::error_code ParseForm(Request& r) {
  boost::system::error_code err;
  const std::string* body = r.body ? r.body->Buffered() : nullptr;
  if (body && (r.method == "POST" || r.method == "PUT" || r.method == "PATCH")) {
    const std::string content_type = r.header.Get("Content-Type");  // outlives the view
    std::string_view type = mediaType(content_type, nullptr);
    if (base::EqualsIgnoreCase(type, "application/x-www-form-urlencoded"))
      err = ParseQuery(*body, r.form);
  }
  boost::system::error_code query_err = ParseQuery(r.url.raw_query, r.form);
  return err ? err : query_err;
}

// Walks the buffered body from one delimiter to the next, with `at` just past the latest one, and
// copies each part into values or files.
boost::system::error_code ParseMultipartForm(Request& r, int64_t max_memory) {
  std::multimap<std::string, std::string> params;
  const std::string content_type = r.header.Get("Content-Type");  // outlives the view
  std::string_view type = mediaType(content_type, &params);
  auto boundary_it = params.find("boundary");
  // RFC 2046 5.1.1: a boundary is 1 to 70 characters.
  if (!base::EqualsIgnoreCase(type, "multipart/form-data") || boundary_it == params.end() ||
      boundary_it->second.empty() || boundary_it->second.size() > 70) {
    return make_error_code(errc::invalid_argument);
  }
  const std::string* held = r.body ? r.body->Buffered() : nullptr;
  if (!held) return make_error_code(errc::operation_not_supported);

  auto form = std::make_shared<MultipartForm>();
  // Attached before parsing, so after a failure further on the request still holds the parts
  // completed until then.
  r.multipart_form = form;
  const std::string delimiter = "--" + boundary_it->second;
  std::string_view body = *held;
  size_t at = body.starts_with(delimiter) ? 0 : body.find("\r\n" + delimiter);
  if (at == std::string_view::npos) return make_error_code(errc::bad_message);
  // For boundary XY the delimiter has 4 characters: at the start of the body `at` becomes 4, while
  // after "hi" and a CRLF it is found at 2 and becomes 8.
  at += body.starts_with(delimiter) ? delimiter.size() : delimiter.size() + 2;
  int64_t held_bytes = 0;
  for (;;) {
    std::string_view rest = body.substr(at);
    if (rest.starts_with("--")) return {};  // the closing delimiter
    if (!rest.starts_with("\r\n")) return make_error_code(errc::bad_message);
    rest.remove_prefix(2);
    // The header block ends with an empty line; it may hold no field at all.
    std::string_view headers;
    size_t data_at = 2;
    if (!rest.starts_with("\r\n")) {
      size_t head_end = rest.find("\r\n\r\n");
      if (head_end == std::string_view::npos) return make_error_code(errc::bad_message);
      headers = rest.substr(0, head_end);
      data_at = head_end + 4;
    }
    // The CRLF ahead of a delimiter belongs to the delimiter, so it is not part of the data.
    size_t end = rest.find("\r\n" + delimiter, data_at);
    if (end == std::string_view::npos) return make_error_code(errc::bad_message);
    Part part;
    if (auto ec = parsePartHeaders(headers, part)) return ec;
    part.data = rest.substr(data_at, end - data_at);
    // Sums the data of the parts, files included, but not their headers; a total equal to
    // max_memory passes.
    held_bytes += static_cast<int64_t>(part.data.size());
    // A negative limit (length unknown) means the body is already whole in memory: no cap.
    if (max_memory >= 0 && held_bytes > max_memory) return make_error_code(errc::message_size);
    // An empty filename counts as none, so such a part becomes a plain value.
    if (part.filename.empty()) {
      form->values.emplace(part.name, std::string(part.data));
    } else {
      form->files.push_back(
          FormFile{part.name, part.filename, part.content_type, std::string(part.data)});
    }
    // end counts from rest, so the offset of rest in body is added: with rest at 6, end 50 and a
    // 4-character delimiter, `at` becomes 6 + 50 + 2 + 4 = 62.
    at = static_cast<size_t>(rest.data() - body.data()) + end + 2 + delimiter.size();
  }
}

}  // namespace tarvex::platform::http
