// Reading a small file whole, and replacing a file's content durably: a reader sees the old or
// the new content, never a part, and a crash at any step leaves the old file whole.
#pragma once

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace tarvex::platform::process {

boost::system::result<std::string> ReadWholeFile(const std::string& path);

// Replaces the content of path: writes a temporary file beside it, fsyncs it, renames it over
// the file and fsyncs the directory. A symbolic link is followed, so the link stays a link and
// its target gets the content. The file keeps its permission bits (and owner, where allowed);
// a new file gets new_mode, whatever the umask. On failure path is untouched and the
// temporary file is removed. The directory's fsync comes after the rename has been done, so
// its failure is not reported.
boost::system::error_code ReplaceFile(const std::string& path, std::string_view content,
                                      mode_t new_mode = 0644);

}  // namespace tarvex::platform::process
