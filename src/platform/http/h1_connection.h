// One HTTP/1.x connection (RFC 9112): reads requests in order, runs the handler for each and
// writes its response, over a plain socket or a TLS stream. Runs on the stream's own loop.
#pragma once

#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/read_ahead.h"
#include "platform/http/drain.h"
#include "platform/http/h1_buffer.h"
#include "platform/http/h1_parser.h"
#include "platform/http/h1_response.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/net/tls_stream.h"

namespace tarvex::platform::http {

// Allocates at the exact size asked. Asio's default hands a handler a block recycled from an
// earlier, often larger operation: a read that waits as long as its connection is idle uses
// this one instead, so that it does not keep such a block.
template <class T>
struct H1ExactAllocator {
  using value_type = T;
  H1ExactAllocator() = default;
  template <class U>
  H1ExactAllocator(const H1ExactAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const H1ExactAllocator<U>&) const {
    return true;
  }
};

// A plain connection's socket, typed with its event loop's own executor.
using H1Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

template <class S>
struct H1IsTls : std::false_type {};
template <>
struct H1IsTls<net::TlsStream> : std::true_type {};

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
class H1Connection;

template <class S>
class H1Body final : public Body {
 public:
  explicit H1Body(H1Connection<S>* conn) : conn_(conn) {}
  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    if (!conn_) co_return make_error_code(asio::error::not_connected);
    co_return co_await conn_->readBody(buf);
  }
  void Detach() { conn_ = nullptr; }

 private:
  H1Connection<S>* conn_;
};

// The raw byte stream of a connection taken over after a 101 response.
template <class S>
class H1Hijacked final : public Stream {
 public:
  H1Hijacked(std::shared_ptr<S> stream, std::string pending)
      : stream_(std::move(stream)), pending_(std::move(pending)) {}
  asio::awaitable<boost::system::result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    if (!pending_.empty()) {  // bytes the client sent right after its request head
      size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pending_.erase(0, n);
      co_return n;
    }
    auto [ec, n] = co_await stream_->async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    co_return n;
  }
  asio::awaitable<boost::system::error_code> Write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(*stream_, buf, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void Close() override {
    boost::system::error_code ec;
    stream_->lowest_layer().close(ec);
  }

 private:
  std::shared_ptr<S> stream_;
  std::string pending_;
};

template <class S>
class H1Writer;

template <class S>
class H1Connection final : private base::Deadline, private DrainHook {
 public:
  static constexpr bool kTls = H1IsTls<S>::value;
  static constexpr ConnProtocol kProtocol = kTls ? ConnProtocol::kHttp1Tls : ConnProtocol::kHttp1;

  H1Connection(std::shared_ptr<S> stream, HandlerPtr handler, const ServerOptions& options,
               std::string remote_addr, std::string preread)
      : base::Deadline(stream->get_executor()),
        stream_(std::move(stream)),
        handler_(std::move(handler)),
        options_(options),
        remote_addr_(std::move(remote_addr)),
        preread_(std::move(preread)) {
    boost::system::error_code ec;
    if constexpr (!kTls) socket().non_blocking(true, ec);
    if (options_.observer) options_.observer->OnConnection(kProtocol, 1);
  }

  ~H1Connection() {
    if (options_.observer) options_.observer->OnConnection(kProtocol, -1);
    if (body_) body_->Detach();
    if (ex_) ReleaseH1Exchange(std::move(ex_));
  }

  // Serves requests until the connection ends (false: closed, or taken over after a 101) or,
  // on a plain socket, falls idle with nothing pending (true; see Serve).
  asio::awaitable<bool> Run();
  // Serves a connection made on any thread; spawn it on the stream's loop. Between requests
  // a plain connection waits without any coroutine: only the connection and one read remain.
  static asio::awaitable<void> Serve(std::unique_ptr<H1Connection> self);

 private:
  friend class H1Body<S>;
  friend class H1Writer<S>;
  using Clock = base::Deadline::Clock;

  void OnExpired() override {
    expired_ = true;
    boost::system::error_code ec;
    stream_->lowest_layer().cancel(ec);
  }
  // A connection waiting for its next request gets a short grace, then closes; one serving a
  // request finishes it and closes after its response (Connection: close).
  void OnDrain() override {
    if (!awaiting_next_) return;
    auto grace = Clock::now() + kDrainIdleGrace;
    if (At() > grace) Arm(grace);
  }
  // How long to wait for the next request: the idle limit, or the grace once draining.
  std::chrono::milliseconds idleLimit() const {
    return Draining() ? std::min(options_.idle_timeout, kDrainIdleGrace) : options_.idle_timeout;
  }

  auto& socket() { return stream_->lowest_layer(); }
  static void waitIdle(std::unique_ptr<H1Connection> self);

  asio::awaitable<boost::system::result<size_t>> readSome(Clock::time_point deadline,
                                                          size_t max_size);
  // Reads the rest of the next request head (started: some of it came already); false when
  // the connection is to end (after a refusal has been answered, or when the client went away).
  asio::awaitable<bool> readHead(bool started);
  asio::awaitable<bool> serveOne();
  // Tells the observer (when there is one) how the request ended.
  void observe(const Request& req, const H1Writer<S>& writer, Clock::time_point began) const;
  asio::awaitable<boost::system::result<size_t>> readBody(asio::mutable_buffer buf);
  asio::awaitable<bool> drainBody();
  asio::awaitable<void> refuse(int status);
  asio::awaitable<void> closeGracefully();

  template <class Buffers>
  asio::awaitable<boost::system::error_code> writeAll(const Buffers& buffers);
  // Writes what the socket takes without waiting (nothing under TLS); rest keeps the others.
  template <class Buffers>
  boost::system::error_code writeNow(boost::beast::buffers_suffix<Buffers>& rest);

  H1LiveGuard live_;
  std::shared_ptr<S> stream_;
  HandlerPtr handler_;
  ServerOptions options_;
  std::string remote_addr_;
  std::string preread_;
  H1ReadBuffer buf_;
  std::unique_ptr<H1Exchange> ex_;
  std::shared_ptr<H1Body<S>> body_;
  H1Writer<S>* writer_ = nullptr;  // the writer of the request being served
  bool expired_ = false;
  bool read_failed_ = false;  // the connection cannot be read on: never serve another request
  bool continue_sent_ = false;
  bool hijacked_ = false;
  // Waiting for a next request of which no byte came yet (a drain cuts that wait short).
  bool awaiting_next_ = false;
  uint8_t served_ = 0;  // requests served, counted up to 2: a connection in steady use
  bool more_ = true;    // the last read filled its buffer: more bytes may be waiting
  base::ReadAhead read_ahead_;
  char first_bytes_[64];  // where an idle connection's next request starts arriving
};

}  // namespace tarvex::platform::http

// The writer first: the member templates use it.
#include "platform/http/h1_writer.h"
// (kept apart, so include sorting keeps this order)
#include "platform/http/h1_connection_impl.h"
