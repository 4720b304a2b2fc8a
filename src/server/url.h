// Route patterns with named parameters ("/config/:id") compiled to anchored RE2 expressions,
// and matching a request path against them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace tarvex::server {

struct UrlParamMatcher {
  std::vector<std::string> Params;  // parameter names in pattern order, without ":"
  // Null when the pattern has no parameter or its expression did not compile.
  std::shared_ptr<const re2::RE2> Reg;
};

// Builds the matcher of a pattern: each segment ":name" becomes (?P<name>.*); other segments
// stay as they are (regex syntax acts as such). Never fails: a pattern whose expression does
// not compile keeps its names and has no expression.
UrlParamMatcher ParseUrl(std::string_view pattern);

using UrlParams = std::map<std::string, std::string>;

// Matches the URL path u (parsed once more as a URL reference: escapes decoded again, "?" and
// "#" end it) against the matcher's expression. The pair is (parameters by name, matched).
std::pair<std::optional<UrlParams>, bool> MatchUrlParam(std::string_view u,
                                                        const UrlParamMatcher* matcher);

}  // namespace tarvex::server
