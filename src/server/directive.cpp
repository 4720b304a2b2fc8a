// The two header directives and their table.
#include "server/directive.h"

#include "logging/logger.h"
#include "platform/http/header.h"

namespace tarvex::server {
namespace {

// Distinct addresses: the function identity of every closure of one factory.
constexpr char kSetHeaderTag = 's';
constexpr char kAddHeaderTag = 'a';

struct HeaderDirective {
  std::string label;  // "Set-Header" or "Add-Header"
  std::string name;   // canonical header name
  // The name as it was given, kept only for the log line; the header itself is written under the
  // canonical name.
  std::string raw_name;
  std::string value;
  bool replace;
  logging::Logger log;

  void operator()(ResponseWriter& w, Request&, const Next& next) const {
    log.Debug(label, " ", raw_name, ":", value);  // texts join without spaces
    if (replace) {
      w.GetHeader().Set(name, value);
    } else {
      w.GetHeader().Add(name, value);
    }
    // Runs after the header is in place, so the rest of the chain sees it and can still change it.
    next();
  }
};

// Joins the words after the name: {"X-A", "b", "c"} gives the value "b c", and a name alone gives
// an empty value.
Middleware makeHeaderDirective(std::vector<std::string> args, bool replace, const void* tag) {
  HeaderDirective d;
  d.label = replace ? "Set-Header" : "Add-Header";
  d.replace = replace;
  if (!args.empty()) {
    d.raw_name = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
      if (i > 1) d.value += ' ';
      d.value += args[i];
    }
  }
  d.name = platform::http::CanonicalHeaderKey(d.raw_name);
  d.log = logging::GetLogger("Directive");
  // Both factories wrap the same closure type, so only the tag tells a set from an add.
  return Middleware(std::move(d), tag);
}

}  // namespace

Middleware Set_Header(std::vector<std::string> args) {
  return makeHeaderDirective(std::move(args), true, &kSetHeaderTag);
}

Middleware Add_Header(std::vector<std::string> args) {
  return makeHeaderDirective(std::move(args), false, &kAddHeaderTag);
}

const std::map<std::string, Directive>& DirectiveMap() {
  // Built on the first call; lookups are case-sensitive, so "set-header" finds nothing.
  static const std::map<std::string, Directive> table = {
      {"Set-Header", &Set_Header},
      {"Add-Header", &Add_Header},
  };
  return table;
}

}  // namespace tarvex::server
