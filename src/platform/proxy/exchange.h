// One request/reply exchange of the reverse proxy with its upstream (internal to the proxy):
// pooled connection or a fresh one, the request sent, the reply relayed or tunnelled.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/proxy/reply_parser.h"
#include "platform/proxy/reverse_proxy.h"
#include "platform/proxy/upstream_conn.h"

namespace tarvex::platform::proxy {

// What ServeHTTP decided about the request before it is sent.
struct ExchangePlan {
  std::string upgrade;                    // the protocol the client asks to switch to, or ""
  const std::string* buffered = nullptr;  // the whole body when it is in memory
  int64_t content_length = -2;            // -2: no body announced; -1: chunked; else the length
  bool idempotent = false;
  bool head_request = false;
  bool interim_allowed = true;  // 1xx replies may go to the client (not to HTTP/1.0)
  // The X-Forwarded-For value, written in place of the header's own ("" leaves them).
  std::string forwarded_for;

  // Back to the defaults; the strings keep their storage.
  void Reset();
};

// Reports a proxy failure through hook ("http: proxy error: <text>"), then answers status (502
// with an empty body, or the plain-text 400 for a client's broken body), or cuts the reply when
// its head has already been given to the client.
void ReportProxyError(base::ErrorHook hook, http::ResponseWriter& w, const std::string& text,
                      int status = 502);

class Exchange;
struct ExchangeKeeping;
// Hands a finished exchange back to its thread's spares (or frees it).
struct ExchangeRelease {
  void operator()(Exchange* ex) const;
};
using ExchangeLease = std::unique_ptr<Exchange, ExchangeRelease>;

// One exchange's state, from the outgoing copy to the relayed reply. Exchanges are kept per
// thread once finished, so that a request reuses the storage of an earlier one (the outgoing
// copy's fields, the parser) instead of allocating it again.
class Exchange {
 public:
  // A reset exchange: a spare of this thread, or a new one.
  static ExchangeLease Acquire();

  OutgoingRequest& out() { return out_; }
  ExchangePlan& plan() { return plan_; }
  UpstreamTarget& scratch_target() { return scratch_target_; }

  void Bind(const ReverseProxyOptions& options, asio::ssl::context* tls,
            const ResponseHook& response_hook, http::ResponseWriter& w, http::Request& r,
            const UpstreamTarget& target) {
    options_ = &options;
    tls_ = tls;
    response_hook_ = &response_hook;
    w_ = &w;
    r_ = &r;
    target_ = &target;
  }

  // Runs the bound exchange; self owns this exchange and gives it back when the run ends.
  // One coroutine for the whole request and its reply head: a frame per nested step would
  // cost an allocation on every request.
  asio::awaitable<void> Run(ExchangeLease self);

 private:
  // The request goes again, unchanged, on a fresh connection when a reused one turns out
  // closed: idempotent, without body or upgrade.
  bool resendable() const {
    return plan_.idempotent && plan_.content_length == -2 && plan_.upgrade.empty();
  }
  friend struct ExchangeKeeping;
  // What of the request head (and small body) the socket did not take at once.
  struct PendingWrite {
    std::array<asio::const_buffer, 2> bufs;
    size_t count = 0;
  };
  enum class Relay { kDone, kMore };
  enum class HeadStep { kFinal, kInterim, kNeedMore, kFailed };

  void reset();
  // Whether the storage this exchange grew is small enough to be kept for the next one.
  bool worthKeeping() const;

  boost::system::error_code writeHeadNow(UpstreamConn& conn, PendingWrite& rest);
  void startBody(const asio::any_io_executor& ex, UpstreamConn& conn);
  asio::awaitable<void> bodySender(UpstreamConn& conn);
  asio::awaitable<void> joinBody();
  asio::awaitable<boost::system::error_code> sendStreamedBody(UpstreamConn& conn,
                                                              std::string* error_text);
  void startHead(UpstreamConn* conn);
  // Parses what conn holds of the reply head; kFailed leaves the reason in head_error_.
  HeadStep parseHead(UpstreamConn& conn);
  // These leave conn open only when it may carry the next request.
  Relay relayBuffered(UpstreamConn& conn, ReplyParser& parser);
  asio::awaitable<void> relayRest(UpstreamConn& conn, ReplyParser& parser);
  asio::awaitable<void> tunnel(UpstreamConn& conn, ReplyParser& parser);
  void sinkReplyBody(ReplyParser& parser);
  // Parses the buffered body bytes; false when they are malformed (the reply is then cut).
  bool feedBody(UpstreamConn& conn, ReplyParser& parser);
  void finishReply(UpstreamConn& conn, ReplyParser& parser);
  void copyHead(UpstreamResponse& resp);
  // Keeps the (emptied) storage of a header with the connection for its next reply.
  void keepSpare(UpstreamConn& conn, http::Header& used);
  void buildHead(std::string& head) const;
  void cut(UpstreamConn& conn, const std::string& text);
  // Tells the failure hook of ec (when set): a timeout as such, anything else as otherwise.
  void tellFailure(const boost::system::error_code& ec, UpstreamFailure otherwise) const;
  // After a reply that ended cleanly: may its connection carry the next request?
  void markReusable(UpstreamConn& conn, ReplyParser& parser);

  // Bound per request.
  const ReverseProxyOptions* options_ = nullptr;
  asio::ssl::context* tls_ = nullptr;
  const ResponseHook* response_hook_ = nullptr;
  http::ResponseWriter* w_ = nullptr;
  http::Request* r_ = nullptr;
  const UpstreamTarget* target_ = nullptr;

  OutgoingRequest out_;
  ExchangePlan plan_;
  UpstreamTarget scratch_target_;  // a target parsed for this request alone
  std::optional<ReplyParser> parser_;
  std::string send_error_;
  std::string head_error_;
  boost::system::error_code head_ec_;  // why the reply head could not be read, when it was I/O

  bool body_consumed_ = false;       // bytes were read from the client's body
  bool client_body_failed_ = false;  // the client's body broke off or was malformed
  bool request_complete_ = false;    // the whole request reached the upstream
  bool client_gone_ = false;
  bool reusable_ = false;      // the reply ended cleanly and the connection may be pooled
  bool body_started_ = false;  // reply body bytes go to the writer

  // The streamed body's sender runs beside the reading of the reply; body_done_ wakes the
  // exchange when it ends, and the exchange never ends before it.
  bool body_running_ = false;
  std::optional<asio::steady_timer> body_done_;
  std::string body_error_;
};

}  // namespace tarvex::platform::proxy
