// libFuzzer target for the admin API's body binding: any POSTed JSON body is either refused with
// a 400 that says why or decoded into a record whose reply envelope is valid JSON.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/memory_writer.h"
#include "server/middleware.h"
#include "server/rest.h"
#include "server/result.h"

namespace server = tarvex::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvex::platform::http::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", "application/json");
  r.body =
      tarvex::platform::http::NewMemoryBody(std::string(reinterpret_cast<const char*>(data), size));
  auto map = std::make_shared<server::RequestData>();
  r.SetValue(server::RequestCtxKey{"data"}, map);
  server::MemoryResponseWriter w;
  bool continued = false;
  server::Parse<tarvex::model::HttpServerConfig>().fn(w, r, [&] { continued = true; });
  const auto it = map->find("data");
  if (!continued) {
    if (w.Status() != 400 || w.body().size() < 2 || it != map->end()) std::abort();
    return 0;
  }
  if (it == map->end()) std::abort();
  const auto& record = std::any_cast<const tarvex::model::HttpServerConfig&>(it->second);
  boost::system::error_code ec;
  const std::string reply =
      server::NewSuccessResult(boost::json::parse(tarvex::model::ToJson(record)));
  boost::json::parse(reply, ec);
  if (ec) std::abort();
  return 0;
}
