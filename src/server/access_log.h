// What each virtual server's HTTP server reports when a request ends: its access-log line
// (category "access", level info) and its counters.
#pragma once

#include <string>

#include "platform/http/observer.h"

namespace tarvex::server {

// The observer of one virtual server: lives as long as the process. Takes the "access" logger
// when it is made, so make it after the logging configuration. Start-up only; the observer
// then runs on every serving thread at once.
platform::http::ServerObserver* NewServerWatch(const std::string& name, int port);

// The access line of a request, without its line break, in the combined format that log
// analysers read, then the duration in seconds (millisecond resolution), the server's name and,
// when the request was proxied, the upstream's address:
//   127.0.0.1 - alice [21/Dec/2026:18:20:00 +0000] "GET /a?b=1 HTTP/1.1" 200 1024 "ref" "agent"
//   0.003 web 127.0.0.1:9000
// Control bytes, quotes and backslashes in values are escaped (\xHH, \n, \r, \t); a field that
// has no value is "-".
void AppendAccessLine(std::string& out, const platform::http::Request& r,
                      const platform::http::RequestDone& done, const std::string& server_name);

}  // namespace tarvex::server
