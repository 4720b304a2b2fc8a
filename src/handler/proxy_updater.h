// Request updaters of the proxy handler: named factories that turn a directive's arguments
// into an operation on the outgoing request, and the reading of directive strings.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/proxy/reverse_proxy.h"

namespace tarvex::handler {

using RequestUpdater = std::function<void(platform::proxy::OutgoingRequest&)>;
// Returns an empty function when given fewer arguments than the updater needs.
using ProxyRequestUpdater = std::function<RequestUpdater(const std::vector<std::string>& args)>;

// The fixed table: "HostSchemas", "HeaderOrigin", "Path", "RemoveCookie". Filled on first use,
// read-only afterwards (safe from any thread).
const std::map<std::string, ProxyRequestUpdater>& ProxyRequestUpdateMap();

// A directive string is a name and arguments separated by single spaces (two spaces make an
// empty argument). Returns the updater it describes, or an empty function when the name is
// unknown or arguments are missing.
RequestUpdater GetUpdaterFn(const std::string& directive);

// Divides a path's directives text into directive strings: pieces separated by ";" or line
// feeds, each stripped of surrounding white space, empty pieces skipped.
std::vector<std::string> SplitDirectives(const std::string& text);

}  // namespace tarvex::handler
