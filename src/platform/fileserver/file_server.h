// The static file server: turns each request into a cleaned name, opens it through a
// FileSystem and answers with the file (types, validators, conditional requests, byte ranges),
// an index page, a directory listing, a redirect or an error reply chosen from the error.
#pragma once

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fileserver/file_system.h"
#include "platform/http/handler.h"

namespace tarvex::platform::fileserver {

// The handler serving fs. The request's URL path is used whole (a route prefix stays part of
// the name). Safe to call from many request threads at once if fs->Open is.
http::HandlerPtr FileServer(std::shared_ptr<FileSystem> fs);

// The error reply for a failed open or status: "does not exist" 404 "404 page not found",
// "permission denied" 403 "403 Forbidden", anything else 500 "500 Internal Server Error".
struct ErrorReply {
  std::string_view message;
  int status;
};
ErrorReply ErrorReplyFor(const boost::system::error_code& ec);

// Percent-escapes bytes of a path that may not appear in a URL path as they are, and ":" so a
// relative reference can never read as a scheme; "/" is kept.
std::string EscapeUrlPath(std::string_view path);
// Escapes & < > " ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace tarvex::platform::fileserver
