// Reading a small file whole, and replacing a file's content so that a reader sees either the old
// or the new content, never a part (temporary file in the same directory, then rename).
#pragma once

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>

namespace tarvex::platform::process {

boost::system::result<std::string> ReadWholeFile(const std::string& path);

// Writes `content` to a temporary file beside `path` with permission bits `mode`, then renames it
// over `path`. On failure `path` is untouched and the temporary file is removed.
boost::system::error_code ReplaceFile(const std::string& path, const std::string& content,
                                      mode_t mode);

}  // namespace tarvex::platform::process
