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

// Answers requests. The contract every server of this folder keeps and every handler relies on:
//
// Threads: one Handler serves every event-loop thread at once, so ServeHTTP runs concurrently
// for different requests. A handler keeps no unguarded mutable state: it is immutable after
// start-up, or keeps per-thread state, or guards what it shares (an atomic, a mutex). One call
// runs wholly on its connection's loop: it starts there and resumes there after each co_await
// of an operation on that loop's executor.
//
// Ownership: the connection owns w and r. Both are valid until the coroutine ServeHTTP returns
// completes, and are then reused for a later request of the same thread: keep no pointer or
// reference to them, to their fields or to their strings after that, and start no detached work
// that touches them. A copy of r.body may be kept, but its reads fail once the call is over.
// What was written and not flushed is sent when the call completes.
//
// Failure: an exception that escapes ServeHTTP is caught by the server (whatever its type),
// reported through ServerOptions::on_error and answered with a 500 when no byte of the response
// has gone out; otherwise the response is cut (HTTP/1 closes, HTTP/2 resets the stream).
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
