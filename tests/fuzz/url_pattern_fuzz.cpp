// libFuzzer target for route patterns: any pattern (before the first line feed) against any path
// (after it) must compile or be refused, and a match must name only the pattern's parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view pattern = input.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  const tarvex::server::UrlParamMatcher m = tarvex::server::ParseUrl(pattern);
  auto [params, matched] = tarvex::server::MatchUrlParam(path, &m);
  if (matched != params.has_value()) std::abort();
  if (matched) {
    if (!m.Reg) std::abort();
    for (const auto& [name, value] : *params) {
      bool known = false;
      for (const auto& p : m.Params) known = known || p == name;
      if (!known) std::abort();
    }
  }
  return 0;
}
