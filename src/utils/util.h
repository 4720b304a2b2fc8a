// The executable's directory, and making configured paths absolute relative to it.
#pragma once

#include <boost/system/result.hpp>
#include <string>
#include <string_view>

namespace tarvex::utils {

// The directory part of the running executable's absolute path. Fails with the system's
// error when the path cannot be learnt. Safe from any thread.
boost::system::result<std::string> GetExecDir();

// A path that begins with "/" comes back unchanged (not even cleaned); any other, the empty
// one included, is joined to the executable's directory and cleaned lexically.
// Throws boost::system::system_error when the executable's directory cannot be learnt.
std::string NormalizePath(std::string_view path);

// NormalizePath with a given base directory in place of the executable's.
std::string NormalizePathFrom(std::string_view base, std::string_view path);

// Lexical cleaning: drops "." elements, repeated and trailing separators; ".." removes the
// element before it ("/.." is "/"; a relative path keeps leading ".."); "" gives ".".
std::string CleanPath(std::string_view path);

}  // namespace tarvex::utils
