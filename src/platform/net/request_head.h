// A parser of an HTTP/1.x request head (request line and header fields) from a byte stream,
// used to choose a server for a connection on a shared port. It reads no byte of the body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <string>

#include "platform/net/conn_mux.h"

namespace tarvex::platform::net {

struct RequestHead {
  std::string method;
  std::string target;
  std::string proto;  // "HTTP/1.1"
  // host[:port] of an absolute-form (or CONNECT authority-form) target, else the Host header
  // field, else "".
  std::string host;
};

enum class RequestHeadErrc {
  kNotHttp = 1,    // the first bytes cannot begin a request line (a TLS handshake, say)
  kDuplicateHost,  // RFC 9112 3.2: more than one Host field is refused
  kBadVersion,     // not HTTP/1.x
  kTruncated,      // the stream ended inside the head
  kTooLarge,       // the head is longer than max_head
};
const boost::system::error_category& RequestHeadCategory();
boost::system::error_code make_error_code(RequestHeadErrc e);

// Largest request head accepted, as on every other connection (1 MiB).
inline constexpr size_t kMaxRequestHead = 1 << 20;

// Reads the head in reads of buffer_size bytes; fails as soon as the bytes cannot be a request
// head, and with kTooLarge past max_head bytes. Parse failures carry Beast's http errors.
asio::awaitable<boost::system::result<RequestHead>> ReadRequestHead(
    PeekReader& r, size_t buffer_size = 4096, size_t max_head = kMaxRequestHead);

// The same parser over bytes already in memory: a complete head, or an error (kTruncated when
// more bytes could still complete it).
boost::system::result<RequestHead> ParseRequestHead(std::string_view bytes,
                                                    size_t max_head = kMaxRequestHead);

}  // namespace tarvex::platform::net

namespace boost::system {
template <>
struct is_error_code_enum<tarvex::platform::net::RequestHeadErrc> : std::true_type {};
}  // namespace boost::system
