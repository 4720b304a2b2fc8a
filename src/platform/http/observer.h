// What an HTTP server tells whoever watches it (an access log, counters): each finished request
// and each connection's start and end. Nothing is measured when no observer is set.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/http/request.h"

namespace tarvex::platform::http {

enum class ConnProtocol : uint8_t { kHttp1, kHttp1Tls, kHttp2 };

struct RequestDone {
  int status = 0;           // the final status of the response
  uint64_t body_bytes = 0;  // body bytes the response carried (none for HEAD, 204, 304)
  // From the complete request head to the response handed to the connection.
  std::chrono::steady_clock::duration duration{};
};

// Called on the loop that serves the connection, so calls for one connection never overlap,
// but calls for different connections come from many threads at once. The observer must
// outlive every Server that names it.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  // After the handler returned and its response went to the connection (or was given up).
  virtual void OnRequest(const Request& r, const RequestDone& done) = 0;
  // +1 when a connection starts speaking protocol, -1 when it ends.
  virtual void OnConnection(ConnProtocol protocol, int delta) = 0;
};

}  // namespace tarvex::platform::http
