// One HTTP/1 connection's request loop: reading heads and bodies with their deadlines, the
// handler's call, writing with backpressure, and the idle wait between requests.
#include "platform/http/h1_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <span>

#include "platform/base/exact_allocator.h"
#include "platform/http/h1_response.h"
#include "platform/http/h1_writer.h"

namespace tarvex::platform::http {
namespace {

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
boost::system::error_code timedOut() { return make_error_code(asio::error::timed_out); }
// How long a plain connection waits for its next request inside its coroutine.
constexpr std::chrono::milliseconds kHotWait{200};
// How long a plain connection that just answered waits in the reactor before it parks: armed
// this short, the spell ends at the deadline ticker's next tick (within 100 ms). Longer, more
// connections of a burst would hold reactor state at once, which the reactor keeps pooled.
constexpr std::chrono::milliseconds kQuietSpell{1};

// The executor of a held stream (a plain socket, or a shared TLS stream).
template <class S>
auto executorOf(S& stream) {
  return stream.get_executor();
}
template <class S>
auto executorOf(std::shared_ptr<S>& stream) {
  return stream->get_executor();
}

}  // namespace

template <class S>
class H1Body final : public H1BodyReader {
 public:
  void Attach(H1Connection<S>* conn) { conn_ = conn; }
  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    if (!conn_) co_return make_error_code(asio::error::not_connected);
    co_return co_await static_cast<H1Connection<S>*>(conn_)->readBody(buf);
  }
};

template <class S>
H1Connection<S>::H1Connection(Held stream, std::shared_ptr<const ServerSetup> setup,
                              std::string remote_addr)
    : base::IoDeadline(executorOf(stream)),
      stream_(std::move(stream)),
      setup_(std::move(setup)),
      remote_addr_(std::move(remote_addr)) {
  boost::system::error_code ec;
  if constexpr (!kTls) socket().non_blocking(true, ec);
  if constexpr (kTls) stream_->OnSent(&H1Connection::tlsSent, this);
  if (options().observer) options().observer->OnConnection(kProtocol, 1);
}

template <class S>
H1Connection<S>::~H1Connection() {
  // A stream taken over after a 101 outlives the connection.
  if constexpr (kTls) {
    if (stream_) stream_->OnSent(nullptr, nullptr);
  }
  if (options().observer) options().observer->OnConnection(kProtocol, -1);
  releaseExchange();
}

template <class S>
void H1Connection<S>::releaseExchange() {
  if (!ex_) return;
  if (ex_->body) ex_->body->Detach();
  ReleaseH1Exchange(std::move(ex_));
}

template <class S>
void H1Connection<S>::OnTimedOut() {
  if constexpr (!kTls) {
    if (Parked()) {  // idle too long while parked: closed as a timed-out wait is
      const int fd = idleSet().Take(this);
      resume(this, fd, asio::error::operation_aborted);  // destroys this connection
      return;
    }
    if (settling_) {
      // Quiet through its first spell: the idle bound goes on from where the spell began (a
      // drain's grace, shorter than the spell, is the bound that passed: the wait ends).
      if (Draining()) {
        settling_ = false;
      } else {
        ArmOpIn(kRead, options().idle_timeout - kQuietSpell);
      }
      // The wait ends either way; IdleWake then parks a connection that is still settling.
    }
  }
  // Cancelling the socket cuts every wait on it: each operation waiting now learns it timed out.
  boost::system::error_code ec;
  stream().lowest_layer().cancel(ec);
}

template <class S>
void H1Connection<S>::OnDrain() {
  if (!awaiting_next_) return;
  auto grace = Clock::now() + kDrainIdleGrace;
  if (OpAt(kRead) > grace) ArmOp(kRead, grace);
}

template <class S>
asio::awaitable<bool> H1Connection<S>::Run(std::string preread) {
  bool idle = false;
  if (!preread.empty()) {
    buf_.Append(preread);
    std::string().swap(preread);
  }
  // Where a waiting connection's next request starts arriving: in this frame, which a plain
  // connection does not keep while it is idle.
  char first_bytes[64];
  for (;;) {
    const bool woken = woken_;
    woken_ = false;
    if (buf_.PendingSize() == 0 && !woken) {
      // Between requests: hold no buffer and no request state while waiting.
      buf_.Release();
      releaseExchange();
      if constexpr (kTls) {
        // As a plain connection does in awaitNext: on a busy loop the client has usually sent
        // its next request once the loop has served its other ready connections, and one look
        // then takes it, sparing the idle wait's epoll re-arm. The stream keeps the count of
        // looks that found nothing.
        if (read_ahead_.BusyLoop() && stream().Quiet() && stream().LookNow()) {
          co_await base::YieldToLoop(stream().get_executor());
          stream().TakeWaiting();
        }
      }
      NextRequest next = waitsOutside() ? NextRequest::kIdle : co_await awaitNext(first_bytes);
      if (next != NextRequest::kArrived) {
        idle = next == NextRequest::kIdle;
        break;
      }
    }
    bool more = co_await serveOne();
    if (!more) break;
    if (hijacked_) co_return false;
    if (served_ < 2) ++served_;
  }
  if (!idle) co_await closeGracefully();
  co_return idle;
}

template <class S>
bool H1Connection<S>::waitsOutside() {
  if constexpr (kTls) {
    return stream().Quiet();
  } else {
    return served_ < 2;
  }
}

template <class S>
asio::awaitable<typename H1Connection<S>::NextRequest> H1Connection<S>::awaitNext(
    std::span<char, 64> first) {
  if constexpr (kTls) {
    // Bytes at hand (a record's rest, or records of ours to send first): the next request's
    // first bytes go to a few bytes inside the connection, so the connection holds no read
    // buffer (the transport holds none either: it waits on the socket, and the rest of a
    // record stays with OpenSSL for the next read).
    ArmOpIn(kRead, idleLimit());
    awaiting_next_ = true;  // a drain cuts this wait short, as it does a plain one's
    auto got = co_await stream().ReadSome(asio::buffer(first.data(), first.size()));
    awaiting_next_ = false;
    EndOp(kRead, false);
    if (!got || *got == 0) co_return NextRequest::kEnd;  // gone, failed, or quiet too long
    buf_.Append(std::string_view(first.data(), *got));
    more_ = *got == first.size();
    co_return NextRequest::kArrived;
  } else {
    // A busy client's next request usually follows at once: wait for it here a moment, then
    // outside any coroutine (waitIdle), so that idle connections stay small.
    auto hot = std::min<std::chrono::milliseconds>(idleLimit(), kHotWait);
    boost::system::error_code rec = asio::error::would_block;
    size_t n = 0;
    if (read_ahead_.BusyLoop()) {
      // Other requests are being served on this loop between this client's: let it serve its
      // other ready connections first: by then this client has usually sent its next request
      // and one plain read takes it, where reading at once would mostly find nothing (a
      // wasted system call per request) before waiting. On a quiet loop the yield would only
      // add a poll of its own.
      co_await base::YieldToLoop(stream().get_executor());
      if (read_ahead_.Look()) {
        n = stream().read_some(asio::buffer(first.data(), first.size()), rec);
        if (wouldBlock(rec)) read_ahead_.FoundNothing();
      }
    }
    if (wouldBlock(rec) || rec == asio::error::interrupted) {
      ArmOpIn(kRead, hot);
      awaiting_next_ = true;
      auto [aec, an] = co_await stream().async_read_some(asio::buffer(first.data(), first.size()),
                                                         asio::as_tuple(asio::use_awaitable));
      awaiting_next_ = false;
      EndOp(kRead, false);
      rec = aec;
      n = an;
    }
    if (!rec && n > 0) {
      buf_.Append(std::string_view(first.data(), n));
      more_ = n == first.size();
      co_return NextRequest::kArrived;
    }
    if (rec == asio::error::operation_aborted && Expired(kRead) && hot < idleLimit()) {
      co_return NextRequest::kIdle;  // quiet for a while: wait on without this coroutine
    }
    co_return NextRequest::kEnd;  // gone, failed, or quiet for the whole idle timeout
  }
}

template <class S>
asio::awaitable<void> H1Connection<S>::Serve(std::unique_ptr<H1Connection> self,
                                             std::string preread) {
  bool idle = co_await self->Run(std::move(preread));
  if (!idle) co_return;
  // A connection whose hot wait ran out (its read bound cut) has been quiet long enough: it
  // parks at once.
  const bool quiet = self->Expired(kRead);
  waitIdle(std::move(self), quiet);
  co_return;
}

// What an idle connection's wait holds: the connection, and an allocator of exact sizes (a
// type of its own rather than bind_allocator, whose empty allocator would take a word).
template <class S>
struct H1Connection<S>::IdleWake {
  using allocator_type = base::ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  void operator()(boost::system::error_code ec) {
    H1Connection* c = self.get();
    if (c->settling_) {
      c->settling_ = false;
      // The spell passed with nothing read (the bound goes on, armed): wait on parked.
      if (ec == asio::error::operation_aborted) return park(std::move(self));
    }
    c->awaiting_next_ = false;
    c->EndOp(kRead, false);
    if (ec) {  // quiet for too long (or closed): nothing is unread, just close
      if constexpr (kTls) {
        // With a close_notify first, as a TLS connection that waited in its coroutine does.
        auto ex = c->stream().get_executor();
        asio::co_spawn(ex, closeAfterIdle(std::move(self)), asio::detached);
        return;
      }
      c->socket().shutdown(asio::socket_base::shutdown_send, ec);
      c->socket().close(ec);
      return;
    }
    // Readable: a request, or the client's close (which the read then tells).
    c->woken_ = true;
    if constexpr (kTls) c->stream().SawReadable();
    c->more_ = true;
    auto ex = c->stream().get_executor();
    asio::co_spawn(ex, Serve(std::move(self), {}), asio::detached);
  }

  std::unique_ptr<H1Connection> self;
};

template <class S>
asio::awaitable<void> H1Connection<S>::closeAfterIdle(std::unique_ptr<H1Connection> self) {
  co_await self->closeGracefully();
}

template <class S>
void H1Connection<S>::waitIdle(std::unique_ptr<H1Connection> self, bool quiet) {
  // The wait holds only its own small operation: no coroutine frame, no buffer and no bytes
  // to read into while idle. (A read would take the first bytes at once, but its operation is
  // larger and needs a place for them; a readiness wait costs one epoll_ctl each time, and
  // only connections that are not busy wait here.)
  H1Connection* c = self.get();
  c->awaiting_next_ = true;
  const auto limit = c->idleLimit();
  if constexpr (!kTls) {
    // Parking costs a few system calls each way, about as many as a short client makes in
    // all: a connection that just answered waits in the reactor for a spell first, and parks
    // only if it stays quiet through it (a client that asks again or closes at once does not
    // pay for it).
    if (!quiet && limit > kHotWait) {
      c->ArmOpIn(kRead, kQuietSpell);
      c->settling_ = true;
      c->socket().async_wait(asio::socket_base::wait_read, IdleWake{std::move(self)});
      return;
    }
  }
  c->ArmOpIn(kRead, limit);
  if (quiet) return park(std::move(self));
  c->socket().async_wait(asio::socket_base::wait_read, IdleWake{std::move(self)});
}

template <class S>
void H1Connection<S>::park(std::unique_ptr<H1Connection> self) {
  H1Connection* c = self.get();
  if (c->parkIn()) {
    self.release();  // the loop's idle set holds it now (Unparked, Abandoned)
    return;
  }
  c->socket().async_wait(asio::socket_base::wait_read, IdleWake{std::move(self)});
}

template <class S>
auto H1Connection<S>::parkedProtocol(boost::system::error_code& ec) {
  using Protocol = typename std::remove_reference_t<decltype(socket())>::protocol_type;
  if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
    if (!family_known_) {
      v6_ = socket().local_endpoint(ec).protocol() == asio::ip::tcp::v6();
      family_known_ = !ec;
    }
    return v6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  } else {
    return Protocol();
  }
}

template <class S>
bool H1Connection<S>::parkIn() {
  if constexpr (kTls) {
    return false;
  } else {
    boost::system::error_code ec;
    const auto protocol = parkedProtocol(ec);
    if (ec) return false;
    const int fd = socket().release(ec);
    if (ec) return false;
    if (idleSet().Park(this, fd)) return true;
    socket().assign(protocol, fd, ec);
    if (ec) ::close(fd);  // the wait then fails at once, and the connection closes
    return false;
  }
}

template <class S>
void H1Connection<S>::resume(H1Connection* c, int fd, boost::system::error_code why) {
  IdleWake wake{std::unique_ptr<H1Connection>(c)};
  if constexpr (!kTls) {
    boost::system::error_code ec;
    const auto protocol = c->parkedProtocol(ec);
    if (!ec) c->socket().assign(protocol, fd, ec);
    // The descriptor is non-blocking still, but a socket made again does not know it: it
    // would wait in a read that finds nothing instead of saying so.
    if (!ec) c->socket().non_blocking(true, ec);
    if (ec) {
      ::close(fd);
      why = ec;
    }
  }
  wake(why);
}

template <class S>
void H1Connection<S>::Abandoned(H1Connection* c, int fd) {
  ::close(fd);
  delete c;
}

template <class S>
asio::awaitable<boost::system::result<size_t>> H1Connection<S>::readSome(Clock::time_point deadline,
                                                                         size_t max_size) {
  auto [at, room] = buf_.Room(max_size);
  if (room == 0) co_return make_error_code(boost::beast::http::error::header_limit);
  // The result is returned after the if constexpr, not inside it: GCC 12 has miscompiled a
  // co_return inside an if constexpr branch.
  std::optional<boost::system::result<size_t>> now;
  if constexpr (!kTls) {
    // After a read that filled its buffer, more bytes are likely waiting: take them without a
    // trip through the event loop. After a short one, a try would only find nothing.
    if (more_) {
      boost::system::error_code ec;
      size_t n = stream().read_some(asio::buffer(at, room), ec);
      if (!ec) {
        buf_.Commit(n);
        more_ = n == room;
        now = n;
        if (n > 0) Progressed(kRead);
      } else if (!wouldBlock(ec)) {
        now = ec;
      }
    }
  }
  if (now) co_return *now;
  ArmOp(kRead, deadline);
  if constexpr (kTls) {
    auto got = co_await stream().ReadSome(asio::buffer(at, room));
    EndOp(kRead, got && *got > 0);
    if (!got) co_return Expired(kRead) ? timedOut() : got.error();
    buf_.Commit(*got);
    co_return *got;
  }
  auto [ec, n] = co_await stream().async_read_some(asio::buffer(at, room),
                                                   asio::as_tuple(asio::use_awaitable));
  EndOp(kRead, !ec && n > 0);
  if (ec) co_return Expired(kRead) ? timedOut() : ec;
  buf_.Commit(n);
  more_ = n == room;
  co_return n;
}

template <class S>
boost::system::error_code H1Connection<S>::writeNow(H1Pieces& rest, bool more) {
  if constexpr (!kTls) {
    const asio::socket_base::message_flags flags = more ? MSG_MORE : 0;
    while (asio::buffer_size(rest) > 0) {
      boost::system::error_code ec;
      size_t n = stream().send(rest, flags, ec);
      if (ec) return wouldBlock(ec) ? boost::system::error_code() : ec;
      rest.consume(n);
      if (n > 0) Progressed(kWrite);
    }
  }
  return {};
}

template <class S>
asio::awaitable<boost::system::error_code> H1Connection<S>::writeAll(asio::const_buffer buf) {
  return writeAll(H1Pieces(std::array<asio::const_buffer, 3>{buf, {}, {}}));
}

template <class S>
asio::awaitable<boost::system::error_code> H1Connection<S>::writeAll(H1Pieces rest) {
  if constexpr (kTls) {
    // Encrypted and sent together: the pieces (head, body, framing) share records. The bound
    // starts again at each send that moves bytes (tlsSent), so a slow but steady reader keeps
    // a long write alive.
    ArmOpIn(kWrite, options().io_timeout);
    std::array<asio::const_buffer, 16> pieces;
    size_t count = 0;
    boost::system::error_code ec;
    for (auto it = asio::buffer_sequence_begin(rest); !ec && it != asio::buffer_sequence_end(rest);
         ++it) {
      if (count == pieces.size()) {
        ec = co_await stream().Write(std::span<const asio::const_buffer>(pieces.data(), count));
        count = 0;
      }
      pieces[count++] = *it;
    }
    if (!ec && count > 0) {
      ec = co_await stream().Write(std::span<const asio::const_buffer>(pieces.data(), count));
    }
    EndOp(kWrite, !ec);
    co_return ec&& Expired(kWrite) ? timedOut() : ec;
  }
  boost::system::error_code failed;
  while (asio::buffer_size(rest) > 0) {
    if constexpr (!kTls) {
      boost::system::error_code ec;
      size_t n = stream().write_some(rest, ec);
      if (!ec) {
        rest.consume(n);
        if (n > 0) Progressed(kWrite);
        continue;
      }
      // break, not co_return: GCC 12 has miscompiled a co_return inside an if constexpr branch.
      if (!wouldBlock(ec)) {
        failed = ec;
        break;
      }
    }
    // The peer is not taking bytes: wait, but only as long as it makes some progress.
    ArmOpIn(kWrite, options().io_timeout);
    auto [ec, n] = co_await stream().async_write_some(rest, asio::as_tuple(asio::use_awaitable));
    EndOp(kWrite, !ec && n > 0);
    if (ec) {
      failed = Expired(kWrite) ? timedOut() : ec;
      break;
    }
    rest.consume(n);
  }
  co_return failed;
}

template <class S>
asio::awaitable<boost::system::error_code> H1Connection<S>::writeFile(
    std::span<const asio::const_buffer> head, int fd, uint64_t offset, uint64_t count) {
  auto ec = make_error_code(boost::system::errc::operation_not_supported);
  if constexpr (kTls) {
    ArmOpIn(kWrite, options().io_timeout);
    ec = co_await stream().WriteFile(head, fd, offset, count);
    EndOp(kWrite, !ec);
    if (ec && Expired(kWrite)) ec = timedOut();
  }
  co_return ec;
}

template <class S>
asio::awaitable<bool> H1Connection<S>::readHead(bool started) {
  namespace bhttp = boost::beast::http;
  H1RequestParser& parser = *ex_->parser;
  started = started || buf_.PendingSize() > 0;
  auto head_deadline = Clock::now() + options().head_timeout;
  for (;;) {
    if (buf_.PendingSize() > 0) {
      if (!started) {
        started = true;
        head_deadline = Clock::now() + options().head_timeout;
      }
      boost::system::error_code ec;
      size_t used = parser.Feed(buf_.Pending(), ec);
      buf_.Consume(used);
      // An error first: a refusal from the end-of-head checks comes with the head done.
      if (ec && ec != bhttp::error::need_more) {
        co_await refuse(parser.Refusal());
        co_return false;
      }
      if (parser.is_header_done()) co_return true;
      if (!ec && used > 0) continue;
    }
    auto now = Clock::now();
    auto deadline =
        started ? std::min(head_deadline, now + options().io_timeout) : now + idleLimit();
    awaiting_next_ = !started;
    auto n = co_await readSome(deadline, options().max_head_bytes + H1ReadBuffer::kPooledSize);
    awaiting_next_ = false;
    if (!n) {
      read_failed_ = true;
      if (n.error() == bhttp::error::header_limit) co_await refuse(431);
      // A head cut by its deadline gets 408 (RFC 9110 15.5.9); an idle close gets nothing.
      if (n.error() == asio::error::timed_out && started) co_await refuse(408);
      co_return false;
    }
    if (*n == 0) co_return false;
  }
}

template <class S>
asio::awaitable<bool> H1Connection<S>::serveOne() {
  read_ahead_.Begin();
  if (ex_) {
    ResetRequest(ex_->req);  // the last request's; one from the pool comes reset
  } else {
    ex_ = AcquireH1Exchange();
  }
  H1Exchange& ex = *ex_;
  ex.resp_header.Clear();
  ex.resp_trailer.Clear();
  ex.out.clear();
  ex.head.clear();
  ex.sniff.clear();
  ex.parser.emplace(ex.req, options().max_head_bytes);
  continue_sent_ = false;
  // A whole head is usually there already: parse it without a coroutine of its own.
  bool started = buf_.PendingSize() > 0;
  bool have_head = false;
  if (started) {
    boost::system::error_code ec;
    buf_.Consume(ex.parser->Feed(buf_.Pending(), ec));
    if (ec && ec != boost::beast::http::error::need_more) {
      co_await refuse(ex.parser->Refusal());
      co_return false;
    }
    have_head = !ec && ex.parser->is_header_done();
  }
  if (!have_head) {
    bool read = co_await readHead(started);
    if (!read) co_return false;
  }

  Request& req = ex.req;
  req.remote_addr = remote_addr_;
  req.tls = kTls;
  if (!ex.parser->is_done()) {
    // A body held by an earlier handler must not read this request's bytes: use a new one.
    // (A reader the exchange kept from another kind of connection is replaced too.)
    auto* reader = dynamic_cast<H1Body<S>*>(ex.body.get());
    if (!reader || ex.body.use_count() > 1) {
      if (ex.body) ex.body->Detach();
      auto fresh = std::make_shared<H1Body<S>>();
      reader = fresh.get();
      ex.body = std::move(fresh);
    }
    reader->Attach(this);
    req.body = ex.body;
  }
  bool keep_alive = ex.parser->keep_alive();
  H1Writer<S> writer(*this, ex, req.method == "HEAD", keep_alive, req.proto_minor);
  ex.writer = &writer;
  const Clock::time_point began = options().observer ? Clock::now() : Clock::time_point();
  bool failed = false;
  try {
    co_await setup_->handler->ServeHTTP(writer, req);
  } catch (...) {
    failed = true;
    ReportHandlerFailure(options().on_error);
  }
  if (failed) {
    if (writer.HeadersSent()) {
      ex.writer = nullptr;
      co_return false;  // the response is cut: closing is the only honest end
    }
    ex.resp_header.Clear();
    ex.out.clear();
    ex.sniff.clear();
    H1Writer<S> fresh(*this, ex, req.method == "HEAD", false, req.proto_minor);
    Error(fresh, "500 internal server error", 500);
    ex.writer = &fresh;
    co_await fresh.Finish();
    ex.writer = nullptr;
    observe(req, fresh, began);
    co_return false;
  }
  if (!writer.FinishNow()) co_await writer.FinishRest();
  observe(req, writer, began);
  bool reuse = writer.Reusable();
  ex.writer = nullptr;
  if (hijacked_) {
    if (ex.body) ex.body->Detach();
    co_return false;
  }
  if (!reuse || read_failed_) co_return false;
  if (ex.parser->is_done()) co_return true;  // the usual case: no coroutine to find that out
  bool drained = co_await drainBody();
  co_return drained;
}

template <class S>
void H1Connection<S>::observe(const Request& req, const H1Writer<S>& writer,
                              Clock::time_point began) const {
  if (!options().observer) return;
  RequestDone done;
  done.status = writer.Status();
  done.body_bytes = writer.BodyBytes();
  done.duration = Clock::now() - began;
  options().observer->OnRequest(req, done);
}

template <class S>
asio::awaitable<boost::system::result<size_t>> H1Connection<S>::readBody(asio::mutable_buffer buf) {
  namespace bhttp = boost::beast::http;
  if (!ex_ || !ex_->parser || ex_->parser->is_done() || buf.size() == 0) co_return size_t{0};
  if (read_failed_) co_return make_error_code(bhttp::error::partial_message);
  H1RequestParser& parser = *ex_->parser;
  // RFC 9110 10.1.1: the client waits for 100 Continue before it sends the body.
  if (parser.ExpectContinue() && !continue_sent_ && ex_->writer && !ex_->writer->HeadersSent()) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto ec = co_await writeAll(asio::buffer(kContinue.data(), kContinue.size()));
    if (ec) {
      read_failed_ = true;
      co_return ec;
    }
  }
  parser.SetBodyTarget(static_cast<char*>(buf.data()), buf.size());
  for (;;) {
    if (buf_.PendingSize() > 0) {
      boost::system::error_code ec;
      size_t used = parser.Feed(buf_.Pending(), ec);
      buf_.Consume(used);
      if (ec && ec != bhttp::error::need_more) {
        read_failed_ = true;  // a broken chunk: where the next request starts is unknown
        co_return make_error_code(bhttp::error::bad_chunk);
      }
      if (parser.Copied() > 0 || parser.is_done()) co_return parser.Copied();
      if (!ec && used > 0) continue;
    }
    auto n = co_await readSome(Clock::now() + options().io_timeout, H1ReadBuffer::kPooledSize);
    if (!n || *n == 0) {
      read_failed_ = true;
      co_return n ? make_error_code(bhttp::error::partial_message) : n.error();
    }
  }
}

template <class S>
asio::awaitable<bool> H1Connection<S>::drainBody() {
  H1RequestParser& parser = *ex_->parser;
  if (parser.is_done()) co_return true;
  // The client may still be waiting for 100 Continue and never send the body.
  if (parser.ExpectContinue() && !continue_sent_) co_return false;
  size_t budget = options().max_drain_bytes;
  char scratch[4096];
  while (!parser.is_done()) {
    if (budget == 0) co_return false;
    auto n = co_await readBody(asio::buffer(scratch, std::min(budget, sizeof scratch)));
    if (!n) co_return false;
    budget -= std::min(budget, *n);
  }
  co_return true;
}

template <class S>
asio::awaitable<void> H1Connection<S>::refuse(int status) {
  read_failed_ = true;
  std::string head;
  Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Connection", "close");
  std::string body = std::to_string(status) + " " + std::string(StatusText(status)) + "\n";
  h.Set("Content-Length", std::to_string(body.size()));
  AppendResponseHead(head, status, h);
  head += body;
  co_await writeAll(asio::buffer(head));
}

template <class S>
asio::awaitable<void> H1Connection<S>::closeGracefully() {
  boost::system::error_code ec;
  if constexpr (kTls) {
    ArmOpIn(kWrite, std::chrono::seconds(1));
    co_await stream().Shutdown();
    EndOp(kWrite, false);
  } else {
    // Lingering close: stop sending, then read what the client still sends for a moment, so
    // that closing with unread bytes does not reset the connection before it read our reply.
    // Needed only when request bytes may be left unread (a refusal, an undrained body). The
    // bytes allowed are more than a client's send buffer and our receive buffer hold (several
    // MiB each on a fast link): a client that sends a refused body whole before it reads would
    // otherwise have its send fail on the reset, and most clients then report that failure
    // instead of our reply. The time allowed bounds the cost.
    bool unread = read_failed_ || buf_.PendingSize() > 0 ||
                  (ex_ && ex_->parser && !ex_->parser->is_done()) || socket().available(ec) > 0;
    socket().shutdown(asio::socket_base::shutdown_send, ec);
    if (!ec && unread) {
      char scratch[4096];
      size_t budget = 16 << 20;
      ArmOpIn(kRead,
              std::min<std::chrono::milliseconds>(options().io_timeout, std::chrono::seconds(1)));
      while (budget > 0) {
        auto [rec, n] = co_await stream().async_read_some(asio::buffer(scratch),
                                                          asio::as_tuple(asio::use_awaitable));
        if (rec || n == 0) break;
        budget -= std::min(budget, n);
      }
      EndOp(kRead, false);
    }
  }
  socket().close(ec);
}

template class H1Connection<H1Socket>;
template class H1Connection<H1PairSocket>;
template class H1Connection<net::TlsStream>;

}  // namespace tarvex::platform::http
