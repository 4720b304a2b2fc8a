// The reverse proxy's request path: the outgoing copy, the request head and body sent upstream,
// the reply head with its 1xx replies, and the single place that turns failures into a 502.
#include "platform/proxy/reverse_proxy.h"

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/proxy/exchange.h"
#include "platform/proxy/hop_by_hop.h"
#include "platform/proxy/upstream_conn.h"

namespace tarvex::platform::proxy {
namespace {

std::shared_ptr<asio::ssl::context> systemTls() {
  static const std::shared_ptr<asio::ssl::context> ctx = [] {
    auto r = NewClientTlsContext("");
    return r ? *r : nullptr;
  }();
  return ctx;
}

// The copy takes the URL's path and query only: the destination comes from the hook alone,
// never from an absolute-form target the client wrote (that would make an open proxy). Assigned
// into a reused copy, whose strings and fields keep their storage.
void fillOutgoing(OutgoingRequest& out, const http::Request& r) {
  out.method = r.method;
  out.url = r.url;
  out.url.scheme.clear();
  out.url.host.clear();
  out.header = r.header;
  out.host = r.host;
}

// Headers of the outgoing copy after the hook: connection-level fields go, and so do the
// framing fields, which the proxy writes itself from what it sends.
void prepareHeaders(OutgoingRequest& out, const http::Request& r, ExchangePlan& plan) {
  http::Header& h = out.header;
  // RFC 9110 7.8: only an HTTP/1.1 client can switch protocols on its connection.
  if (r.proto_major == 1 && r.proto_minor == 1 && h.Has("Upgrade") &&
      HasToken(h, "Connection", "upgrade")) {
    plan.upgrade = h.Get("Upgrade");
  }
  // RFC 9110 10.1.4: "trailers" is the one TE token that says something end to end.
  bool te_trailers = HasToken(h, "Te", "trailers");
  RemoveHopByHop(h);
  h.Del("Content-Length");
  // The front answers Expect itself when the body is first read (RFC 9110 10.1.1).
  h.Del("Expect");
  if (te_trailers) h.Set("Te", "trailers");
  if (!plan.upgrade.empty()) {
    h.Set("Connection", "Upgrade");
    h.Set("Upgrade", plan.upgrade);
  }
  // Written into the head in place of the field, so that the copy is not grown for it.
  plan.forwarded_for = ForwardedFor(h, ClientIP(r.remote_addr));
}

// Targets parsed on this thread, by the scheme and host they came from. Entries are never
// dropped (an exchange suspended on this loop may hold one), so their number is bounded and
// a target beyond it is parsed for its request alone.
struct TargetCache {
  struct Entry {
    std::string scheme, host;
    UpstreamTarget target;
  };
  static constexpr size_t kMax = 64;
  std::vector<std::unique_ptr<Entry>> entries;
};
thread_local TargetCache t_targets;

const UpstreamTarget* targetOf(const OutgoingRequest& out, UpstreamTarget& scratch,
                               std::string* error_text) {
  for (const auto& e : t_targets.entries) {
    if (e->scheme == out.url.scheme && e->host == out.url.host) return &e->target;
  }
  auto parsed = ParseTarget(out.url.scheme, out.url.host, error_text);
  if (!parsed) return nullptr;
  if (t_targets.entries.size() >= TargetCache::kMax) {
    scratch = std::move(*parsed);
    return &scratch;
  }
  t_targets.entries.push_back(std::make_unique<TargetCache::Entry>(
      TargetCache::Entry{out.url.scheme, out.url.host, std::move(*parsed)}));
  return &t_targets.entries.back()->target;
}

bool bodyMethod(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// RFC 9110 9.2.2.
bool idempotent(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

void planBody(const http::Request& r, ExchangePlan& plan) {
  if (!r.body) {  // no body object at all: nothing to send
    plan.content_length = bodyMethod(r.method) ? 0 : -2;
    return;
  }
  if (const std::string* whole = r.body ? r.body->Buffered() : nullptr) {
    plan.buffered = whole;
    bool announce = !whole->empty() || r.content_length > 0 || bodyMethod(r.method) ||
                    r.header.Has("Content-Length");
    plan.content_length = announce ? static_cast<int64_t>(whole->size()) : -2;
    return;
  }
  if (r.content_length >= 0) {
    plan.content_length = r.content_length;
    if (r.content_length == 0 && !bodyMethod(r.method) && !r.header.Has("Content-Length")) {
      plan.content_length = -2;
    }
    return;
  }
  plan.content_length = -1;  // chunked
}

}  // namespace

std::vector<std::pair<std::string, std::string>> OutgoingRequest::Cookies() const {
  http::Request tmp;
  tmp.header = header;
  return tmp.Cookies();
}

std::string ClientIP(const std::string& remote_addr) {
  if (remote_addr.empty()) return "";
  std::string_view ip = remote_addr;
  if (remote_addr.front() == '[') {
    size_t close = remote_addr.find(']');
    if (close == std::string::npos) return "";
    ip = ip.substr(1, close - 1);
  } else {
    size_t colon = remote_addr.find(':');
    // Two colons or more: a bare IPv6 address without port.
    if (colon == remote_addr.rfind(':')) ip = ip.substr(0, colon);
  }
  // Most requests of a loop come from the same few clients: the last name is remembered.
  thread_local std::string last_ip, last_name;
  if (!last_ip.empty() && ip == last_ip) return last_name;
  std::string name(ip);
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; name them as themselves.
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v6(name, ec);
  if (!ec && addr.is_v4_mapped()) {
    name = asio::ip::make_address_v4(asio::ip::v4_mapped, addr).to_string();
  }
  last_ip.assign(ip);
  last_name = name;
  return name;
}

void ReportProxyError(base::ErrorHook hook, http::ResponseWriter& w, const std::string& text,
                      int status) {
  if (hook) hook("http: proxy error: " + text);
  // Before the reply head the client gets the status; after it, the reply can only be cut,
  // never completed as if whole.
  if (w.Status() != 0 || w.HeadersSent()) {
    w.Abort();
  } else if (status == 502) {
    w.WriteHeader(502);
  } else {
    http::Error(w, http::StatusText(status), status);
  }
}

ReverseProxy::ReverseProxy(RequestHook request_hook, ResponseHook response_hook,
                           ReverseProxyOptions options)
    : request_hook_(std::move(request_hook)),
      response_hook_(std::move(response_hook)),
      options_(std::move(options)) {
  if (options_.extra_ca_file.empty()) {
    tls_ = systemTls();
  } else if (auto ctx = NewClientTlsContext(options_.extra_ca_file)) {
    tls_ = *ctx;
  }
}

ReverseProxy::~ReverseProxy() = default;

namespace {
asio::awaitable<void> answered() { co_return; }
}  // namespace

// Prepares the exchange here and hands back its own coroutine: one frame per request.
asio::awaitable<void> ReverseProxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  ExchangeLease ex = Exchange::Acquire();
  OutgoingRequest& out = ex->out();
  fillOutgoing(out, r);
  if (request_hook_) request_hook_(out);

  ExchangePlan& plan = ex->plan();
  plan.Reset();
  prepareHeaders(out, r, plan);
  planBody(r, plan);
  plan.idempotent = idempotent(out.method);
  plan.head_request = out.method == "HEAD";
  plan.interim_allowed = r.proto_major > 1 || r.proto_minor >= 1;

  std::string error_text;
  const UpstreamTarget* target = targetOf(out, ex->scratch_target(), &error_text);
  if (!target) {
    ReportProxyError(options_.on_error, w, error_text);
    return answered();
  }
  if (target->tls && !tls_) {
    ReportProxyError(options_.on_error, w, "no TLS client context for " + target->key);
    return answered();
  }
  ex->Bind(options_, tls_.get(), response_hook_, w, r, *target);
  Exchange* run = ex.get();
  return run->Run(std::move(ex));
}

}  // namespace tarvex::platform::proxy
