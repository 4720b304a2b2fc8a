// The server path multiplexer: prefix order, directives and dispatch.
#include "server/server.h"

#include <algorithm>

#include "server/directive.h"

namespace tarvex::server {
namespace {

// Longer prefixes first; of equal lengths, the greater in byte order first.
bool pathBefore(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return std::string_view(a) > std::string_view(b);
}

std::vector<std::string> splitAtSpaces(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t space = text.find(' ', start);
    parts.push_back(text.substr(start, space - start));
    if (space == std::string::npos) return parts;
    start = space + 1;
  }
}

// A header name or value holding CR, LF or NUL would break the response head (RFC 9110 5.5).
bool breaksHead(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

ServerMux::ServerMux()
    : directiveHandlers_(NewMiddlewareLink()), log_(logging::GetLogger("ServerMux")) {}

void ServerMux::Handle(const std::string& pattern, platform::http::HandlerPtr handler) {
  handlers_[pattern] = std::move(handler);
  const auto at = std::lower_bound(paths_.begin(), paths_.end(), pattern, pathBefore);
  if (at == paths_.end() || *at != pattern) paths_.insert(at, pattern);
  ordered_.clear();
  for (const std::string& p : paths_) ordered_.push_back(handlers_.at(p).get());
}

void ServerMux::AddDirective(const std::string& directive) {
  std::vector<std::string> parts = splitAtSpaces(directive);
  const std::string name = parts.front();
  const auto& table = DirectiveMap();
  const auto it = table.find(name);
  if (it == table.end()) {
    log_.Error("directive not found: ", name);
    return;
  }
  std::vector<std::string> args(std::make_move_iterator(parts.begin() + 1),
                                std::make_move_iterator(parts.end()));
  // Both directives act on a named header: without a usable name there is nothing to set.
  if (args.empty() || args.front().empty()) {
    log_.Error("directive without header name: " + directive);
    return;
  }
  for (const std::string& a : args) {
    if (breaksHead(a)) {
      log_.Error("directive with a line break or NUL: " + name);
      return;
    }
  }
  log_.Debug("add directive: ", name);
  directiveHandlers_.Add(it->second(std::move(args)));
}

namespace {

// What a request answered in place awaits.
boost::asio::awaitable<void> answered() { co_return; }

}  // namespace

// Hands back the matched handler's own coroutine rather than awaiting it in one more: a frame
// less to allocate on every request.
boost::asio::awaitable<void> ServerMux::ServeHTTP(platform::http::ResponseWriter& w,
                                                  platform::http::Request& r) {
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (!r.url.path.starts_with(paths_[i])) continue;
    log_.Info("match path: ", paths_[i]);
    // A chain of Done alone sets nothing: most servers have no directives.
    if (directiveHandlers_.Len() > 1) (void)directiveHandlers_.ServeHTTP(w, r);
    // Handlers live as long as the multiplexer, which outlives every request it serves.
    return ordered_[i]->ServeHTTP(w, r);
  }
  log_.Info("not match path: ", r.url.path);
  platform::http::NotFound(w);
  return answered();
}

std::shared_ptr<ServerMux> NewServeMux(const model::ServerRef& config) {
  return NewServeMux(config, MakePathHandler);
}

std::shared_ptr<ServerMux> NewServeMux(const model::ServerRef& config,
                                       const PathHandlerFactory& make_handler) {
  logging::GetLogger("ServerMux").Debug("NewServeMux");
  auto mux = std::make_shared<ServerMux>();
  if (!config) return mux;
  for (const std::string& d : config->Directives.value_or(std::vector<std::string>{})) {
    mux->AddDirective(d);
  }
  for (const model::HttpPath& p : config->Paths.value_or(std::vector<model::HttpPath>{})) {
    const bool is_static = !p.Root.empty();
    const bool is_proxy = p.Upstreams && !p.Upstreams->empty();
    if (!is_static && !is_proxy) {
      logging::GetLogger("ServerMux").Error("Not supportted server path type :", p.Path);
      continue;
    }
    // A null handler means the factory could not build it and has said why.
    if (platform::http::HandlerPtr h = make_handler(p)) mux->Handle(p.Path, std::move(h));
  }
  return mux;
}

}  // namespace tarvex::server
