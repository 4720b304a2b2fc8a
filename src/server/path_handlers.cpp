// The content handlers of configured locations: static files or a reverse proxy.
#include "server/server.h"

namespace tarvex::server {

platform::http::HandlerPtr MakePathHandler(const model::HttpPath& path) {
  logging::GetLogger("ServerMux").Error("content handlers not available for ", path.Path);
  return nullptr;
}

}  // namespace tarvex::server
