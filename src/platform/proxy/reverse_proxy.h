// A reverse proxy handler: copies each incoming request, lets a hook rewrite the copy, forwards
// it over a pooled upstream connection and streams the reply back through a response hook.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error_hook.h"
#include "platform/http/handler.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace boost::asio::ssl {
class context;
}

namespace tarvex::platform::proxy {

namespace asio = boost::asio;

// The outgoing copy of a request, as the request hook sees and changes it. For the usual
// origin-form request the url carries no scheme and no host: the hook must set both, or the
// request is answered 502.
struct OutgoingRequest {
  std::string method;
  http::Url url;
  http::Header header;  // without Host: host below is sent as Host
  std::string host;     // the client's Host value

  // Cookies of the Cookie header lines, in order, read as Request::Cookies() reads them.
  std::vector<std::pair<std::string, std::string>> Cookies() const;
};

// The head of an upstream reply, as the response hook sees and may change it.
struct UpstreamResponse {
  int status = 0;
  http::Header header;
};

using RequestHook = std::function<void(OutgoingRequest&)>;

// How an exchange failed on the upstream's side: it could not be reached, it went quiet past a
// timeout, or it closed or reset the connection before the reply head.
enum class UpstreamFailure : uint8_t { kConnect, kTimeout, kReset };
using UpstreamFailureHook = std::function<void(UpstreamFailure)>;
using ResponseHook = std::function<void(UpstreamResponse&)>;

struct ReverseProxyOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds tls_handshake_timeout{10000};
  std::chrono::milliseconds idle_pooled_timeout{90000};
  std::chrono::milliseconds no_progress_timeout{60000};
  // An Upgrade tunnel that carries no byte either way for this long is closed, so that the
  // tunnel of a peer that vanished without a word does not live forever.
  std::chrono::milliseconds tunnel_idle_timeout{120000};
  size_t max_idle_per_upstream = 256;  // per upstream and event-loop thread
  // Extra PEM file of trusted certificates for https upstreams, beside the system store.
  std::string extra_ca_file;
  // Where a failed exchange is reported ("http: proxy error: ..."), before the 502.
  base::ErrorHook on_error = base::WriteErrorLine;
  // Told of each upstream failure (beside on_error), on the loop that served the request.
  UpstreamFailureHook on_upstream_failure;
};

// Thread safety: one ReverseProxy serves requests on every event loop at once; it is immutable
// after construction and its connection pools are per event loop (no locks).
class ReverseProxy final : public http::Handler {
 public:
  ReverseProxy(RequestHook request_hook, ResponseHook response_hook,
               ReverseProxyOptions options = {});
  ~ReverseProxy() override;

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  const RequestHook& request_hook() const { return request_hook_; }
  const ResponseHook& response_hook() const { return response_hook_; }
  const ReverseProxyOptions& options() const { return options_; }

 private:
  RequestHook request_hook_;
  ResponseHook response_hook_;
  ReverseProxyOptions options_;
  std::shared_ptr<asio::ssl::context> tls_;  // client context for https upstreams
};

// The client's IP from a remote address "ip:port" or "[v6]:port" ("" when it has none).
std::string ClientIP(const std::string& remote_addr);

}  // namespace tarvex::platform::proxy
