// The REST multiplexer: routes of a method and a pattern, each with its own middleware chain,
// tried in a fixed order after the multiplexer's own chain; and the request data map that
// carries route parameters and the decoded body to the endpoint.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/middleware.h"
#include "server/url.h"

namespace tarvex::server {

// The key type of the request data map; the one key in use is RequestCtxKey{"data"}.
struct RequestCtxKey {
  std::string value;
};

using RequestData = std::map<std::string, std::any>;
using RequestDataPtr = std::shared_ptr<RequestData>;

// The data map of a request, or null outside a RestMux.
RequestDataPtr GetRequestData(const Request& r);

// REST endpoints and routes are synchronous: they write into the response buffer.
using RestHandler = std::function<void(ResponseWriter&, Request&)>;

class Route final {
 public:
  std::string Method;  // empty: every method
  std::string Path;    // the pattern as registered
  RestHandler Handler;

  // Adds a step to the route's own chain.
  void Add(Middleware m) { middles_.Add(std::move(m)); }
  // Method, then pattern; a match by expression stores the parameters in r's data map.
  bool Match(Request& r) const;
  // Runs the route's chain, then the endpoint when the chain ran to its end.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  const UrlParamMatcher& matcher() const { return matcher_; }
  const MiddlewareLink& middles() const { return middles_; }

 private:
  friend std::shared_ptr<Route> NewRoute(std::string, std::string, RestHandler);
  UrlParamMatcher matcher_;
  MiddlewareLink middles_ = NewMiddlewareLink();
};

std::shared_ptr<Route> NewRoute(std::string method, std::string path, RestHandler handler);

// Routes in route order: more "/"-separated segments first, then by the first differing
// segment in byte order.
class Routes final {
 public:
  size_t Len() const { return list_.size(); }
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j) { std::swap(list_[i], list_[j]); }
  void Sort();
  void Append(std::shared_ptr<Route> r) { list_.push_back(std::move(r)); }
  const Route& operator[](size_t i) const { return *list_[i]; }

 private:
  std::vector<std::shared_ptr<Route>> list_;
};

// Thread safety: NewRestMux, Use, HandleFunc and Route::Add during start-up only; ServeHTTP
// from many threads at once afterwards.
class RestMux final {
 public:
  std::string Path;  // where it is mounted; for information only

  explicit RestMux(std::string path) : Path(std::move(path)) {}

  void Use(Middleware m) { middlewares_.Add(std::move(m)); }
  // Adds a route and re-sorts; the route lives as long as the multiplexer.
  Route& HandleFunc(std::string method, std::string path, RestHandler f);
  // Gives the request a fresh data map, runs the chain, then the first matching route;
  // 404 "404 page not found" when none matches.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  const Routes& routes() const { return routes_; }
  const MiddlewareLink& middlewares() const { return middlewares_; }

 private:
  Routes routes_;
  MiddlewareLink middlewares_ = NewMiddlewareLink();
};

std::unique_ptr<RestMux> NewRestMux(std::string path);

}  // namespace tarvex::server
