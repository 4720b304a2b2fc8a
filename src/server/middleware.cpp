// The middleware chain and its run loop.
#include "server/middleware.h"

namespace tarvex::server {

// Builds a list of steps and runs it on one shared flag, which a step sets by calling next. The
// loop goes on only while the step just run has set it.
Middleware::Middleware(MiddlewareFn f) {
  if (f == nullptr) return;
  fn = f;
  identity = reinterpret_cast<const void*>(f);
}

void Done(ResponseWriter&, Request&, const Next& next) { next(); }

bool IsEqualMiddleware(const Middleware& a, const Middleware& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  return a.identity == b.identity;
}

void MiddlewareLink::Add(Middleware m) {
  if (m.IsNull()) return;
  if (list_.empty()) {
    list_.push_back(std::move(m));
    return;
  }
  static const Middleware done(&Done);
  if (IsEqualMiddleware(m, done)) return;
  // Inserting before the last element keeps Done at the end: [Done] becomes [A, Done], then [A, B,
  // Done].
  list_.insert(std::prev(list_.end()), std::move(m));
}

bool MiddlewareLink::ServeHTTP(ResponseWriter& w, Request& r) const {
  bool can_continue = true;
  const Next next = [&can_continue] { can_continue = true; };
  for (auto it = list_.begin(); it != list_.end() && can_continue; ++it) {
    // Cleared before each step, so one that returns without calling next ends the chain.
    can_continue = false;
    it->fn(w, r, next);
  }
  return can_continue;
}

MiddlewareLink NewMiddlewareLink() {
  MiddlewareLink link;
  link.Add(Middleware(&Done));
  return link;
}

}  // namespace tarvex::server
