// The load-balancing proxy handler of a configured path: one forwarding proxy per upstream,
// the upstream chosen by the stickiness cookie "s" or round-robin, and the reply marked with
// the index of the upstream that answered.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "platform/http/handler.h"
#include "platform/proxy/reverse_proxy.h"

namespace tarvex::handler {

enum class ProxyHandlerError {
  kNoUpstream = 1,  // "no upstream defined"
};
const boost::system::error_category& ProxyHandlerCategory();
boost::system::error_code make_error_code(ProxyHandlerError e);

// Built once per path at start-up; ServeHTTP then runs on many threads at once: the
// forwarding proxies are read-only and the counter is advanced atomically.
class ProxyHandler final : public platform::http::Handler {
 public:
  // In the order of the path's upstreams; an upstream's index is its position.
  std::vector<std::shared_ptr<platform::proxy::ReverseProxy>> proxy;
  // The configured address of each, at the same position (the access log names it).
  std::vector<std::string> upstreams;
  // The round-robin counter, always within 0 .. proxy.size() - 1.
  std::atomic<int64_t> count{0};

  boost::asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w,
                                         platform::http::Request& r) override;

  // The index the request goes to: its "s" cookie when that names an upstream, else the
  // next in round-robin order.
  size_t ChooseUpstream(const platform::http::Request& r);
  // Reads and advances the counter in one atomic step.
  size_t NextIndex();
};

// Fails with "no upstream defined" when the path has no upstream.
boost::system::result<std::shared_ptr<ProxyHandler>> NewProxyHandler(const model::HttpPath& p);

// The forwarding proxy of one upstream: its request hook runs the path's directives (with
// "$target" replaced by the upstream), its response hook sets the "s" cookie to index.
std::shared_ptr<platform::proxy::ReverseProxy> makeProxy(
    const std::string& upstream, const model::HttpPath& path, size_t index,
    platform::proxy::ReverseProxyOptions options = {});

// What the "s" cookie's value says: the decimal integer it holds (optional sign, digits),
// 0 for any other text, nullopt for an integer too large to name any upstream.
std::optional<int64_t> StickyIndex(const std::string& value);

}  // namespace tarvex::handler

template <>
struct boost::system::is_error_code_enum<tarvex::handler::ProxyHandlerError> : std::true_type {};
