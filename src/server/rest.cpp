// The REST multiplexer: route order, route matching and the request data map.
#include "server/rest.h"

#include <algorithm>

#include "logging/logger.h"
#include "platform/http/handler.h"

namespace tarvex::server {
namespace {

// Keeps routes sorted by their segments, so that serving a request is a linear scan in which the
// first match wins. Route parameters travel from Match to the endpoint in a map held by the
// request. The segments are views into the path, which must outlive them; "/a/b" gives "", "a",
// "b".
std::vector<std::string_view> segmentsOf(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// "/config/:id" (3 segments) precedes "/config" (2), which as a prefix would also match its
// requests. With equal counts ":" sorts before letters, so "/config/:id" is tried ahead of
// "/config/list".
bool routeLess(const Route& a, const Route& b) {
  const auto sa = segmentsOf(a.Path), sb = segmentsOf(b.Path);
  if (sa.size() != sb.size()) return sa.size() > sb.size();
  for (size_t k = 0; k < sa.size(); ++k) {
    // string_view compares bytes as unsigned char.
    if (sa[k] != sb[k]) return sa[k] < sb[k];
  }
  return false;
}

}  // namespace

RequestDataPtr GetRequestData(const Request& r) {
  const std::any* v = r.Value(RequestCtxKey{"data"});
  if (v == nullptr) return nullptr;
  const RequestDataPtr* data = std::any_cast<RequestDataPtr>(v);
  return data ? *data : nullptr;
}

std::shared_ptr<Route> NewRoute(std::string method, std::string path, RestHandler handler) {
  auto route = std::make_shared<Route>();
  route->Method = std::move(method);
  route->Path = std::move(path);
  route->Handler = std::move(handler);
  // Reads route->Path because the path argument has already been moved from.
  route->matcher_ = ParseUrl(route->Path);
  return route;
}

bool Route::Match(Request& r) const {
  const logging::Logger log = logging::GetLogger("Route");
  log.Debug("match route: ", r.method, " ", r.url.path);
  if (!Method.empty() && Method != r.method) {
    log.Debug("method not match");
    return false;
  }
  if (matcher_.Reg) {
    auto [params, matched] = MatchUrlParam(r.url.path, &matcher_);
    if (!matched) {
      log.Debug("Not match matcher reg");
      return false;
    }
    if (RequestDataPtr data = GetRequestData(r)) {
      for (auto& [name, value] : *params) (*data)[name] = std::move(value);
    }
    return true;
  }
  // Without an expression the pattern is a plain prefix: "/config" also matches "/configs".
  return Path.empty() || r.url.path.starts_with(Path);
}

void Route::ServeHTTP(ResponseWriter& w, Request& r) const {
  // When a step withholds next, the endpoint is skipped and the reply is whatever the chain wrote.
  if (middles_.Len() > 0 && !middles_.ServeHTTP(w, r)) return;
  if (Handler) Handler(w, r);
}

bool Routes::Less(size_t i, size_t j) const { return routeLess(*list_[i], *list_[j]); }

void Routes::Sort() {
  // Stability keeps routes of equal patterns, such as GET and POST on one path, in registration
  // order.
  std::stable_sort(list_.begin(), list_.end(),
                   [](const auto& a, const auto& b) { return routeLess(*a, *b); });
}

Route& RestMux::HandleFunc(std::string method, std::string path, RestHandler f) {
  std::shared_ptr<Route> route = NewRoute(std::move(method), std::move(path), std::move(f));
  // Refers to the heap object, not the list slot, so it stays valid when sorting or growth moves
  // the pointers.
  Route& ref = *route;
  routes_.Append(std::move(route));
  routes_.Sort();
  return ref;
}

void RestMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  // The chain, Match and the endpoint all receive this copy, and so share one data map.
  Request req = r;
  req.SetValue(RequestCtxKey{"data"}, std::make_shared<RequestData>());
  if (middlewares_.Len() > 0 && !middlewares_.ServeHTTP(w, req)) return;
  for (size_t i = 0; i < routes_.Len(); ++i) {
    if (routes_[i].Match(req)) {
      routes_[i].ServeHTTP(w, req);
      return;
    }
  }
  // Also reached when a path fits but its method does not.
  platform::http::NotFound(w);
}

std::unique_ptr<RestMux> NewRestMux(std::string path) {
  return std::make_unique<RestMux>(std::move(path));
}

}  // namespace tarvex::server
