// Serving one HTTP/2 connection (RFC 9113) over TLS after ALPN chose "h2": nghttp2 does the
// framing, HPACK and flow control; each stream's handler runs as its own coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/handler.h"

namespace tarvex::platform::http {

struct H2Options {
  // No open stream for this long: GOAWAY and close.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // A write, a body read waiting for the client, or a Flush waiting for the client's flow
  // control window, that makes no progress for this long ends the connection or the stream.
  std::chrono::milliseconds progress_timeout{std::chrono::seconds(60)};
  uint32_t max_concurrent_streams = 100;
  size_t max_header_list_size = 1 << 20;
  // Streams the client may reset before we finished them, beyond those it let finish.
  int reset_budget = 200;
};

// Serves the connection until it ends (client gone, GOAWAY exchanged, a fatal protocol error or
// a timeout). The TLS handshake is done. Handlers still running when it returns finish on their
// own; what they write then goes nowhere. Runs on the stream's executor, which must be a
// single-threaded event loop: the session is touched from it only.
asio::awaitable<void> ServeH2Connection(
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream, HandlerPtr handler,
    std::string remote_addr);
asio::awaitable<void> ServeH2Connection(
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> stream, HandlerPtr handler,
    std::string remote_addr, const H2Options& options);

}  // namespace tarvex::platform::http
