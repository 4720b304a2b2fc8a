// What a handler answers through. Write is synchronous and appends to the response buffer;
// headers are committed and bytes sent by co_await Flush() or when the handler returns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/header.h"

namespace tarvex::platform::http {

namespace asio = boost::asio;

// A connection taken over after a 101 reply (HTTP/1 only): raw bytes both ways. The caller of
// Hijack owns it; it outlives the handler's call and is used on the connection's loop only.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<boost::system::result<size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<boost::system::error_code> Write(asio::const_buffer buf) = 0;
  virtual void Close() = 0;
};

// Owned by the connection, valid only during the ServeHTTP call it is given to (see Handler),
// and used only from that call's coroutine: it is not thread-safe. Nothing of the response is
// on the wire before the first Flush, SendFile or WriteInterim, or before the call completes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response headers; changes after the headers were committed have no effect.
  virtual Header& GetHeader() = 0;
  // Trailer fields sent after the body (chunked HTTP/1.1, HTTP/2); names need no announcement.
  virtual Header& GetTrailer() = 0;
  // Sets the status; the first call wins, later ones are ignored. Default 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the response buffer (implies WriteHeader(200)). Never suspends.
  virtual void Write(std::string_view data) = 0;
  // Write for bytes that stay as they are while bytes is held (a cached file's): a writer may
  // keep it and send them from where they lie rather than copy them.
  virtual void WriteShared(std::shared_ptr<const std::string> bytes) { Write(*bytes); }
  // Commits the headers if not yet done and sends what is buffered; waits while the peer
  // does not take it (backpressure). An error means the client is gone.
  virtual asio::awaitable<boost::system::error_code> Flush() = 0;
  // Sends count bytes of the open file fd from offset as body bytes: sendfile on plain HTTP/1,
  // reads into a reused buffer elsewhere. Content-Length should already be set by the caller.
  virtual asio::awaitable<boost::system::error_code> SendFile(int fd, uint64_t offset,
                                                              uint64_t count) = 0;
  // Sends an informational (1xx) response before the final one.
  virtual asio::awaitable<boost::system::error_code> WriteInterim(int status,
                                                                  const Header& header) = 0;
  // After a committed 101 response on HTTP/1: takes the connection over; nullptr elsewhere.
  virtual std::unique_ptr<Stream> Hijack() { return nullptr; }
  // Gives the response up after its headers were sent, so that a truncated body never looks
  // complete: HTTP/1 closes the connection without the final chunk, HTTP/2 resets the stream.
  virtual void Abort() {}

  // The status set so far (0 when nothing has been set or written).
  virtual int Status() const = 0;
  virtual bool HeadersSent() const = 0;
  // True for a HEAD request: the writer discards body bytes.
  virtual bool IsHead() const = 0;
};

}  // namespace tarvex::platform::http
