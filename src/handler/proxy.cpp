// The proxy handler: building the forwarding proxies of a path and choosing one per request.
#include "handler/proxy.h"

#include <charconv>

#include "handler/proxy_updater.h"
#include "logging/logger.h"
#include "metrics/metrics.h"

namespace tarvex::handler {
namespace {

namespace http = platform::http;
namespace proxy = platform::proxy;

class ProxyHandlerCategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "proxy handler"; }
  std::string message(int ev) const override {
    switch (static_cast<ProxyHandlerError>(ev)) {
      case ProxyHandlerError::kNoUpstream:
        return "no upstream defined";
    }
    return "unknown proxy handler error";
  }
};

metrics::UpstreamError errorOf(proxy::UpstreamFailure failure) {
  switch (failure) {
    case proxy::UpstreamFailure::kConnect:
      return metrics::UpstreamError::kConnect;
    case proxy::UpstreamFailure::kTimeout:
      return metrics::UpstreamError::kTimeout;
    case proxy::UpstreamFailure::kReset:
      return metrics::UpstreamError::kReset;
  }
  return metrics::UpstreamError::kReset;
}

std::vector<RequestUpdater> updatersFor(const std::string& upstream, const model::HttpPath& p) {
  std::vector<RequestUpdater> out;
  for (std::string directive : SplitDirectives(p.Directives)) {
    if (size_t at = directive.find("$target"); at != std::string::npos) {
      directive.replace(at, 7, upstream);
    }
    if (auto fn = GetUpdaterFn(directive)) out.push_back(std::move(fn));
  }
  return out;
}

// A reply that already sets its own "s" (name compared exactly) keeps it.
void markReply(proxy::UpstreamResponse& resp, const std::string& cookie) {
  for (const auto& name : http::SetCookieNames(resp.header)) {
    if (name == "s") return;
  }
  resp.header.Add("Set-Cookie", cookie);
}

// A failed exchange goes to standard error, as the reverse proxy does by default, and to the
// "ReverseProxy" log.
void reportProxyError(std::string_view line) {
  platform::base::WriteErrorLine(line);
  logging::GetLogger("ReverseProxy").log(logging::kError, line);
}

}  // namespace

const boost::system::error_category& ProxyHandlerCategory() {
  static const ProxyHandlerCategoryImpl category;
  return category;
}

boost::system::error_code make_error_code(ProxyHandlerError e) {
  return {static_cast<int>(e), ProxyHandlerCategory()};
}

std::optional<int64_t> StickyIndex(const std::string& value) {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.begin(), digits.end(), v);
  if (end != digits.end()) return 0;  // not a decimal integer
  if (ec != std::errc() || v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

size_t ProxyHandler::NextIndex() {
  const int64_t n = static_cast<int64_t>(proxy.size());
  int64_t current = count.load(std::memory_order_relaxed);
  while (!count.compare_exchange_weak(current, current + 1 >= n ? 0 : current + 1,
                                      std::memory_order_relaxed)) {
  }
  return static_cast<size_t>(current);
}

size_t ProxyHandler::ChooseUpstream(const http::Request& r) {
  std::string value;
  if (r.FindCookie("s", &value)) {
    // A number outside the list is treated as no cookie: the reply then names the upstream
    // that really answered.
    auto index = StickyIndex(value);
    if (index && *index >= 0 && *index < static_cast<int64_t>(proxy.size())) {
      return static_cast<size_t>(*index);
    }
  }
  return NextIndex();
}

// Hands back the chosen proxy's own coroutine rather than awaiting it in one more: a frame
// less to allocate on every request.
boost::asio::awaitable<void> ProxyHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const size_t i = ChooseUpstream(r);
  if (i < upstreams.size()) r.note = upstreams[i];
  return proxy[i]->ServeHTTP(w, r);
}

std::shared_ptr<proxy::ReverseProxy> makeProxy(const std::string& upstream,
                                               const model::HttpPath& path, size_t index,
                                               proxy::ReverseProxyOptions options) {
  auto updaters = updatersFor(upstream, path);
  auto request_hook = [updaters = std::move(updaters)](proxy::OutgoingRequest& out) {
    for (const auto& fn : updaters) fn(out);
  };
  // RFC 6265 4.1: no attributes, so the cookie lasts for the browser session on this host.
  std::string cookie = "s=" + std::to_string(index);
  auto response_hook = [cookie](proxy::UpstreamResponse& resp) { markReply(resp, cookie); };
  options.on_error = reportProxyError;
  options.on_upstream_failure =
      [id = metrics::RegisterUpstream(upstream)](proxy::UpstreamFailure failure) {
        metrics::CountUpstreamError(id, errorOf(failure));
      };
  return std::make_shared<proxy::ReverseProxy>(std::move(request_hook), std::move(response_hook),
                                               std::move(options));
}

boost::system::result<std::shared_ptr<ProxyHandler>> NewProxyHandler(const model::HttpPath& p) {
  if (!p.Upstreams || p.Upstreams->empty()) return make_error_code(ProxyHandlerError::kNoUpstream);
  auto handler = std::make_shared<ProxyHandler>();
  const auto& upstreams = *p.Upstreams;
  for (size_t i = 0; i < upstreams.size(); ++i) {
    handler->proxy.push_back(makeProxy(upstreams[i], p, i));
    handler->upstreams.push_back(upstreams[i]);
    (void)metrics::RegisterUpstream(upstreams[i]);
  }
  return handler;
}

}  // namespace tarvex::handler
