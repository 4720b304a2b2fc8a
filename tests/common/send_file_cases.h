// How a file sent from a handler is framed, the same on every kind of HTTP/1 connection: the
// cases, over a ten-byte file "0123456789", and a handler that sends it as a case says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::test {

struct SendFileCase {
  const char* why;
  const char* declared;  // Content-Length set by the handler, or nullptr
  uint64_t offset, count;
  std::string want_body;  // what follows the head
  bool kept;              // the connection serves the next request
};

inline const std::vector<SendFileCase>& SendFileCases() {
  static const std::vector<SendFileCase> cases = {
      {"with a length", "4", 2, 4, "2345", true},
      {"chunked without one", nullptr, 0, 3, "3\r\n012\r\n0\r\n\r\n", true},
      {"never beyond the declared length", "2", 0, 10, "01", true},
      {"a file shorter than promised closes", "20", 0, 20, "0123456789", false},
  };
  return cases;
}

}  // namespace tarvex::test
