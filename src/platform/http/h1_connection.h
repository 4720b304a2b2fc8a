// One HTTP/1.x connection (RFC 9112): reads requests in order, runs the handler for each and
// writes its response, over a plain socket or a TLS stream. Runs on the stream's own loop.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/base/io_deadline.h"
#include "platform/base/read_ahead.h"
#include "platform/http/drain.h"
#include "platform/http/h1_buffer.h"
#include "platform/http/h1_parser.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/net/idle_set.h"
#include "platform/net/listener.h"
#include "platform/net/tls_stream.h"

namespace tarvex::platform::http {

// A plain connection's socket, typed with its event loop's own executor.
using H1Socket = net::LoopSocket;
// One end of a socket pair: connections served in-process (tests).
using H1PairSocket = asio::local::stream_protocol::socket;

template <class S>
struct H1IsTls : std::false_type {};
template <>
struct H1IsTls<net::TlsStream> : std::true_type {};

// The reader of a request's body: it reads through the connection it is attached to, and
// nothing once detached (when its exchange leaves the connection, or a later request of the
// connection needs a reader while a handler still holds this one).
class H1BodyReader : public Body {
 public:
  void Detach() { conn_ = nullptr; }

 protected:
  void* conn_ = nullptr;  // an H1Connection<S> of the derived reader's S
};

// What one request needs while it is served; pooled per thread so the storage of the header
// fields and buffers is reused, and an idle connection holds none of it.
struct H1Exchange {
  Request req;
  std::optional<H1RequestParser> parser;
  Header resp_header;
  Header resp_trailer;
  std::string out;    // body bytes written and not yet sent
  std::string head;   // the response head and chunk framing, sent with out in one write
  std::string sniff;  // first body bytes of a response whose body is not sent (HEAD)
  const ResponseWriter* writer = nullptr;  // the writer of the request being served
  // The last body reader, kept for the next request with a body while no one else holds it.
  std::shared_ptr<H1BodyReader> body;
};

// An exchange from this thread's pool (or a new one); its request is always fresh or reset.
std::unique_ptr<H1Exchange> AcquireH1Exchange();
void ReleaseH1Exchange(std::unique_ptr<H1Exchange> ex);

// Counts a connection as live for its lifetime (LiveConnections()).
class H1LiveGuard {
 public:
  H1LiveGuard();
  ~H1LiveGuard();
  H1LiveGuard(const H1LiveGuard&) = delete;
  H1LiveGuard& operator=(const H1LiveGuard&) = delete;
};

template <class S>
class H1Body;
template <class S>
class H1Writer;

// A response's pieces (head, body, framing) as they are sent: what the socket took so far is
// consumed from the front.
using H1Pieces = boost::beast::buffers_suffix<std::array<asio::const_buffer, 3>>;

// One connection over a stream of type S: H1Socket, H1PairSocket or net::TlsStream (the
// stream types it is instantiated for, in h1_connection.cpp).
template <class S>
class H1Connection final : private base::IoDeadline, private net::ParkedLink {
 public:
  static constexpr bool kTls = H1IsTls<S>::value;
  static constexpr ConnProtocol kProtocol = kTls ? ConnProtocol::kHttp1Tls : ConnProtocol::kHttp1;

  // A plain socket is held in the connection itself; a TLS stream, which cannot move, shared.
  using Held = std::conditional_t<kTls, std::shared_ptr<S>, S>;

  H1Connection(Held stream, std::shared_ptr<const ServerSetup> setup, std::string remote_addr);
  ~H1Connection();

  // Serves requests, preread (bytes already read from the stream) first, until the connection
  // ends (false: closed, or taken over after a 101) or falls idle with nothing pending (true;
  // see Serve).
  asio::awaitable<bool> Run(std::string preread = {});
  // Serves a connection made on any thread; spawn it on the stream's loop. Between requests
  // a connection waits without any coroutine (a TLS one when its transport has nothing at
  // hand): a plain one in its loop's idle set, where only the connection itself remains; a
  // TLS one with one readiness wait.
  static asio::awaitable<void> Serve(std::unique_ptr<H1Connection> self, std::string preread);

 private:
  friend class H1Body<S>;
  friend class H1Writer<S>;
  friend class net::IdleSet<H1Connection>;
  using Clock = base::Deadline::Clock;

  // A TLS send moved bytes (the transport's OnSent hook): a write waiting in the transport has
  // its no-progress bound start again, as the plain path does at each of its waits.
  static void tlsSent(void* self) { static_cast<H1Connection*>(self)->RestartOp(kWrite); }
  // Every bound that restarts with progress is the connection's I/O limit.
  Clock::duration ProgressBound(Op) const override { return options().io_timeout; }
  void OnTimedOut() override;
  // A connection waiting for its next request gets a short grace, then closes; one serving a
  // request finishes it and closes after its response (Connection: close). Heard through the
  // connection's deadline (base::Deadline::TellDrain), so that it takes no drain hook.
  void OnDrain() override;
  // How long to wait for the next request: the idle limit, or the grace once draining.
  std::chrono::milliseconds idleLimit() const {
    return Draining() ? std::min(options().idle_timeout, kDrainIdleGrace) : options().idle_timeout;
  }

  const ServerOptions& options() const { return setup_->options; }
  S& stream() {
    if constexpr (kTls) {
      return *stream_;
    } else {
      return stream_;
    }
  }
  auto& socket() { return stream().lowest_layer(); }
  struct IdleWake;
  // quiet: it has been waiting already (its hot wait ran out), so it parks at once; otherwise
  // a plain connection waits its first spell in the reactor (settling_), and parks after it.
  static void waitIdle(std::unique_ptr<H1Connection> self, bool quiet);
  // Waits parked, or in the reactor when it cannot.
  static void park(std::unique_ptr<H1Connection> self);
  // A plain connection waits in its loop's idle set (net::IdleSet): its socket leaves the
  // reactor until it is readable. False when it cannot (it then waits in the reactor).
  bool parkIn();
  // Its socket again from the parked descriptor, then as a readiness wait that ended with why.
  static void resume(H1Connection* c, int fd, boost::system::error_code why);
  static void Unparked(H1Connection* c, int fd) { resume(c, fd, {}); }
  static void Abandoned(H1Connection* c, int fd);
  // The idle set of the connection's loop.
  net::IdleSet<H1Connection>& idleSet() {
    return net::IdleSet<H1Connection>::Of(
        asio::query(socket().get_executor(), asio::execution::context));
  }
  // The protocol to make the socket again with (a TCP socket's family is asked once).
  auto parkedProtocol(boost::system::error_code& ec);
  static asio::awaitable<void> closeAfterIdle(std::unique_ptr<H1Connection> self);

  asio::awaitable<boost::system::result<size_t>> readSome(Clock::time_point deadline,
                                                          size_t max_size);
  // Reads the rest of the next request head (started: some of it came already); false when
  // the connection is to end (after a refusal has been answered, or when the client went away).
  asio::awaitable<bool> readHead(bool started);
  // What waiting for the next request came to: its first bytes are in the read buffer, the
  // connection waits on outside any coroutine (waitIdle), or it ends.
  enum class NextRequest : uint8_t { kArrived, kIdle, kEnd };
  // Whether the next request is waited for outside any coroutine at once: a TLS connection
  // whose transport has nothing at hand, a plain one not known to be busy.
  bool waitsOutside();
  // Waits for the next request's first bytes into first (in Run's frame, not the
  // connection's): a busy plain client a moment on the loop, a TLS one until its bytes at
  // hand make a read.
  asio::awaitable<NextRequest> awaitNext(std::span<char, 64> first);
  asio::awaitable<bool> serveOne();
  // Gives the exchange back to the thread's pool, its body reader detached first.
  void releaseExchange();
  // Tells the observer (when there is one) how the request ended.
  void observe(const Request& req, const H1Writer<S>& writer, Clock::time_point began) const;
  asio::awaitable<boost::system::result<size_t>> readBody(asio::mutable_buffer buf);
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> refuse(int status);
  asio::awaitable<void> closeGracefully();

  // Writes all of pieces (or buf), waiting while the peer makes progress.
  asio::awaitable<boost::system::error_code> writeAll(H1Pieces pieces);
  asio::awaitable<boost::system::error_code> writeAll(asio::const_buffer buf);
  // TLS only: head (a response's pending pieces), then count bytes of the file fd from offset,
  // encrypted as they are read; the same bound as writeAll.
  asio::awaitable<boost::system::error_code> writeFile(std::span<const asio::const_buffer> head,
                                                       int fd, uint64_t offset, uint64_t count);
  // Writes what the socket takes without waiting (nothing under TLS); rest keeps the others.
  // more: bytes of this response follow at once (a file by sendfile), so the kernel holds
  // these back to go out in the same packet as the first of those.
  boost::system::error_code writeNow(H1Pieces& rest, bool more = false);

  // The members are in an order that packs the small ones into the padding at the end of the
  // parked link and of the read buffer (an idle connection is all the memory it holds).
  [[no_unique_address]] H1LiveGuard live_;
  base::ReadAhead read_ahead_;
  Held stream_;
  std::shared_ptr<const ServerSetup> setup_;
  std::string remote_addr_;
  [[no_unique_address]] H1ReadBuffer buf_;
  // One bit each.
  bool read_failed_ : 1 = false;  // the connection cannot be read on: never serve another one
  bool continue_sent_ : 1 = false;
  bool hijacked_ : 1 = false;
  // Waiting for a next request of which no byte came yet (a drain cuts that wait short).
  bool awaiting_next_ : 1 = false;
  bool more_ : 1 = true;    // the last read filled its buffer: more bytes may be waiting
  bool woken_ : 1 = false;  // an idle wait saw the socket readable: read before waiting again
  bool family_known_ : 1 = false;  // v6_ holds the socket's family (asked at the first park)
  bool v6_ : 1 = false;
  uint8_t served_ : 2 = 0;  // requests served, counted up to 2: a connection in steady use
  // Idle in the reactor through its first quiet spell (the read bound is the spell's end).
  bool settling_ : 1 = false;
  std::unique_ptr<H1Exchange> ex_;
};

extern template class H1Connection<H1Socket>;
extern template class H1Connection<H1PairSocket>;
extern template class H1Connection<net::TlsStream>;

}  // namespace tarvex::platform::http
