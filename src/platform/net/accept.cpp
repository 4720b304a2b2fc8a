// Accepting connections: error classification, backoff and the plain TCP listener.
#include "platform/net/accept.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>

#include "platform/net/conn_mux.h"

namespace tarvex::platform::net {

namespace {

using asio::ip::tcp;
using boost::system::error_code;

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(tcp::acceptor acceptor, EventLoops& loops)
      : acceptor_(std::move(acceptor)), loops_(loops) {}

  asio::awaitable<boost::system::result<Conn>> Accept() override {
    auto self = shared_from_this();
    auto sock = co_await AcceptOne(acceptor_, loops_, closed_);
    if (!sock) co_return sock.error();
    co_return Conn{std::move(*sock), {}};
  }

  void Close() override {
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

AcceptErrorKind ClassifyAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptErrorKind::kFatal;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptErrorKind::kPauseThenRetry;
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

asio::awaitable<boost::system::result<tcp::socket>> AcceptOne(tcp::acceptor& acceptor,
                                                              EventLoops& loops,
                                                              const std::atomic<bool>& closed) {
  for (;;) {
    if (closed.load()) co_return error_code(asio::error::operation_aborted);
    auto [ec, sock] =
        co_await acceptor.async_accept(loops.Next(), asio::as_tuple(asio::use_awaitable));
    if (closed.load()) co_return error_code(asio::error::operation_aborted);
    if (!ec) {
      error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      co_return std::move(sock);
    }
    switch (ClassifyAcceptError(ec)) {
      case AcceptErrorKind::kRetryNow:
        continue;
      case AcceptErrorKind::kPauseThenRetry: {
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

boost::system::result<tcp::acceptor> Listen(asio::io_context& ctx, uint16_t port) {
  auto open = [&](const tcp::endpoint& ep, bool v6) -> boost::system::result<tcp::acceptor> {
    tcp::acceptor a(ctx);
    error_code ec;
    a.open(ep.protocol(), ec);
    // RFC 3493 5.3: with IPV6_V6ONLY off, one socket takes IPv4 connections as mapped addresses.
    if (!ec && v6) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    return a;
  };
  auto v6 = open(tcp::endpoint(asio::ip::address_v6::any(), port), true);
  if (v6) return v6;
  // A host without IPv6 cannot open or bind the v6 socket; a port in use stays in use for v4.
  if (v6.error() == asio::error::address_in_use || v6.error() == asio::error::access_denied)
    return v6.error();
  return open(tcp::endpoint(asio::ip::address_v4::any(), port), false);
}

}  // namespace tarvex::platform::net
