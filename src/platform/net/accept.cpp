// Accepting connections: error classification, backoff and the plain TCP listener.
#include "platform/net/accept.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <cctype>
#include <cerrno>
#include <memory>

#include "platform/net/conn_mux.h"

namespace tarvex::platform::net {

namespace {

// Process-wide count behind AcceptedConnections: constructing a token adds one, and destroying or
// overwriting an active token takes one away. It is atomic, so tokens may come and go on different
// threads.
std::atomic<int64_t> accepted_connections{0};

using asio::ip::tcp;
using boost::system::error_code;

// Must be owned by a shared_ptr, as NewTcpListener arranges: Accept and Close both call
// shared_from_this, which throws on an object without one.
class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(tcp::acceptor acceptor, EventLoops& loops)
      : acceptor_(std::move(acceptor)), loops_(loops) {}

  asio::awaitable<boost::system::result<Conn>> Accept() override {
    // Keeps the listener alive while this coroutine is suspended, since AcceptOne holds references
    // to its acceptor, loops and closed flag.
    auto self = shared_from_this();
    tcp::endpoint peer;
    auto sock = co_await AcceptOne(acceptor_, loops_, closed_, &peer);
    if (!sock) co_return sock.error();
    co_return Conn{std::move(*sock), {}, {}, peer};
  }

  void Close() override {
    // Only the first call posts the close. The flag is set before that, so an accept loop that is
    // pausing or between attempts also learns of it.
    if (closed_.exchange(true)) return;
    // The acceptor belongs to its executor; closing it there cancels a pending accept.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  tcp::acceptor acceptor_;
  EventLoops& loops_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Runs until Accept fails and returns that error. start is called inline, so the next accept waits
// until it returns.
asio::awaitable<error_code> Listener::ServeEach(StartFn start) {
  for (;;) {
    auto conn = co_await Accept();
    if (!conn) co_return conn.error();
    start(std::move(*conn));
  }
}

AcceptedToken::AcceptedToken() { accepted_connections.fetch_add(1); }

AcceptedToken::~AcceptedToken() {
  if (active_) accepted_connections.fetch_sub(1);
}

AcceptedToken& AcceptedToken::operator=(AcceptedToken&& other) noexcept {
  if (this != &other) {
    // The overwritten token gives up its own count before taking over the other's. With two active
    // tokens the count goes from 2 to 1, and the emptied one later subtracts nothing.
    if (active_) accepted_connections.fetch_sub(1);
    active_ = other.active_;
    other.active_ = false;
  }
  return *this;
}

int64_t AcceptedConnections() { return accepted_connections.load(); }

AcceptErrorKind ClassifyAcceptError(const error_code& ec) {
  // Error numbers mean something only within their category; a value from another one could equal
  // an errno by chance.
  if (ec.category() != boost::system::system_category()) return AcceptErrorKind::kFatal;
  switch (ec.value()) {
    // Out of descriptors or memory: the connection stays queued, so an immediate retry would fail
    // again and spin.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptErrorKind::kPauseThenRetry;
    // These concern a single connection or a passing condition. Linux accept also reports network
    // errors already pending on the new socket, so the listener itself is still usable.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return AcceptErrorKind::kRetryNow;
    default:
      return AcceptErrorKind::kFatal;
  }
}

asio::awaitable<boost::system::result<LoopSocket>> AcceptOne(tcp::acceptor& acceptor,
                                                             EventLoops& loops,
                                                             const std::atomic<bool>& closed,
                                                             tcp::endpoint* peer) {
  // Named, not a temporary of the co_await: GCC 12 mishandles such temporaries in coroutines.
  std::function<asio::io_context&()> next = [&loops]() -> asio::io_context& {
    // Asked again for each attempt, failed ones included, so the socket belongs to the chosen loop
    // rather than to the acceptor's.
    return loops.Next();
  };
  co_return co_await AcceptOne(acceptor, next, closed, peer);
}

asio::awaitable<boost::system::result<LoopSocket>> AcceptOne(
    tcp::acceptor& acceptor, const std::function<asio::io_context&()>& into,
    const std::atomic<bool>& closed, tcp::endpoint* peer) {
  tcp::endpoint from;
  for (;;) {
    // Checked on every turn, because a close during the backoff pause leaves no pending accept to
    // cancel.
    if (closed.load()) co_return error_code(asio::error::operation_aborted);
    auto [ec, sock] =
        co_await acceptor.async_accept(into(), from, asio::as_tuple(asio::use_awaitable));
    // A connection the kernel handed over is served even when the close came meanwhile: its
    // client was accepted and must not be reset.
    if (ec && closed.load()) co_return error_code(asio::error::operation_aborted);
    if (!ec) {
      error_code ignored;
      // A failure here is ignored: the connection works without the option.
      sock.set_option(tcp::no_delay(true), ignored);
      if (peer) *peer = from;
      co_return std::move(sock);
    }
    switch (ClassifyAcceptError(ec)) {
      case AcceptErrorKind::kRetryNow:
        continue;
      case AcceptErrorKind::kPauseThenRetry: {
        // Waits without blocking the thread. Close does not cancel this timer, so it may go
        // unnoticed until the pause ends.
        asio::steady_timer timer(acceptor.get_executor(), kAcceptBackoff);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      case AcceptErrorKind::kFatal:
        co_return ec;
    }
  }
}

std::shared_ptr<Listener> NewTcpListener(tcp::acceptor acceptor, EventLoops& loops) {
  return std::make_shared<TcpListener>(std::move(acceptor), loops);
}

std::string ListenError::message() const {
  // For port 8080 in use the result reads "listen tcp :8080: bind: address already in use".
  std::string cause = ec.message();
  // strerror's capital ("Address already in use") reads wrongly after "bind: "; a word that is
  // capital throughout ("IPv6") keeps its case.
  if (cause.size() > 1 && std::isupper(static_cast<unsigned char>(cause[0])) &&
      std::islower(static_cast<unsigned char>(cause[1])))
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  std::string text = "listen tcp " + address + ": ";
  if (!step.empty()) text += step + ": ";
  return text + cause;
}

// boost::system::result calls this, found by argument-dependent lookup, when value() is used on a
// failed Listen.
void throw_exception_from_error(const ListenError& e, const boost::source_location& loc) {
  boost::throw_exception(boost::system::system_error(e.ec, e.message()), loc);
}

boost::system::result<tcp::acceptor, ListenError> Listen(asio::io_context& ctx, uint16_t port) {
  const std::string address = ":" + std::to_string(port);
  using Opened = boost::system::result<tcp::acceptor, ListenError>;
  auto open = [&](const tcp::endpoint& ep, bool v6) -> Opened {
    tcp::acceptor a(ctx);
    error_code ec;
    // Captures ec by reference, so it reports the error of the step that just failed. The local
    // acceptor closes its socket on return.
    auto failed = [&](const char* step) -> Opened { return ListenError{address, step, ec}; };
    if (a.open(ep.protocol(), ec); ec) return failed("socket");
    // RFC 3493 5.3: with IPV6_V6ONLY off, one socket takes IPv4 connections as mapped addresses.
    if (v6) a.set_option(asio::ip::v6_only(false), ec);
    // For IPv4 no option has been set yet, and ec is still clear from the open.
    if (ec) return failed("setsockopt");
    if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) return failed("setsockopt");
    if (a.bind(ep, ec); ec) return failed("bind");
    if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return failed("listen");
    return a;
  };
  auto v6 = open(tcp::endpoint(asio::ip::address_v6::any(), port), true);
  if (v6) return v6;
  // A host without IPv6 cannot open or bind the v6 socket; a port in use stays in use for v4.
  if (v6.error().ec == asio::error::address_in_use || v6.error().ec == asio::error::access_denied)
    return v6.error();
  // From here the IPv6 error is dropped; if IPv4 fails too, the caller sees only the IPv4 error.
  return open(tcp::endpoint(asio::ip::address_v4::any(), port), false);
}

}  // namespace tarvex::platform::net
