// The connection multiplexer: the accept loops (one per event loop), the per-connection offering to
// the matchers with replay of the bytes they read, and the sub-listeners' queues.
#include "platform/net/conn_mux.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/exact_allocator.h"
#include "platform/net/accept.h"

namespace tarvex::platform::net {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
using HandOver = asio::experimental::concurrent_channel<void(error_code, std::unique_ptr<Conn>)>;

std::atomic<int64_t> silent_connections{0};

// Counts a connection as silent while the first read of its read-ahead waits.
struct SilentWait {
  const bool first;
  explicit SilentWait(bool first_read) : first(first_read) {
    if (first) silent_connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~SilentWait() {
    if (first) silent_connections.fetch_sub(1, std::memory_order_relaxed);
  }
};

class SubListener final : public Listener {
 public:
  SubListener(const asio::any_io_executor& ex, size_t capacity) : queue_(ex, capacity) {}

  asio::awaitable<boost::system::result<Conn>> Accept() override {
    auto [ec, conn] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !conn) co_return reason();
    co_return std::move(*conn);
  }

  // From now on a matched connection is started right where it was matched, on its own loop;
  // those already queued are started here.
  asio::awaitable<error_code> ServeEach(StartFn start) override {
    {
      std::lock_guard lock(mu_);
      if (closed_.load()) co_return why_ ? why_ : error_code(asio::error::operation_aborted);
      start_ = std::make_shared<const StartFn>(start);
    }
    // Until the close, the queue still takes a connection whose hand-over began before start_
    // was set.
    for (;;) {
      auto [ec, conn] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || !conn) co_return reason();
      start(std::move(*conn));
    }
  }

  void Close() override { CloseWith(asio::error::operation_aborted); }

  void CloseWith(error_code why) {
    {
      std::lock_guard lock(mu_);
      if (!why_) why_ = why;
      closed_.store(true);
      start_.reset();
    }
    discard();
  }

  // Starts conn at once when a server serves this sub-listener by ServeEach; else queues it,
  // waiting while the queue is full. False when the sub-listener is closed (conn is then
  // dropped).
  asio::awaitable<bool> HandOverConn(std::unique_ptr<Conn> conn) {
    std::shared_ptr<const StartFn> start;
    {
      std::lock_guard lock(mu_);
      if (closed_.load()) co_return false;
      start = start_;
    }
    if (start) {
      (*start)(std::move(*conn));
      co_return true;
    }
    auto [ec] = co_await queue_.async_send(error_code{}, std::move(conn),
                                           asio::as_tuple(asio::use_awaitable));
    if (closed_.load()) {
      // Closed while this one went in: it (and any other late one) must not stay queued.
      discard();
      co_return false;
    }
    co_return !ec;
  }

 private:
  error_code reason() {
    std::lock_guard lock(mu_);
    return why_ ? why_ : error_code(asio::error::operation_aborted);
  }

  // A closed channel keeps what it buffered and its waiting senders: reset() completes every
  // waiting operation and destroys the queued connections (closing them), close() then
  // refuses what comes later.
  void discard() {
    queue_.reset();
    queue_.close();
  }

  HandOver queue_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards why_ and start_, and orders them with closed_
  error_code why_;
  std::shared_ptr<const StartFn> start_;
};

struct Entry {
  Matcher matcher;
  std::shared_ptr<SubListener> sub;
};
using Entries = std::vector<Entry>;

// Replays what earlier matchers read, then reads on from the socket, keeping every byte.
class RecordingReader final : public PeekReader {
 public:
  RecordingReader(LoopSocket& socket, std::chrono::milliseconds timeout)
      : socket_(socket), timeout_(timeout) {}

  void Rewind() { pos_ = 0; }
  // The connection failed (or its read-ahead time ran out) while a matcher read it.
  bool Failed() const { return static_cast<bool>(failed_); }
  std::string TakeRecorded() { return std::move(recorded_); }

  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    if (buf.size() == 0) co_return size_t{0};
    if (pos_ < recorded_.size()) {
      size_t n = asio::buffer_copy(buf, asio::buffer(recorded_) + pos_);
      pos_ += n;
      co_return n;
    }
    // The end of the stream or a failure is seen again by every later matcher.
    if (eof_) co_return size_t{0};
    if (failed_) co_return failed_;
    auto [ec, n] = co_await readSome(buf);
    if (ec == asio::error::eof) {
      eof_ = true;
      co_return size_t{0};
    }
    if (ec) {
      failed_ = ec;
      co_return ec;
    }
    recorded_.append(static_cast<const char*>(buf.data()), n);
    pos_ += n;
    co_return n;
  }

 private:
  asio::awaitable<std::tuple<error_code, size_t>> readSome(asio::mutable_buffer buf) {
    SilentWait silent(recorded_.empty() && !eof_);
    if (timeout_.count() == 0) {
      co_return co_await socket_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    }
    // One deadline for the whole read-ahead, from the first read on, not one per read: a
    // client sending a byte at a time must not stretch it.
    if (!deadline_) deadline_ = std::chrono::steady_clock::now() + timeout_;
    asio::steady_timer timer(socket_.get_executor(), *deadline_);
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (socket_.async_read_some(buf, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 0) co_return std::get<0>(result);
    co_return std::tuple<error_code, size_t>{asio::error::timed_out, 0};
  }

  LoopSocket& socket_;
  std::chrono::milliseconds timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string recorded_;
  size_t pos_ = 0;
  bool eof_ = false;
  error_code failed_;
};

// A descriptor on its way to another loop: closed unless taken (a loop that stops first drops
// it with the handler that carries it).
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  void Release() { fd_ = -1; }

 private:
  int fd_;
};

// An acceptor on a descriptor that another one owns: it never closes it.
struct LoopAcceptor {
  explicit LoopAcceptor(asio::io_context& loop) : socket(loop) {}
  ~LoopAcceptor() { Release(); }
  LoopAcceptor(const LoopAcceptor&) = delete;
  LoopAcceptor& operator=(const LoopAcceptor&) = delete;
  // Cancels the pending accept and leaves the loop's reactor; idempotent.
  void Release() {
    error_code ignored;
    if (socket.is_open()) socket.release(ignored);
  }
  tcp::acceptor socket;
};

}  // namespace

struct ConnMux::Impl {
  Impl(tcp::acceptor a, EventLoops& l, ConnMuxOptions o)
      : acceptor(std::move(a)), loops(l), options(o) {}

  tcp::acceptor acceptor;
  EventLoops& loops;
  ConnMuxOptions options;
  std::atomic<bool> closed{false};
  std::atomic<bool> accepting_stopped{false};  // closed by StopAccepting: sub-listeners stay

  std::mutex mu;  // guards entries, closed_with and loop_acceptors
  std::shared_ptr<const Entries> entries = std::make_shared<Entries>();
  error_code closed_with;
  // The listening socket again, on every other loop, so that each loop's reactor watches it and
  // a loop that accepts a connection also matches and serves it. They share acceptor's
  // descriptor, which acceptor alone closes (after every one of these has let it go).
  std::vector<std::shared_ptr<LoopAcceptor>> loop_acceptors;

  // The loop of a's executor, when it is one of loops.
  asio::io_context* loopOf(tcp::acceptor& a) {
    auto& ctx = asio::query(a.get_executor(), asio::execution::context);
    for (size_t i = 0; i < loops.Size(); ++i) {
      if (&loops.At(i) == &ctx) return &loops.At(i);
    }
    return nullptr;
  }

  // Stops every acceptor, each on its own loop, which cancels its pending accept. The
  // descriptor is closed once no other loop's reactor watches it any more: closed earlier, it
  // could be reused while still registered there.
  static void closeAcceptors(const std::shared_ptr<Impl>& impl) {
    std::vector<std::shared_ptr<LoopAcceptor>> others;
    {
      std::lock_guard lock(impl->mu);
      others = impl->loop_acceptors;
    }
    auto left = std::make_shared<std::atomic<size_t>>(others.size() + 1);
    auto let_go = [impl, left] {
      if (left->fetch_sub(1) != 1) return;
      asio::post(impl->acceptor.get_executor(), [impl] {
        error_code ignored;
        impl->acceptor.close(ignored);
      });
    };
    for (auto& a : others) {
      asio::post(a->socket.get_executor(), [a, let_go] {
        a->Release();
        let_go();
      });
    }
    asio::post(impl->acceptor.get_executor(), [impl, let_go] {
      error_code ignored;
      impl->acceptor.cancel(ignored);
      let_go();
    });
  }

  // Accepts on a until it fails or closes. Each connection is offered on the loop it was
  // accepted into (into, or with none given the next of loops), or on the loop Balance gives
  // it instead (handOver).
  static asio::awaitable<error_code> acceptLoop(std::shared_ptr<Impl> impl, tcp::acceptor& a,
                                                asio::io_context* into);
  // Moves an accepted connection to loop as its bare descriptor: the loop that serves it makes
  // its socket and everything else it holds, so that all of a connection's memory comes from
  // (and goes back to) the thread that serves it, not from the one that happened to accept it.
  static void handOver(const std::shared_ptr<Impl>& impl, asio::io_context& loop, LoopSocket sock,
                       const tcp::endpoint& peer, AcceptedToken accepted);

  // Registers the listening socket with every loop but its own.
  void openLoopAcceptors(const asio::io_context* own) {
    std::lock_guard lock(mu);
    if (closed.load()) return;
    error_code ec;
    auto protocol = acceptor.local_endpoint(ec).protocol();
    if (ec) return;
    for (size_t i = 0; i < loops.Size(); ++i) {
      if (&loops.At(i) == own) continue;
      auto a = std::make_shared<LoopAcceptor>(loops.At(i));
      if (a->socket.assign(protocol, acceptor.native_handle(), ec); ec) continue;
      loop_acceptors.push_back(std::move(a));
    }
  }

  std::shared_ptr<const Entries> snapshot() {
    std::lock_guard lock(mu);
    return entries;
  }

  // Every sub-listener, present and future, then reports why.
  void closeAll(error_code why) {
    std::shared_ptr<const Entries> all;
    {
      std::lock_guard lock(mu);
      if (!closed_with) closed_with = why;
      all = entries;
    }
    for (const auto& e : *all) e.sub->CloseWith(why);
  }
};

namespace {

asio::awaitable<void> offer(LoopSocket socket, tcp::endpoint peer, AcceptedToken accepted,
                            std::shared_ptr<const Entries> entries,
                            std::chrono::milliseconds read_timeout) {
  // Reads only when a matcher asks: a matcher that decides without bytes costs no read.
  RecordingReader reader(socket, read_timeout);
  for (const auto& e : *entries) {
    reader.Rewind();
    bool won = co_await e.matcher(reader);
    if (reader.Failed()) break;
    if (!won) continue;
    auto conn = std::make_unique<Conn>(
        Conn{std::move(socket), reader.TakeRecorded(), std::move(accepted), peer});
    co_await e.sub->HandOverConn(std::move(conn));  // dropped, so closed, if the sub is closed
    co_return;
  }
  error_code ignored;
  socket.shutdown(LoopSocket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

int64_t SilentConnections() { return silent_connections.load(std::memory_order_relaxed); }

ConnMux::ConnMux(tcp::acceptor acceptor, EventLoops& loops, ConnMuxOptions options)
    : impl_(std::make_shared<Impl>(std::move(acceptor), loops, options)) {}

ConnMux::~ConnMux() { Close(); }

asio::any_io_executor ConnMux::Executor() const { return impl_->acceptor.get_executor(); }

std::shared_ptr<Listener> ConnMux::Match(Matcher matcher) {
  auto sub = std::make_shared<SubListener>(impl_->acceptor.get_executor(),
                                           impl_->options.queue_per_listener);
  std::lock_guard lock(impl_->mu);
  if (impl_->closed_with) {
    sub->CloseWith(impl_->closed_with);
    return sub;
  }
  // Copy on write: connections being offered keep the list they started with.
  auto next = std::make_shared<Entries>(*impl_->entries);
  next->push_back(Entry{std::move(matcher), sub});
  impl_->entries = std::move(next);
  return sub;
}

asio::awaitable<error_code> ConnMux::Impl::acceptLoop(std::shared_ptr<Impl> impl, tcp::acceptor& a,
                                                      asio::io_context* into) {
  std::function<asio::io_context&()> choose = [&]() -> asio::io_context& {
    return into ? *into : impl->loops.Next();
  };
  for (;;) {
    tcp::endpoint peer;
    auto sock = co_await AcceptOne(a, choose, impl->closed, &peer);
    if (!sock) co_return sock.error();
    AcceptedToken accepted;
    asio::io_context* serve = into ? &impl->loops.Balance(*into) : nullptr;
    if (serve && serve != into) {
      handOver(impl, *serve, std::move(*sock), peer, std::move(accepted));
      continue;
    }
    // Each connection is offered on its own loop, so a slow client delays only itself.
    asio::co_spawn(sock->get_executor(),
                   offer(std::move(*sock), peer, std::move(accepted), impl->snapshot(),
                         impl->options.read_timeout),
                   asio::detached);
  }
}

void ConnMux::Impl::handOver(const std::shared_ptr<Impl>& impl, asio::io_context& loop,
                             LoopSocket sock, const tcp::endpoint& peer, AcceptedToken accepted) {
  error_code ec;
  OwnedFd fd(sock.release(ec));
  if (ec) return;
  // The operation that carries it is made here and freed there: at its exact size, not a
  // block of this thread's recycling cache (see base::ExactAllocator).
  auto arrive = [impl, &loop, peer, fd = std::move(fd), accepted = std::move(accepted)]() mutable {
    LoopSocket sock(loop);
    error_code ec;
    if (sock.assign(peer.protocol(), fd.Get(), ec); ec) return;
    fd.Release();
    asio::co_spawn(loop,
                   offer(std::move(sock), peer, std::move(accepted), impl->snapshot(),
                         impl->options.read_timeout),
                   asio::detached);
  };
  asio::post(loop, asio::bind_allocator(base::ExactAllocator<void>(), std::move(arrive)));
}

asio::awaitable<error_code> ConnMux::Serve() {
  auto impl = impl_;
  if (!impl->acceptor.is_open()) {
    impl->closeAll(asio::error::bad_descriptor);
    co_return error_code(asio::error::bad_descriptor);
  }
  // Every loop accepts for itself when this one is among them: a connection is then matched
  // and served on the loop that accepted it, and no other thread wakes for it, unless that
  // loop has taken more than its share (EventLoops::Balance).
  asio::io_context* own = impl->loopOf(impl->acceptor);
  if (own) impl->openLoopAcceptors(own);
  std::vector<std::shared_ptr<LoopAcceptor>> others;
  {
    std::lock_guard lock(impl->mu);
    others = impl->loop_acceptors;
  }
  using Done = asio::experimental::concurrent_channel<void(error_code)>;
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, others.size() + 1);
  for (auto& a : others) {
    asio::co_spawn(a->socket.get_executor(),
                   Impl::acceptLoop(impl, a->socket, impl->loopOf(a->socket)),
                   [a, done](std::exception_ptr, error_code) { done->try_send(error_code{}); });
  }
  error_code ec = co_await Impl::acceptLoop(impl, impl->acceptor, own);
  // One loop's failure ends accepting on all; those still accepting finish first.
  Impl::closeAcceptors(impl);
  for (size_t i = 0; i < others.size(); ++i) {
    co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  // Only accepting stopped: the connections taken so far are still offered and served.
  if (!impl->accepting_stopped.load()) impl->closeAll(ec);
  co_return ec;
}

void ConnMux::StopAccepting() {
  impl_->accepting_stopped.store(true);
  if (impl_->closed.exchange(true)) return;
  Impl::closeAcceptors(impl_);
}

void ConnMux::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->closeAll(asio::error::operation_aborted);
  Impl::closeAcceptors(impl_);
}

}  // namespace tarvex::platform::net
