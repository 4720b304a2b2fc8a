// The absolute path of the running executable, as the operating system reports it.
#pragma once

#include <boost/system/result.hpp>
#include <string>

namespace tarvex::platform::process {

// The target of /proc/self/exe (symbolic links resolved); fails with the system's error when
// the link cannot be read. Safe from any thread.
boost::system::result<std::string> ExecutablePath();

}  // namespace tarvex::platform::process
