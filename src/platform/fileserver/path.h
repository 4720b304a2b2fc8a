// Lexical path operations on slash-separated names: cleaning, joining and the last element.
// Nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::platform::fileserver {

// The shortest lexically equal path: repeated "/" merged, "." elements removed, ".." elements
// resolved against the element before them (never above "/" for a rooted path; kept at the
// front of a relative one), no trailing "/" except for "/" itself. "" becomes ".".
std::string CleanPath(std::string_view path);

// a + "/" + b, cleaned; an empty a or b is left out ("" when both are empty).
std::string JoinPath(std::string_view a, std::string_view b);
// JoinPath into out, reusing its storage: a clean join (the usual case) allocates nothing
// once out has grown to a typical path.
void JoinPathTo(std::string& out, std::string_view a, std::string_view b);

// The last element after trailing slashes are removed: "/a/b/" -> "b", "/" -> "/", "" -> ".".
std::string BaseName(std::string_view path);

}  // namespace tarvex::platform::fileserver
