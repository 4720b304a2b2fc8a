// Handler adapters, the plain-text error reply, StripPrefix, Set-Cookie helpers and the
// standard reason phrases.
#include "platform/http/handler.h"

#include <exception>
#include <string>
#include <utility>

#include "platform/base/http_syntax.h"

namespace tarvex::platform::http {
namespace {

// Two factories wrap their argument in a shared Handler whose members are set at construction and
// only read afterwards, so concurrent requests need no lock. A plain function is called directly,
// while the prefix adapter either forwards a shortened copy of the request or ends in NotFound,
// which goes through Error. The remaining functions are stateless: one turns an in-flight
// exception into a line for a hook, two write and read cookie pairs, and one maps status numbers
// to phrases.
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  // The function's own coroutine is handed on: no frame of ours around it.
  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override { return fn_(w, r); }

 private:
  // Must outlive each coroutine it starts: when the function is a capturing lambda coroutine, its
  // captures live here and not in the coroutine frame.
  HandlerFn fn_;
};

// Must itself be a coroutine, unlike a plain forwarder, because the request copy has to live in
// its frame until the inner handler completes.
class StripPrefixHandler final : public Handler {
 public:
  StripPrefixHandler(std::string prefix, HandlerPtr h)
      : prefix_(std::move(prefix)), next_(std::move(h)) {}

  asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string_view path = r.url.path;
    std::string_view raw = r.url.raw_path;
    // Both forms of the path must match, or the inner handler would see two that disagree. An
    // empty raw path counts as unset and is not compared. The match is on bytes and is
    // case-sensitive.
    if (!path.starts_with(prefix_) || (!raw.empty() && !raw.starts_with(prefix_))) {
      NotFound(w);
      co_return;
    }
    // The inner handler sees a copy, so the caller's request keeps its own URL.
    Request copy = r;
    // The view still points into r, so assigning to the copy cannot disturb it. With prefix
    // "/api", "/api/users" becomes "/users" and "/api" becomes an empty path.
    copy.url.path = std::string(path.substr(prefix_.size()));
    if (!raw.empty()) copy.url.raw_path = std::string(raw.substr(prefix_.size()));
    co_await next_->ServeHTTP(w, copy);
    // The body stream fills the trailer of the request it was read for: keep whichever of the
    // two received one.
    if (!copy.trailer.Empty()) r.trailer = std::move(copy.trailer);
  }

 private:
  std::string prefix_;
  HandlerPtr next_;
};

// RFC 6265 4.1.1 cookie-octet, plus space and comma which are kept by quoting the value.
bool isCookieValueByte(unsigned char c) {
  // Taking the byte as unsigned makes 0x80 and above fail the upper bound; a signed char would be
  // negative there.
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

}  // namespace

HandlerPtr HandlerFunc(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

void ReportHandlerFailure(base::ErrorHook hook) {
  std::string line = "HTTP handler failed: ";
  try {
    // Rethrows the current exception to learn its type. With none being handled, this calls
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    line += e.what();
  } catch (...) {
    line += "unknown exception";
  }
  // Called after the try block, so an exception thrown by the hook goes to the caller instead of
  // being reported as the handler's.
  if (hook) hook(line);
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.GetHeader();
  // The body is replaced, so a length set for another body would be wrong.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // The header fields are set before this call because the status and headers go ahead of the
  // body.
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

// h must not be null: it is dereferenced unchecked once a path matches.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h) {
  return std::make_shared<StripPrefixHandler>(std::move(prefix), std::move(h));
}

// Returns only the pair, without attributes. An empty result means the name was refused; an empty
// value still gives "name=".
std::string FormatSetCookie(std::string_view name, std::string_view value) {
  // A name that is no token could inject attributes or other headers: it sets nothing.
  if (name.empty()) return "";
  for (unsigned char c : name) {
    if (!base::IsCookieNameByte(c)) return "";
  }
  std::string clean;
  bool quote = false;
  for (unsigned char c : value) {
    if (!isCookieValueByte(c)) continue;  // dropped, never passed through
    // Only kept bytes can ask for quotes. For name "id" and value "a b;c", the space sets quote
    // and the semicolon is dropped, giving id="a bc".
    if (c == ' ' || c == ',') quote = true;
    clean.push_back(static_cast<char>(c));
  }
  std::string out(name);
  out.push_back('=');
  if (quote) out.push_back('"');
  out += clean;
  if (quote) out.push_back('"');
  return out;
}

std::vector<std::string> SetCookieNames(const Header& header) {
  std::vector<std::string> names;
  for (const auto& [key, value] : header.Fields()) {
    // An exact comparison is enough because Header stores names in canonical form, so "set-cookie"
    // is held as "Set-Cookie".
    if (key != "Set-Cookie") continue;
    std::string_view v = value;
    // The first '=' ends the name, as a value may hold more: "a=b=c" yields "a".
    size_t eq = v.find('=');
    if (eq == std::string_view::npos) continue;  // no name=value pair: sets no cookie
    std::string_view name = v.substr(0, eq);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty()) continue;
    bool valid = true;
    for (unsigned char c : name) valid = valid && base::IsCookieNameByte(c);
    // Copied into a string, so the result does not depend on the header's lifetime. Repeated names
    // are kept.
    if (valid) names.emplace_back(name);
  }
  return names;
}

// The returned views refer to string literals and stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Callers must cope with an empty phrase: an unlisted code such as 299 gets no generic text
    // for its class.
    default:
      return "";
  }
}

}  // namespace tarvex::platform::http
