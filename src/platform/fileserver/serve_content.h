// Sending one opened regular file: validators, conditional requests, content type, byte
// ranges (single or multipart/byteranges) and the body by sendfile or buffered reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fileserver/file_system.h"
#include "platform/fileserver/range.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tarvex::platform::fileserver {

// name gives the extension for the content type.
boost::asio::awaitable<void> ServeContent(http::ResponseWriter& w, const http::Request& r,
                                          File& file, const FileInfo& info, std::string_view name);

// What of a reply ServeContentHead leaves to be sent with waits: nothing (the reply is whole),
// a range of a file too large to go in one write, or several ranges.
struct ContentRest {
  enum class Kind { kNone, kRange, kMultipart };
  Kind kind = Kind::kNone;
  ByteRange range;                // kRange
  std::vector<ByteRange> ranges;  // kMultipart, with the file's size and content type
  uint64_t size = 0;
  std::string type;
};

// ServeContent in two parts, so that a reply that needs no wait (a small file's, a 304, an
// error) is made without one: the head (validators, preconditions, content type, ranges, and
// all of a small file), then, unless the rest is nothing, ServeContentRest with it.
ContentRest ServeContentHead(http::ResponseWriter& w, const http::Request& r, File& file,
                             const FileInfo& info, std::string_view name);
boost::asio::awaitable<void> ServeContentRest(http::ResponseWriter& w, File& file,
                                              const ContentRest& rest);

// The 304 reply: representation headers removed, Last-Modified too when an ETag is present
// (RFC 9110 15.4.5).
void WriteNotModified(http::ResponseWriter& w);

}  // namespace tarvex::platform::fileserver
