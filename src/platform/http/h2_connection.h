// Serving one HTTP/2 connection (RFC 9113) over TLS after ALPN chose "h2": nghttp2 does the
// framing, HPACK and flow control; the handlers run on the connection's worker coroutines,
// concurrently whenever one waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/observer.h"
#include "platform/net/tls_stream.h"

namespace tarvex::platform::http {

struct H2Options {
  // No open stream for this long: GOAWAY and close.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // A write, a body read waiting for the client, or a Flush waiting for the client's flow
  // control window, that makes no progress for this long ends the connection or the stream.
  std::chrono::milliseconds progress_timeout{std::chrono::seconds(60)};
  // Also the most handlers a connection may have running: a stream that dies (a reset, either
  // side's) does not end its handler at once, so while that many still run, new requests are
  // refused (REFUSED_STREAM, which a client may retry). A stream reset before its handler
  // started never starts it and holds no slot.
  uint32_t max_concurrent_streams = 100;
  // One stream's decoded header list (RFC 9113 6.5.2 sizes). HPACK lets a client name a 4 KiB
  // field with one byte, so this is far below the HTTP/1 head limit: 431 beyond.
  size_t max_header_list_size = 64 * 1024;
  // Header and trailer bytes held by all streams of a connection whose requests are still in
  // use; a stream that would go beyond is refused (REFUSED_STREAM) until some finish.
  size_t max_connection_header_bytes = 1 << 20;
  // Streams that may end unfinished for the client's doing (its resets, ours for what it sent
  // or did not take, refusals), beyond those it let finish.
  int reset_budget = 200;
  // Where a handler that threw is reported; its stream then ends, never the connection.
  base::ErrorHook on_error = base::WriteErrorLine;
  // Told of every finished stream; null: nothing is measured.
  ServerObserver* observer = nullptr;
};

// Serves the connection until it ends (client gone, GOAWAY exchanged, a fatal protocol error or
// a timeout). The TLS handshake is done. Handlers still running when it returns finish on their
// own; what they write then goes nowhere. Runs on the stream's executor, which must be a
// single-threaded event loop: the session is touched from it only.
asio::awaitable<void> ServeH2Connection(std::unique_ptr<net::TlsStream> stream, HandlerPtr handler,
                                        std::string remote_addr);
asio::awaitable<void> ServeH2Connection(std::unique_ptr<net::TlsStream> stream, HandlerPtr handler,
                                        std::string remote_addr, const H2Options& options);

}  // namespace tarvex::platform::http
