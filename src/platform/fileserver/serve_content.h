// Sending one opened regular file: validators, conditional requests, content type, byte
// ranges (single or multipart/byteranges) and the body by sendfile or buffered reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "platform/fileserver/file_system.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tarvex::platform::fileserver {

// name gives the extension for the content type.
boost::asio::awaitable<void> ServeContent(http::ResponseWriter& w, const http::Request& r,
                                          File& file, const FileInfo& info, std::string_view name);

// The 304 reply: representation headers removed, Last-Modified too when an ETag is present
// (RFC 9110 15.4.5).
void WriteNotModified(http::ResponseWriter& w);

}  // namespace tarvex::platform::fileserver
