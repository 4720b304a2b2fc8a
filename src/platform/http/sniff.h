// Content sniffing: a MIME type for a body that came without a Content-Type, from its first
// bytes, following the WHATWG MIME Sniffing Standard's rules for an unknown type.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::platform::http {

// At most the first 512 bytes are considered. Never fails: bytes that match no signature give
// "text/plain; charset=utf-8" when they hold no binary byte, else "application/octet-stream".
// The answer is one of the sniffer's own strings, which live as long as the program.
std::string_view DetectContentType(std::string_view first_bytes);

}  // namespace tarvex::platform::http
