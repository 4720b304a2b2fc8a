// libFuzzer target for reading config.json: any text either fails to parse or gives records
// whose written form reads back to exactly the same written form (nothing lost or changed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/model.h"

namespace model = tarvex::model;

template <class Record>
void checkRoundTrip(std::string_view text) {
  Record first;
  if (model::FromJson(text, first)) return;
  const std::string written = model::ToJson(first);
  Record second;
  std::string error;
  if (model::FromJson(written, second, &error)) std::abort();  // we wrote something unreadable
  if (model::ToJson(second) != written) std::abort();          // reading back changed it
  if (written.find_first_of("<>&\n") != std::string::npos) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRoundTrip<model::TarvexConfig>(text);
  checkRoundTrip<model::HttpServerConfig>(text);
  return 0;
}
