// The connection multiplexer: the accept loop, the per-connection offering to the matchers with
// replay of the bytes they read, and the sub-listeners' queues.
#include "platform/net/conn_mux.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "platform/net/accept.h"

namespace tarvex::platform::net {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
using HandOver = asio::experimental::concurrent_channel<void(error_code, std::unique_ptr<Conn>)>;

class SubListener final : public Listener {
 public:
  SubListener(const asio::any_io_executor& ex, size_t capacity) : queue_(ex, capacity) {}

  asio::awaitable<boost::system::result<Conn>> Accept() override {
    auto [ec, conn] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !conn) co_return reason();
    co_return std::move(*conn);
  }

  void Close() override { CloseWith(asio::error::operation_aborted); }

  void CloseWith(error_code why) {
    {
      std::lock_guard lock(mu_);
      if (!why_) why_ = why;
    }
    closed_.store(true);
    discard();
  }

  // Waits while the queue is full; false when the sub-listener is closed (conn is then dropped).
  asio::awaitable<bool> HandOverConn(std::unique_ptr<Conn> conn) {
    if (closed_.load()) co_return false;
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
  std::mutex mu_;
  error_code why_;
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

}  // namespace

struct ConnMux::Impl {
  Impl(tcp::acceptor a, EventLoops& l, ConnMuxOptions o)
      : acceptor(std::move(a)), loops(l), options(o) {}

  tcp::acceptor acceptor;
  EventLoops& loops;
  ConnMuxOptions options;
  std::atomic<bool> closed{false};
  std::atomic<bool> accepting_stopped{false};  // closed by StopAccepting: sub-listeners stay

  std::mutex mu;  // guards entries and closed_with
  std::shared_ptr<const Entries> entries = std::make_shared<Entries>();
  error_code closed_with;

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

asio::awaitable<void> offer(LoopSocket socket, AcceptedToken accepted,
                            std::shared_ptr<const Entries> entries,
                            std::chrono::milliseconds read_timeout) {
  // Reads only when a matcher asks: a matcher that decides without bytes costs no read.
  RecordingReader reader(socket, read_timeout);
  for (const auto& e : *entries) {
    reader.Rewind();
    bool won = co_await e.matcher(reader);
    if (reader.Failed()) break;
    if (!won) continue;
    auto conn =
        std::make_unique<Conn>(Conn{std::move(socket), reader.TakeRecorded(), std::move(accepted)});
    co_await e.sub->HandOverConn(std::move(conn));  // dropped, so closed, if the sub is closed
    co_return;
  }
  error_code ignored;
  socket.shutdown(LoopSocket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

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

asio::awaitable<error_code> ConnMux::Serve() {
  auto impl = impl_;
  if (!impl->acceptor.is_open()) {
    impl->closeAll(asio::error::bad_descriptor);
    co_return error_code(asio::error::bad_descriptor);
  }
  for (;;) {
    auto sock = co_await AcceptOne(impl->acceptor, impl->loops, impl->closed);
    if (!sock) {
      // Only accepting stopped: the connections taken so far are still offered and served.
      if (impl->accepting_stopped.load()) co_return sock.error();
      impl->closeAll(sock.error());
      co_return sock.error();
    }
    AcceptedToken accepted;
    auto ex = sock->get_executor();
    // Each connection is offered on its own loop, so a slow client delays only itself.
    asio::co_spawn(
        ex,
        offer(std::move(*sock), std::move(accepted), impl->snapshot(), impl->options.read_timeout),
        asio::detached);
  }
}

void ConnMux::StopAccepting() {
  impl_->accepting_stopped.store(true);
  if (impl_->closed.exchange(true)) return;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
}

void ConnMux::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->closeAll(asio::error::operation_aborted);
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace tarvex::platform::net
