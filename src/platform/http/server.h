// The HTTP server: serves the connections of a listener, plain HTTP/1.x or TLS with
// HTTP/2 and HTTP/1.1 offered by ALPN. Each connection runs on its own event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/handler.h"
#include "platform/net/listener.h"

namespace tarvex::platform::http {

class Server final {
 public:
  explicit Server(HandlerPtr handler);

  // Serves every connection accepted from listener until the listener reports itself closed
  // (that error is returned). Returns at once with the error when TLS files cannot be loaded.
  asio::awaitable<boost::system::error_code> Serve(net::Listener& listener);
  asio::awaitable<boost::system::error_code> ServeTLS(net::Listener& listener,
                                                      const std::string& cert_file,
                                                      const std::string& key_file);

  const HandlerPtr& handler() const { return handler_; }

 private:
  HandlerPtr handler_;
};

// Number of connections being served by every Server of the process.
int64_t LiveConnections();

}  // namespace tarvex::platform::http
