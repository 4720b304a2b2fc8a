// Connection multiplexer over one listening socket: offers each accepted connection's first
// bytes to matchers in registration order and hands it, bytes still unread, to the winner's
// sub-listener. Unmatched connections are closed; temporary accept errors are survived.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/net/event_loops.h"
#include "platform/net/listener.h"

namespace tarvex::platform::net {

// Reads a connection's bytes from the first one, for one matcher. Bytes that come from the
// socket are kept, so the next matcher and finally the winner read them again.
class PeekReader {
 public:
  virtual ~PeekReader() = default;
  // 0 bytes with no error: the peer closed the connection.
  virtual asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) = 0;
};

// A matcher decides from the first bytes whether a connection is its own. A read that fails
// (the peer reset, or read_timeout passed) ends the offering: the connection is closed, whatever
// the matcher answers.
using Matcher = std::function<asio::awaitable<bool>(PeekReader&)>;

struct ConnMuxOptions {
  size_t queue_per_listener = 1024;  // handed-over connections not yet accepted; then it waits
  // Time allowed for the matchers to read the first bytes; zero means no limit.
  std::chrono::milliseconds read_timeout{0};
};

// Accepted connections whose matchers wait for their first byte: a draining process need not
// wait for a client that connected and never sent anything. Safe from any thread.
int64_t SilentConnections();

class ConnMux final : public std::enable_shared_from_this<ConnMux> {
 public:
  // acceptor: an open listening socket (may be closed/invalid: Serve then returns at once).
  ConnMux(asio::ip::tcp::acceptor acceptor, EventLoops& loops, ConnMuxOptions options = {});
  ~ConnMux();

  // Registers a matcher; safe while Serve runs. A connection whose offering already began is
  // not offered to a matcher registered later.
  std::shared_ptr<Listener> Match(Matcher matcher);

  // The accept loop: runs until a non-temporary accept error (returned) or Close(). Then every
  // sub-listener reports itself closed.
  // REQUIRES: run on Executor() (the acceptor's loop), at most once.
  asio::awaitable<boost::system::error_code> Serve();
  // Safe from any thread; idempotent.
  void Close();
  // Closes the listening socket only: Serve returns, while connections accepted before are
  // still matched and handed to their sub-listeners, which stay open. Safe from any thread.
  void StopAccepting();

  // The executor of the listening socket, where Serve runs.
  asio::any_io_executor Executor() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Why a listening socket could not be opened: the address, the step that failed and its cause.
// message() reads "listen tcp :8080: bind: address already in use", so that one log line tells
// an operator which port is taken and why.
struct ListenError {
  std::string address;  // ":" + port
  std::string step;     // "socket", "setsockopt", "bind" or "listen"; empty when none ran
  boost::system::error_code ec;
  std::string message() const;
};
// What result<..., ListenError>::value() throws: a system_error with the message above.
[[noreturn]] void throw_exception_from_error(const ListenError& e,
                                             const boost::source_location& loc);

// Opens a TCP listening socket on every local address (IPv6 any with IPv4 mapped, falling back
// to IPv4 any), SO_REUSEADDR, backlog SOMAXCONN.
boost::system::result<asio::ip::tcp::acceptor, ListenError> Listen(asio::io_context& ctx,
                                                                   uint16_t port);

// A plain TCP listener that spreads accepted connections over loops (used when no multiplexer
// is needed, e.g. by tests and benchmarks).
std::shared_ptr<Listener> NewTcpListener(asio::ip::tcp::acceptor acceptor, EventLoops& loops);

}  // namespace tarvex::platform::net
