// Header directives: the process-wide table from directive name to the factory of a middleware
// that sets ("Set-Header") or adds ("Add-Header") one response header.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/middleware.h"

namespace tarvex::server {

// Arguments: the header name, then the words of its value (joined with single spaces).
using Directive = std::function<Middleware(std::vector<std::string> args)>;

// Replaces every value of the header by the value.
Middleware Set_Header(std::vector<std::string> args);
// Appends the value to the header's values.
Middleware Add_Header(std::vector<std::string> args);

// "Set-Header" and "Add-Header". Filled before first use, read-only afterwards.
const std::map<std::string, Directive>& DirectiveMap();

}  // namespace tarvex::server
