// Conditional requests on a file (RFC 9110 13): its entity tag, the evaluation of If-Match,
// If-Unmodified-Since, If-None-Match and If-Modified-Since, and If-Range.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/fileserver/file_system.h"
#include "platform/http/request.h"

namespace tarvex::platform::fileserver {

// A strong entity tag from the file's size and modification time (in nanoseconds).
std::string MakeETag(const FileInfo& info);

enum class Precondition {
  kProceed,      // serve the file
  kNotModified,  // 304
  kFailed,       // 412
};

// Evaluates the preconditions in the order of RFC 9110 13.2.2. etag may be empty (no tag);
// mtime 0 means the modification time is unknown, which makes the date conditions not apply.
Precondition CheckPreconditions(const http::Request& r, std::string_view etag, std::time_t mtime);

// True when a Range header may be honoured: no If-Range, or one that matches the current
// representation (RFC 9110 13.1.5: a strong entity tag, or exactly the Last-Modified date).
bool IfRangeAllows(const http::Request& r, std::string_view etag, std::time_t mtime);

}  // namespace tarvex::platform::fileserver
