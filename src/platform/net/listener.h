// A source of accepted connections: a TCP acceptor, or a sub-listener of the connection
// multiplexer. A connection's socket is bound to the event loop that will serve it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <functional>
#include <string>

namespace tarvex::platform::net {

namespace asio = boost::asio;

// Counts an accepted connection from its accept until the server that takes it lets the
// connection go (the token goes with the Conn), so that a process that drains knows when no
// connection is left, also one still being matched or waiting in a queue.
class AcceptedToken final {
 public:
  AcceptedToken();
  ~AcceptedToken();
  AcceptedToken(AcceptedToken&& other) noexcept : active_(other.active_) { other.active_ = false; }
  AcceptedToken& operator=(AcceptedToken&& other) noexcept;
  AcceptedToken(const AcceptedToken&) = delete;
  AcceptedToken& operator=(const AcceptedToken&) = delete;

 private:
  bool active_ = true;
};

// Tokens alive in the process. Safe from any thread.
int64_t AcceptedConnections();

// An accepted socket, typed with the executor of the event loop that serves it: operations on
// it skip the type-erased executor, and it moves into an asio::ip::tcp::socket (as TLS takes
// it) without leaving its loop's reactor.
using LoopSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

struct Conn {
  LoopSocket socket;
  std::string preread;  // bytes already read from the socket, to be read again first
  AcceptedToken accepted;
  // The client's address as the accept gave it; unspecified (port 0) when unknown, and the
  // socket is asked then.
  asio::ip::tcp::endpoint peer;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; an error once the listener is closed (asio::error::operation_aborted
  // or the accept loop's fatal error).
  virtual asio::awaitable<boost::system::result<Conn>> Accept() = 0;
  virtual void Close() = 0;

  // Starts a server's work on an accepted connection; must not block (it spawns onto the
  // connection's loop).
  using StartFn = std::function<void(Conn)>;
  // Calls start for every connection until the listener is closed; returns as Accept does. By
  // default on the calling task, from Accept; a listener that can do better calls start on the
  // connection's own loop as soon as the connection is ready, so that a new connection wakes no
  // other thread on its way to being served.
  virtual asio::awaitable<boost::system::error_code> ServeEach(StartFn start);
};

}  // namespace tarvex::platform::net
