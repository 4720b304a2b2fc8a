// A source of accepted connections: a TCP acceptor, or a sub-listener of the connection
// multiplexer. A connection's socket is bound to the event loop that will serve it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <string>

namespace tarvex::platform::net {

namespace asio = boost::asio;

struct Conn {
  asio::ip::tcp::socket socket;
  std::string preread;  // bytes already read from the socket, to be read again first
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; an error once the listener is closed (asio::error::operation_aborted
  // or the accept loop's fatal error).
  virtual asio::awaitable<boost::system::result<Conn>> Accept() = 0;
  virtual void Close() = 0;
};

}  // namespace tarvex::platform::net
