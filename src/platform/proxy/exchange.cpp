// The exchange with an upstream: connection choice and the one retry, sending the request
// (head and small body in one write, larger bodies streamed), reading and relaying the reply.
#include "platform/proxy/exchange.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdio>

#include "platform/base/free_list.h"
#include "platform/base/http_syntax.h"
#include "platform/base/read_ahead.h"
#include "platform/proxy/hop_by_hop.h"
#include "platform/proxy/upstream_pool.h"

namespace tarvex::platform::proxy {
namespace {

using boost::system::error_code;
namespace bhttp = boost::beast::http;

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kBodyChunk = 64 * 1024;

// A field that could split or extend the head it is written into is dropped, never sent.
bool writableField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!base::IsTokenChar(c)) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// RFC 9110 6.5.1: trailers may not carry framing, routing or connection fields.
void cleanTrailer(http::Header& t) {
  RemoveHopByHop(t);
  t.Del("Content-Length");
  t.Del("Host");
}

asio::mutable_buffer prepareRead(boost::beast::flat_buffer& in) {
  size_t room = in.max_size() - in.size();
  return in.prepare(std::min(kReadChunk, room));
}

}  // namespace

void ExchangePlan::Reset() {
  upgrade.clear();
  buffered = nullptr;
  content_length = -2;
  idempotent = false;
  head_request = false;
  interim_allowed = true;
  forwarded_for.clear();
}

// A request whose copy holds more than this is not kept for the next one.
constexpr size_t kKeptRequestBytes = 8 << 10;

// Finished exchanges of this thread, for the next requests.
struct ExchangeKeeping {
  static constexpr size_t kCap = 256;
  static bool Keep(Exchange& ex) {
    ex.reset();
    return ex.worthKeeping();
  }
};
using Exchanges = base::PerThreadFreeList<Exchange, ExchangeKeeping>;

ExchangeLease Exchange::Acquire() { return ExchangeLease(Exchanges::TakeOrMake().release()); }

void ExchangeRelease::operator()(Exchange* ex) const {
  Exchanges::Give(std::unique_ptr<Exchange>(ex));
}

void Exchange::reset() {
  options_ = nullptr;
  tls_ = nullptr;
  response_hook_ = nullptr;
  w_ = nullptr;
  r_ = nullptr;
  target_ = nullptr;
  parser_.reset();
  send_error_.clear();
  head_error_.clear();
  body_consumed_ = client_body_failed_ = request_complete_ = client_gone_ = false;
  reusable_ = body_started_ = body_running_ = false;
  body_done_.reset();
  body_error_.clear();
}

bool Exchange::worthKeeping() const {
  size_t bytes = out_.method.capacity() + out_.host.capacity() + out_.url.path.capacity() +
                 out_.url.raw_path.capacity() + out_.url.raw_query.capacity() +
                 plan_.upgrade.capacity() + plan_.forwarded_for.capacity();
  for (const auto& [name, value] : out_.header.Fields()) {
    bytes += name.capacity() + value.capacity();
  }
  return bytes <= kKeptRequestBytes;
}

void Exchange::startHead(UpstreamConn* conn) {
  parser_.emplace();
  if (plan_.head_request) parser_->skip(true);
  if (conn) {
    // The field storage the connection kept from its last reply: no regrowing from empty.
    parser_->header() = std::move(conn->spare_header_);
  }
}

asio::awaitable<void> Exchange::Run(ExchangeLease self) {
  auto ex = co_await asio::this_coro::executor;
  UpstreamPool& pool = UpstreamPool::Of(ex);
  for (int attempt = 0;; ++attempt) {
    UpstreamConnPtr conn =
        attempt == 0 ? pool.Take(target_->key, options_->idle_pooled_timeout, resendable())
                     : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      DialOptions dial{options_->connect_timeout, options_->tls_handshake_timeout, tls_};
      auto dialed = co_await Dial(*target_, dial, &send_error_);
      if (!dialed) {
        tellFailure(dialed.error(), UpstreamFailure::kConnect);
        ReportProxyError(options_->on_error, *w_, send_error_);
        co_return;
      }
      conn = std::move(*dialed);
    }
    conn->in_.clear();
    send_error_.clear();
    // Head and small body usually fit the socket at once; only the rest waits.
    PendingWrite rest;
    error_code sent = writeHeadNow(*conn, rest);
    if (!sent && rest.count > 0) {
      sent = co_await conn->Write(std::span(rest.bufs.data(), rest.count),
                                  options_->no_progress_timeout);
    }
    if (sent) {
      send_error_ = "write request to " + target_->key + ": " + sent.message();
    } else if (plan_.buffered || plan_.content_length == -2 || plan_.content_length == 0) {
      request_complete_ = true;
    }
    if (!sent && !request_complete_) {
      if (plan_.upgrade.empty()) {
        // The body goes on beside the reading of the reply: an upstream may answer before it
        // has read it all, or stream its reply while it reads.
        startBody(ex, *conn);
      } else {
        // A connection about to be taken over reads its client in one place only.
        sent = co_await sendStreamedBody(*conn, &send_error_);
        if (!sent) request_complete_ = true;
      }
    }
    if (!sent && rest.count == 0 && request_complete_) {
      // The upstream needs a moment to answer: a read now would mostly find the socket empty
      // and cost a system call for nothing. The loop's other ready work goes first; after it
      // the reply is usually there.
      co_await base::YieldToLoop(ex);
    }
    // Even when the request could not be written whole, the upstream may have answered it
    // (an early 413, say): read what it sent. Heads are read until the final one, 1xx
    // replies passed on.
    head_error_.clear();
    head_ec_.clear();
    // The first read looks without waiting, unless that has lately found nothing.
    bool look = conn->read_ahead_.Look();
    bool got_bytes = false;
    bool have_head = false;
    if (!client_body_failed_) startHead(conn.get());
    while (!client_body_failed_ && !have_head) {
      HeadStep step = parseHead(*conn);
      if (step == HeadStep::kFinal) {
        have_head = true;
        break;
      }
      if (step == HeadStep::kFailed) break;
      if (step == HeadStep::kInterim) {
        int status = parser_->status();
        // RFC 9110 15.2: 1xx replies are passed on (never to an HTTP/1.0 client); 100
        // Continue is not, since the front answers the client's Expect itself.
        if (plan_.interim_allowed && status != 100) {
          http::Header h = std::move(parser_->header());
          RemoveHopByHop(h);
          error_code wec = co_await w_->WriteInterim(status, h);
          if (wec) {
            client_gone_ = true;
            break;
          }
        }
        startHead(nullptr);
        continue;
      }
      auto buf = prepareRead(conn->in_);
      if (buf.size() == 0) {  // the parser neither finished nor refused a full buffer
        head_error_ = "reply head from " + target_->key + " too large";
        break;
      }
      // Most replies are there by now: read them without a trip through the loop.
      error_code rec = asio::error::would_block;
      size_t n = 0;
      if (look) {
        look = false;
        n = conn->TryRead(buf, rec);
        if (rec == asio::error::would_block) conn->read_ahead_.FoundNothing();
      }
      if (rec == asio::error::would_block) {
        auto got = co_await conn->ReadSome(buf, options_->no_progress_timeout);
        rec = got ? error_code() : got.error();
        n = got ? *got : 0;
      }
      if (!rec && n == 0) rec = asio::error::eof;
      if (rec) {
        head_ec_ = rec;
        head_error_ = "read reply from " + target_->key + ": " + rec.message();
        break;
      }
      got_bytes = true;
      conn->in_.commit(n);
    }
    if (!have_head) {
      conn->Close();
      co_await joinBody();
      if (client_body_failed_) {
        // The upstream saw an unfinished request and a closed connection, never a guess at
        // where the client's body ended. The fault is the client's, not the upstream's.
        ReportProxyError(options_->on_error, *w_, body_error_.empty() ? send_error_ : body_error_,
                         400);
        co_return;
      }
      if (client_gone_) co_return;
      // A pooled connection may have been closed by the upstream just as it was reused; a
      // request that can be sent again unchanged gets one fresh connection.
      if (reused && attempt == 0 && !got_bytes && plan_.idempotent && !body_consumed_) continue;
      tellFailure(sent ? sent : head_ec_, UpstreamFailure::kReset);
      ReportProxyError(options_->on_error, *w_, sent ? send_error_ : head_error_);
      co_return;
    }
    if (parser_->status() == 101) {
      co_await tunnel(*conn, *parser_);
    } else if (relayBuffered(*conn, *parser_) == Relay::kMore) {
      co_await relayRest(*conn, *parser_);
    }
    if (body_running_) {
      // The reply ended before the request: what is left of the body has nowhere to go.
      conn->Close();
      if (!w_->HeadersSent()) co_await w_->Flush();
      co_await joinBody();
    }
    if (reusable_ && request_complete_) {
      pool.Put(std::move(conn), options_->max_idle_per_upstream, options_->idle_pooled_timeout);
    } else {
      conn->Close();
    }
    co_return;
  }
}

void Exchange::startBody(const asio::any_io_executor& ex, UpstreamConn& conn) {
  body_running_ = true;
  body_error_.clear();
  body_done_.emplace(ex);
  body_done_->expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(ex, bodySender(conn), asio::detached);
}

asio::awaitable<void> Exchange::bodySender(UpstreamConn& conn) {
  error_code ec = co_await sendStreamedBody(conn, &body_error_);
  if (!ec) {
    request_complete_ = true;
  } else if (client_body_failed_) {
    conn.Close();  // so that the wait for a reply ends too
  }
  body_running_ = false;
  body_done_->cancel();
}

// Everything runs on the loop's one thread: a sender still running when the wait starts
// cancels the timer later, never before.
asio::awaitable<void> Exchange::joinBody() {
  while (body_running_) {
    co_await body_done_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void Exchange::buildHead(std::string& head) const {
  head.clear();
  head.append(out_.method);
  head.push_back(' ');
  if (out_.method == "OPTIONS" && out_.url.path == "*") {
    head.push_back('*');
  } else {
    std::string uri = out_.url.RequestURI();
    // RFC 9112 3.2.1: the origin-form target is an absolute path.
    if (uri.empty() || uri.front() != '/') head.push_back('/');
    head.append(uri);
  }
  head.append(" HTTP/1.1\r\n");
  std::string_view host = out_.host.empty() ? out_.url.host : out_.host;
  if (!writableField("Host", host)) host = out_.url.host;
  appendField(head, "Host", host);
  // X-Forwarded-For goes where setting it in the header would have put it: in place of its
  // first value, or last.
  bool forwarded = plan_.forwarded_for.empty();
  for (const auto& [name, value] : out_.header.Fields()) {
    if (name == "Host" || name == "Transfer-Encoding" || name == "Content-Length") continue;
    if (!forwarded && name == "X-Forwarded-For") {
      forwarded = true;
      if (writableField(name, plan_.forwarded_for)) appendField(head, name, plan_.forwarded_for);
      continue;
    }
    if (name == "X-Forwarded-For" && !plan_.forwarded_for.empty()) continue;
    if (writableField(name, value)) appendField(head, name, value);
  }
  if (!forwarded && writableField("X-Forwarded-For", plan_.forwarded_for)) {
    appendField(head, "X-Forwarded-For", plan_.forwarded_for);
  }
  if (plan_.content_length >= 0) {
    appendField(head, "Content-Length", std::to_string(plan_.content_length));
  } else if (plan_.content_length == -1) {
    appendField(head, "Transfer-Encoding", "chunked");
  }
  head.append("\r\n");
}

error_code Exchange::writeHeadNow(UpstreamConn& conn, PendingWrite& rest) {
  buildHead(conn.head_);
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(conn.head_), asio::const_buffer()};
  size_t n = 1;
  if (plan_.buffered && !plan_.buffered->empty() && plan_.content_length >= 0) {
    bufs[1] = asio::buffer(*plan_.buffered);
    n = 2;
  }
  error_code ec;
  size_t written = conn.TryWrite(std::span(bufs.data(), n), ec);
  if (ec) return ec;
  rest.count = 0;
  for (size_t k = 0; k < n; ++k) {
    if (written >= bufs[k].size()) {
      written -= bufs[k].size();
      continue;
    }
    rest.bufs[rest.count++] = bufs[k] + written;
    written = 0;
  }
  return {};
}

// Reads the client's body only as fast as the upstream takes it: one chunk in flight.
asio::awaitable<error_code> Exchange::sendStreamedBody(UpstreamConn& conn,
                                                       std::string* error_text) {
  auto buf = std::make_unique<char[]>(kBodyChunk);
  const bool chunked = plan_.content_length < 0;
  uint64_t remaining = chunked ? 0 : static_cast<uint64_t>(plan_.content_length);
  while (chunked || remaining > 0) {
    size_t want =
        chunked ? kBodyChunk : static_cast<size_t>(std::min<uint64_t>(remaining, kBodyChunk));
    auto got = co_await r_->body->Read(asio::buffer(buf.get(), want));
    if (!got || (*got == 0 && !chunked)) {
      client_body_failed_ = true;
      *error_text =
          "read request body: " +
          (got ? std::string("body ended before its Content-Length") : got.error().message());
      co_return got ? asio::error::eof : got.error();
    }
    if (*got == 0) break;
    body_consumed_ = true;
    char size_line[24];
    int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", *got);
    std::array<asio::const_buffer, 3> parts = {
        asio::buffer(size_line, len), asio::buffer(buf.get(), *got), asio::buffer("\r\n", 2)};
    auto span = chunked ? std::span<const asio::const_buffer>(parts)
                        : std::span<const asio::const_buffer>(&parts[1], 1);
    error_code ec = co_await conn.Write(span, options_->no_progress_timeout);
    if (ec) {
      *error_text = "write request body to " + target_->key + ": " + ec.message();
      co_return ec;
    }
    if (!chunked) remaining -= *got;
  }
  if (!chunked) co_return error_code{};
  // RFC 9112 7.1: the last chunk, then the trailer section.
  std::string tail = "0\r\n";
  http::Header trailer = r_->trailer;
  cleanTrailer(trailer);
  for (const auto& [name, value] : trailer.Fields()) {
    if (writableField(name, value)) appendField(tail, name, value);
  }
  tail.append("\r\n");
  std::array<asio::const_buffer, 1> last = {asio::buffer(tail)};
  error_code ec = co_await conn.Write(last, options_->no_progress_timeout);
  if (ec) *error_text = "write request body to " + target_->key + ": " + ec.message();
  co_return ec;
}

Exchange::HeadStep Exchange::parseHead(UpstreamConn& conn) {
  if (conn.in_.size() == 0) return HeadStep::kNeedMore;
  error_code ec;
  size_t n = parser_->put(conn.in_.data(), ec);
  conn.in_.consume(n);
  if (parser_->is_header_done()) {
    int status = parser_->status();
    if (status < 100 || status >= 200 || status == 101) return HeadStep::kFinal;
    return HeadStep::kInterim;
  }
  if (ec && ec != bhttp::error::need_more) {
    head_error_ = "malformed reply from " + target_->key + ": " + ec.message();
    return HeadStep::kFailed;
  }
  return HeadStep::kNeedMore;
}

void Exchange::copyHead(UpstreamResponse& resp) {
  if (*response_hook_) (*response_hook_)(resp);
  http::Header& h = w_->GetHeader();
  if (h.Empty()) {
    // The fields are already canonical: nothing to redo. Swapped, not moved, so that the
    // writer's empty storage can serve the next reply (keepSpare).
    std::swap(h, resp.header);
  } else {
    for (auto& [name, value] : resp.header.Fields()) h.Add(name, value);
  }
  w_->WriteHeader(resp.status);
}

// Header storage grown past this many fields is let go rather than kept with a connection.
constexpr size_t kSpareFields = 64;

void Exchange::keepSpare(UpstreamConn& conn, http::Header& used) {
  used.Clear();
  if (used.FieldCapacity() <= kSpareFields) conn.spare_header_ = std::move(used);
}

void Exchange::tellFailure(const error_code& ec, UpstreamFailure otherwise) const {
  if (!ec || !options_->on_upstream_failure) return;
  const bool timed_out = ec == boost::beast::error::timeout || ec == asio::error::timed_out;
  options_->on_upstream_failure(timed_out ? UpstreamFailure::kTimeout : otherwise);
}

void Exchange::cut(UpstreamConn& conn, const std::string& text) {
  conn.Close();
  ReportProxyError(options_->on_error, *w_, text);
}

void Exchange::markReusable(UpstreamConn& conn, ReplyParser& parser) {
  reusable_ = parser.keep_alive() && conn.in_.size() == 0 && conn.Reusable();
}

void Exchange::sinkReplyBody(ReplyParser& parser) {
  parser.set_sink([this](std::string_view piece) { w_->Write(piece); });
  parser.eager(true);
  body_started_ = true;
}

bool Exchange::feedBody(UpstreamConn& conn, ReplyParser& parser) {
  while (conn.in_.size() > 0 && !parser.is_done()) {
    error_code ec;
    size_t n = parser.put(conn.in_.data(), ec);
    conn.in_.consume(n);
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      cut(conn, "malformed reply body from " + target_->key + ": " + ec.message());
      return false;
    }
    if (n == 0) break;
  }
  return true;
}

void Exchange::finishReply(UpstreamConn& conn, ReplyParser& parser) {
  cleanTrailer(parser.trailer());
  for (const auto& [name, value] : parser.trailer().Fields()) w_->GetTrailer().Add(name, value);
  markReusable(conn, parser);
}

// The head, and the body as far as it has been read with the head: a small reply is handed
// to the writer whole, without suspending, so that it leaves in one write with its head.
Exchange::Relay Exchange::relayBuffered(UpstreamConn& conn, ReplyParser& parser) {
  // Only chunked is undone here; a body under another transfer coding would reach the client
  // with nothing left to say how it is coded (RFC 9112 6.1).
  auto codings = HeaderTokens(parser.header(), "Transfer-Encoding");
  if (!codings.empty() && (codings.size() != 1 || !parser.chunked())) {
    cut(conn, "unsupported transfer coding in reply from " + target_->key);
    return Relay::kDone;
  }
  UpstreamResponse resp;
  resp.status = parser.status();
  resp.header = std::move(parser.header());
  RemoveHopByHop(resp.header);
  // The length is written back from what the parser accepted, one value only.
  resp.header.Del("Content-Length");
  if (auto length = parser.content_length(); length && !parser.chunked()) {
    resp.header.Set("Content-Length", std::to_string(*length));
  }
  copyHead(resp);
  keepSpare(conn, resp.header);
  if (parser.is_done()) {
    markReusable(conn, parser);
    return Relay::kDone;
  }
  // Nothing of the body has arrived yet: the client is to see the head at once.
  if (conn.in_.size() == 0) return Relay::kMore;
  sinkReplyBody(parser);
  if (!feedBody(conn, parser)) return Relay::kDone;
  // Trailers need the head committed before the handler returns (below).
  if (!parser.is_done() || !parser.trailer().Empty()) return Relay::kMore;
  finishReply(conn, parser);
  return Relay::kDone;
}

// The rest of a reply that relayBuffered could not finish: read and relayed with
// backpressure, a flush per read.
asio::awaitable<void> Exchange::relayRest(UpstreamConn& up, ReplyParser& parser) {
  UpstreamConn* conn = &up;
  if (!body_started_) {
    error_code gone = co_await w_->Flush();
    if (gone) {
      conn->Close();
      co_return;
    }
    sinkReplyBody(parser);
  }
  uint64_t flushed = 0;
  for (;;) {
    if (!feedBody(*conn, parser)) co_return;
    if (parser.is_done()) break;
    if (parser.body_bytes() != flushed) {
      flushed = parser.body_bytes();
      auto flush_failed = co_await w_->Flush();
      if (flush_failed) {  // the client is gone
        conn->Close();
        co_return;
      }
    }
    auto buf = prepareRead(conn->in_);
    if (buf.size() == 0) {  // a chunk header that never ends
      cut(*conn, "reply body from " + target_->key + " cannot be parsed");
      co_return;
    }
    auto got = co_await conn->ReadSome(buf, options_->no_progress_timeout);
    if (!got) {
      error_code ec;
      if (got.error() == asio::error::eof) {
        parser.put_eof(ec);  // fine only for a body that ends with the connection
        if (!ec) break;
      }
      cut(*conn, "read reply body from " + target_->key + ": " + got.error().message());
      co_return;
    }
    conn->in_.commit(*got);
  }
  finishReply(*conn, parser);
  // A reply that is whole when the handler returns would go out with a Content-Length, which
  // has no room for trailers (RFC 9112 7.1.2): committing the head now keeps it chunked.
  if (!parser.trailer().Empty() && !w_->HeadersSent()) co_await w_->Flush();
}

}  // namespace tarvex::platform::proxy
