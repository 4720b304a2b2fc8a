// The HTTP server: serves the connections of a listener, plain HTTP/1.x or TLS with
// HTTP/2 and HTTP/1.1 offered by ALPN. Each connection runs on its own event loop.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/observer.h"
#include "platform/net/listener.h"

namespace tarvex::platform::http {

// Limits of the connections a Server serves (the defaults are the product's; tests shorten
// them).
struct ServerOptions {
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};  // from the head's first byte
  std::chrono::milliseconds io_timeout{
      std::chrono::seconds(60)};  // a read or write with no progress
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};  // between keep-alive requests
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  size_t max_head_bytes = 1 << 20;  // request line and fields; 431 beyond
  // An unread request body up to this size is read and dropped so the connection can serve
  // the next request; a longer one closes the connection.
  size_t max_drain_bytes = 256 * 1024;
  // Where a handler that threw is reported ("HTTP handler failed: ..."), on HTTP/1 and HTTP/2.
  base::ErrorHook on_error = base::WriteErrorLine;
  // Told of every request and connection; null: nothing is measured.
  ServerObserver* observer = nullptr;
};

// What the connections of one server share: its handler and options, held once per server.
struct ServerSetup {
  HandlerPtr handler;
  ServerOptions options;
};

class Server final {
 public:
  explicit Server(HandlerPtr handler, ServerOptions options = {});

  // Serves every connection accepted from listener until the listener reports itself closed
  // (that error is returned). Returns at once with the error when TLS files cannot be loaded.
  asio::awaitable<boost::system::error_code> Serve(net::Listener& listener);
  asio::awaitable<boost::system::error_code> ServeTLS(net::Listener& listener,
                                                      const std::string& cert_file,
                                                      const std::string& key_file);

  const HandlerPtr& handler() const { return setup_->handler; }
  const ServerOptions& options() const { return setup_->options; }

 private:
  std::shared_ptr<const ServerSetup> setup_;
};

// Number of connections being served by every Server of the process.
int64_t LiveConnections();

}  // namespace tarvex::platform::http
