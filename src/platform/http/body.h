// Request and response body streams: read as the handler goes (with backpressure), or held
// whole in memory once read with ReadAll.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace tarvex::platform::http {

namespace asio = boost::asio;

// Shared ownership, so that a body can be handed on (to the proxy's upstream, to a reader
// coroutine), but it reads from its request's connection: a read after the request's handler
// call is over fails, and reads are made on that connection's loop, one at a time.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; 0 bytes with no error means the body has ended.
  virtual asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) = 0;
  // The whole body when it is held in memory, else nullptr.
  virtual const std::string* Buffered() const { return nullptr; }
};
using BodyPtr = std::shared_ptr<Body>;

// A body that is already in memory (also the empty body of a request without one).
BodyPtr NewMemoryBody(std::string bytes = {});
// Makes body the empty one NewMemoryBody() gives, leaving it as it is (no reference count
// touched) when it is that one already: a request reused for the next one mostly had no body.
void ResetToEmptyBody(BodyPtr& body);

// Reads the rest of body; fails with errc::message_size (413 material) beyond limit bytes.
asio::awaitable<boost::system::result<std::string>> ReadAll(Body& body, size_t limit);

}  // namespace tarvex::platform::http
