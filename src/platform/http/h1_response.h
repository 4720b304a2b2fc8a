// The rules of an HTTP/1 response head: framing (Content-Length, chunked or close-delimited),
// Content-Type sniffing, Date and Connection, and writing the head in wire form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/header.h"

namespace tarvex::platform::http {

enum class H1Framing {
  kNone,     // no body: HEAD, 1xx, 204, 304
  kLength,   // Content-Length
  kChunked,  // Transfer-Encoding: chunked (HTTP/1.1)
  kClose,    // the body ends when the connection closes (HTTP/1.0 with unknown length)
};

struct H1HeadFacts {
  int status = 200;
  bool head_request = false;
  int proto_minor = 1;
  bool keep_alive = true;        // the request allows the connection to stay open
  bool complete = false;         // the handler has returned: body_size is the whole body
  uint64_t body_size = 0;        // body bytes written so far
  std::string_view first_bytes;  // the first body bytes, for sniffing
};

struct H1Plan {
  H1Framing framing = H1Framing::kNone;
  uint64_t length = 0;  // for kLength
  bool close = false;   // close the connection after this response
};

// True when a response with this status may carry a body (RFC 9110 6.4.1).
bool StatusAllowsBody(int status);

// Completes the response header fields for facts and returns how the body is framed.
H1Plan PrepareResponseHead(Header& header, const H1HeadFacts& facts);

// Appends the status line, the fields and a Date (unless the fields hold one) in wire form. Fields
// whose name is no token are left out, and CR, LF and other control bytes in values become spaces:
// a handler can never split the response (RFC 9110 5.5).
void AppendResponseHead(std::string& out, int status, const Header& header);

// Appends only the fields ("Name: value\r\n" each), sanitised the same way.
void AppendHeaderFields(std::string& out, const Header& header);

// "HTTP/1.1 100 Continue" and other informational heads.
void AppendInterimHead(std::string& out, int status, const Header& header);

}  // namespace tarvex::platform::http
