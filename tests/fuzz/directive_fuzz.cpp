// libFuzzer target for header directives: any directive text is either skipped or adds one
// middleware, and running it never puts a line break or NUL into a response header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/memory_writer.h"
#include "server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string directive(reinterpret_cast<const char*>(data), size);
  tarvex::server::ServerMux mux;
  mux.AddDirective(directive);
  const size_t len = mux.directiveHandlers().Len();
  if (len != 1 && len != 2) std::abort();
  tarvex::server::MemoryResponseWriter w;
  tarvex::platform::http::Request r;
  if (!mux.directiveHandlers().ServeHTTP(w, r)) std::abort();  // directives always continue
  for (const auto& [name, value] : w.GetHeader().Fields()) {
    if (name.empty()) std::abort();
    for (const std::string* s : {&name, &value}) {
      if (s->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
    }
  }
  return 0;
}
