// How a platform component reports a fault it cannot hand back to a caller (a handler that
// threw, an upstream that failed): through a hook in its options that the product sets.
#pragma once

#include <string_view>

namespace tarvex::platform::base {

// Receives one line of text without its newline. It is called on the event-loop thread where
// the fault happened, on several threads at once, so it must be thread-safe. A plain function
// pointer: options are copied into every connection, and a pointer costs nothing to copy.
using ErrorHook = void (*)(std::string_view line);

// The default hook: the line and a newline on standard error, in one write.
void WriteErrorLine(std::string_view line);

}  // namespace tarvex::platform::base
