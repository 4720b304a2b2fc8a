// libFuzzer target for request-target parsing: the quick path for plain origin-form targets
// must give what the full URL grammar gives, a reused Url must not keep anything of the last
// target, and the request URI written back must parse to the same path and query.
#include <boost/url/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace http = tarvex::platform::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameUrl(const http::Url& a, const http::Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.path == b.path && a.raw_path == b.raw_path &&
         a.raw_query == b.raw_query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  http::Url fresh;
  const auto ec = http::ParseRequestTarget(target, fresh);

  http::Url reused;
  (void)http::ParseRequestTarget("http://old.example/o%20ld?q=1", reused);
  check(http::ParseRequestTarget(target, reused) == ec);
  if (!ec) check(sameUrl(fresh, reused));

  // RFC 9112 3.2.1 origin-form, read by the full grammar.
  if (target.starts_with('/')) {
    auto ref = boost::urls::parse_origin_form(target);
    check(ref.has_value() == !ec);
    if (ref) {
      const std::string path = ref->encoded_path().decode();
      check(fresh.path == path);
      check(fresh.raw_query == (ref->has_query() ? std::string(ref->encoded_query()) : ""));
      const bool escaped_differently = http::EscapePath(path) != ref->encoded_path();
      check(fresh.raw_path == (escaped_differently ? std::string(ref->encoded_path()) : ""));
    }
  }

  if (!ec && fresh.scheme.empty() && fresh.host.empty() && fresh.path != "*") {
    http::Url again;
    check(!http::ParseRequestTarget(fresh.RequestURI(), again));
    check(again.path == (fresh.path.empty() ? "/" : fresh.path));
    check(again.raw_query == fresh.raw_query);
  }
  return 0;
}
