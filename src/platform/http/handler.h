// Request handlers are coroutines; plus the small helpers every server uses: the plain-text
// error reply, a prefix-stripping handler and Set-Cookie writing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error_hook.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tarvex::platform::http {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

using HandlerFn = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;
HandlerPtr HandlerFunc(HandlerFn fn);

// Reports the exception a handler let escape, as "HTTP handler failed: <what>", through hook.
// REQUIRES: called inside the catch block. HTTP/1 and HTTP/2 both report through it.
void ReportHandlerFailure(base::ErrorHook hook);

// The plain-text error reply: status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", body message + "\n".
void Error(ResponseWriter& w, std::string_view message, int status);
// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w);

// Serves r with h after removing prefix from r.url.path (and from raw_path when set);
// answers 404 when either does not begin with prefix.
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

// Formats a cookie for Set-Cookie: name=value, quoting the value when it needs it.
std::string FormatSetCookie(std::string_view name, std::string_view value);
// Names of the cookies that the Set-Cookie values set, in order.
std::vector<std::string> SetCookieNames(const Header& header);

// Standard reason phrase of a status ("Not Found"), "" when unknown.
std::string_view StatusText(int status);

}  // namespace tarvex::platform::http
