// The content handlers of configured locations: static files or a reverse proxy.
#include "handler/file.h"
#include "handler/proxy.h"
#include "platform/fileserver/file_server.h"
#include "server/server.h"

namespace tarvex::server {

platform::http::HandlerPtr MakePathHandler(const model::HttpPath& path) {
  if (!path.Root.empty()) {
    return platform::fileserver::FileServer(
        std::make_shared<handler::FileHandler>(handler::NewFileHandler(path.Root, path.Default)));
  }
  auto proxy = handler::NewProxyHandler(path);
  if (!proxy) {
    logging::GetLogger("ServerMux").Error("proxy path " + path.Path + ": ", proxy.error());
    return nullptr;
  }
  return *proxy;
}

}  // namespace tarvex::server
