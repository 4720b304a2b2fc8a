// HTTP dates (RFC 9110 5.6.7): formatting as IMF-fixdate, a per-second cached current date
// for the Date header, and parsing of the three date formats a recipient must accept.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::platform::http {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::time_t t);

// The current time as IMF-fixdate, formatted at most once per second per thread. The view's
// bytes are the thread's own buffer: readable as long as the thread lives, and rewritten in
// place, with the next second's date of the same length, by a later call on this thread.
std::string_view CurrentHttpDate();

// Accepts IMF-fixdate, the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and
// asctime ("Sun Nov  6 08:49:37 1994"); nullopt for anything else.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace tarvex::platform::http
