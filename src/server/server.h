// The path multiplexer of a virtual server: URL path prefixes to content handlers, longest
// first, with the server's header directives run ahead of the chosen handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "model/model.h"
#include "platform/http/handler.h"
#include "server/middleware.h"

namespace tarvex::server {

// Thread safety: NewServeMux, Handle and AddDirective during assembly only; ServeHTTP from
// many threads at once afterwards.
class ServerMux final : public platform::http::Handler {
 public:
  ServerMux();

  // Registers (or replaces) the handler of a prefix; the prefix order is kept after each call.
  void Handle(const std::string& pattern, platform::http::HandlerPtr handler);
  // Parses "Name arg arg..." (split at every single space) and adds the directive's middleware;
  // unknown names, and header directives without a header name, are logged and skipped.
  void AddDirective(const std::string& directive);

  // The first prefix of the decoded URL path wins: directives, then its handler with the
  // request unchanged. No prefix: 404 "404 page not found" without directive headers.
  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                         platform::http::Request& r) override;

  // Longer first; equal lengths: greater in byte order first.
  const std::vector<std::string>& paths() const { return paths_; }
  const MiddlewareLink& directiveHandlers() const { return directiveHandlers_; }

 private:
  MiddlewareLink directiveHandlers_;
  std::map<std::string, platform::http::HandlerPtr> handlers_;
  std::vector<std::string> paths_;
  // The handler of each entry of paths_, at the same position: no lookup per request.
  std::vector<platform::http::Handler*> ordered_;
  logging::Logger log_;
};

// The content handler of one configured location: static files when Root is set, else a
// reverse proxy when there are upstreams, else null (the location is skipped).
using PathHandlerFactory = std::function<platform::http::HandlerPtr(const model::HttpPath&)>;

// The handlers the product uses (static file handler, reverse proxy).
platform::http::HandlerPtr MakePathHandler(const model::HttpPath& path);

// Builds the multiplexer of one server: its directives in order, then its locations.
std::shared_ptr<ServerMux> NewServeMux(const model::ServerRef& config);
// The same with another source of content handlers (tests).
std::shared_ptr<ServerMux> NewServeMux(const model::ServerRef& config,
                                       const PathHandlerFactory& make_handler);

}  // namespace tarvex::server
