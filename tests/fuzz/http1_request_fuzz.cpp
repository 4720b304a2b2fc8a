// Fuzzes the HTTP/1 request reader in memory: heads, framing checks, chunked and sized bodies
// and trailers, several pipelined requests per input, fed in pieces whose sizes the input picks.
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/h1_parser.h"

using tarvex::platform::http::H1RequestParser;
using tarvex::platform::http::Request;
using tarvex::platform::http::ResetRequest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, so splits at odd places are covered too. At least 5:
  // Beast 1.81 asserts (debug builds only) when the bytes after a last chunk grow by fewer.
  size_t piece = 5 + data[0] % 60;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string pending;
  Request req;
  char body[97];
  for (int message = 0; message < 8; ++message) {
    ResetRequest(req);
    H1RequestParser parser(req, 4096);
    bool failed = false;
    while (!parser.is_done()) {
      if (pending.empty()) {
        if (input.empty()) return 0;
        size_t n = std::min(piece, input.size());
        pending.append(input.substr(0, n));
        input.remove_prefix(n);
      }
      if (parser.is_header_done()) parser.SetBodyTarget(body, sizeof body);
      boost::system::error_code ec;
      size_t used = parser.Feed(pending, ec);
      if (used > pending.size()) __builtin_trap();
      pending.erase(0, used);
      if (ec && ec != boost::beast::http::error::need_more) {
        int status = parser.Refusal();
        if (status != 400 && status != 417 && status != 431 && status != 501 && status != 505) {
          __builtin_trap();  // every refusal maps to a status we answer with
        }
        failed = true;
        break;
      }
      if (!ec && used == 0 && !parser.is_done()) {
        if (input.empty()) return 0;  // no progress without more bytes
        ec = boost::beast::http::error::need_more;
      }
      if (ec && !input.empty()) {  // need more: take the next piece
        size_t n = std::min(piece, input.size());
        pending.append(input.substr(0, n));
        input.remove_prefix(n);
      } else if (ec) {
        return 0;
      }
    }
    if (failed) return 0;
    // A request that parsed is well-formed as far as routing goes.
    if (req.method.empty() || req.target.empty()) __builtin_trap();
  }
  return 0;
}
