// The default error hook: one write to standard error, so lines from several threads do not mix.
#include "platform/base/error_hook.h"

#include <cstdio>
#include <string>

namespace tarvex::platform::base {

void WriteErrorLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace tarvex::platform::base
