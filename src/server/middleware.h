// The middleware chain: synchronous request steps that run ahead of a handler, each granting
// the next one permission to run; plus the body-binding and Basic-authentication steps.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "model/model.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tarvex::server {

using platform::http::Request;
using platform::http::ResponseWriter;

// `next` only sets a flag: the following step starts once the current one has returned.
using Next = std::function<void()>;
using MiddlewareFn = void (*)(ResponseWriter&, Request&, const Next&);

// A step with its function identity: a plain function is identified by its address, a closure
// by the tag of the factory that made it, so that two closures of one factory compare equal.
// A default-constructed (or nullptr) Middleware is the null middleware.
struct Middleware {
  std::function<void(ResponseWriter&, Request&, const Next&)> fn;
  const void* identity = nullptr;

  Middleware() = default;
  Middleware(std::nullptr_t) {}
  Middleware(MiddlewareFn f);  // NOLINT: a plain function is a middleware
  Middleware(std::function<void(ResponseWriter&, Request&, const Next&)> f, const void* tag)
      : fn(std::move(f)), identity(fn ? tag : nullptr) {}

  bool IsNull() const { return !fn; }
  explicit operator bool() const { return !IsNull(); }
};

// The terminal step: calls next and does nothing else.
void Done(ResponseWriter& w, Request& r, const Next& next);

// True for two nulls, or two middlewares of the same function code (captures not compared).
bool IsEqualMiddleware(const Middleware& a, const Middleware& b);

// The chain: an ordered list that always ends with Done (exactly once).
// Thread safety: Add during assembly only; ServeHTTP from many threads at once afterwards.
class MiddlewareLink final {
 public:
  // Null is ignored, Done is never added twice, anything else goes right before Done.
  void Add(Middleware m);
  // Runs the steps in order; true when every step called next.
  bool ServeHTTP(ResponseWriter& w, Request& r) const;
  size_t Len() const { return list_.size(); }

 private:
  std::list<Middleware> list_;
};

// An empty chain to which Done has been added (Len 1).
MiddlewareLink NewMiddlewareLink();

// Body binding for POST and PUT, made for one record type: url-encoded and multipart bodies are
// parsed into the request's form; a JSON body (held in memory) is decoded into a new T and
// stored by value under "data" in the request data map, or answered with 400 and the decoder's
// message. Made for model::HttpServerConfig only.
template <class T>
Middleware Parse();
template <>
Middleware Parse<model::HttpServerConfig>();

// HTTP Basic authentication (RFC 7617) against the admin record of model::Config: demanded
// only when both its Username and Password are set. A Password beginning with "$6$", "$5$",
// "$y$", "$2b$" or "$2y$" is a crypt(3) hash; anything else is compared as plain text.
// Successful hash checks are remembered (bounded) so that not every request pays for a crypt.
void BasicAuth(ResponseWriter& w, Request& r, const Next& next);

// The check BasicAuth makes, apart from the request: constant-time in where the values differ.
// Against a crypt(3) hash it costs a hash unless these credentials passed before.
bool CheckBasicCredentials(std::string_view user, std::string_view password,
                           std::string_view want_user, std::string_view want_password);

// The verdict on a request's credentials when it needs no crypt(3) hash: none demanded (true),
// no or malformed credentials (false), a plain-text password, or credentials that passed a hash
// check before. Empty when only a hash can tell; that check belongs off the event loop.
std::optional<bool> QuickBasicAuth(const Request& r);

// A verdict reached ahead of the chain (a caller that checks hashes on threads of its own).
// BasicAuth takes a stored verdict instead of checking the credentials again. Only code sets
// request values, so a client cannot forge one.
void SetBasicAuthVerdict(Request& r, bool granted);

// BasicAuth's refusal: the challenge (RFC 7617 2) and 401 "Unauthorized.".
void WriteUnauthorized(ResponseWriter& w);

}  // namespace tarvex::server
