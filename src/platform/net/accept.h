// The accept step shared by the plain TCP listener and the connection multiplexer: one accepted
// socket bound to the next event loop, with temporary accept errors survived.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <functional>

#include "platform/net/event_loops.h"
#include "platform/net/listener.h"

namespace tarvex::platform::net {

enum class AcceptErrorKind { kRetryNow, kPauseThenRetry, kFatal };

// How the accept loop treats an accept(2) failure. Running out of descriptors or memory is
// retried after a pause (the listening socket stays readable, so an immediate retry would spin);
// failures of the one pending connection (accept(2) says to treat network errors like EAGAIN)
// are retried at once; anything else (closed socket, bad descriptor) ends the loop.
AcceptErrorKind ClassifyAcceptError(const boost::system::error_code& ec);

// Pause after a resource shortage before accepting again.
inline constexpr std::chrono::milliseconds kAcceptBackoff{20};

// Accepts one connection straight into a socket of loops.Next(), TCP_NODELAY set, the client's
// address in *peer when given (from the accept itself: no getpeername). Returns
// operation_aborted once *closed is true, and the first fatal accept error.
asio::awaitable<boost::system::result<LoopSocket>> AcceptOne(
    asio::ip::tcp::acceptor& acceptor, EventLoops& loops, const std::atomic<bool>& closed,
    asio::ip::tcp::endpoint* peer = nullptr);
// The same, into a socket of the loop that into() names at each accept.
asio::awaitable<boost::system::result<LoopSocket>> AcceptOne(
    asio::ip::tcp::acceptor& acceptor, const std::function<asio::io_context&()>& into,
    const std::atomic<bool>& closed, asio::ip::tcp::endpoint* peer = nullptr);

}  // namespace tarvex::platform::net
