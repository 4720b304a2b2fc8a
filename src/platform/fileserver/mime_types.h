// Content types by file extension: a built-in table of the common web types, completed by the
// system's /etc/mime.types when it is present (the built-in entries win).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarvex::platform::fileserver {

// The extension of a name: from the last "." of its last element (".gz" for "a.tar.gz"),
// "" when there is none.
std::string_view Extension(std::string_view name);

// The content type for an extension such as ".css" (compared without regard to case), or ""
// when it is unknown. Text types carry "; charset=utf-8". The table is built once, on first
// use and never changes after, so the answer stays valid; safe from any thread.
std::string_view TypeByExtension(std::string_view ext);

// Parses mime.types text ("type ext1 ext2", "#" comments) into ".ext" -> type, extensions in
// lower case; the first mention of an extension wins.
std::map<std::string, std::string> ParseMimeTypes(std::string_view text);

}  // namespace tarvex::platform::fileserver
