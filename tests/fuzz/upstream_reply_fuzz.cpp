// libFuzzer target for what an upstream sends back to the proxy: a reply read in pieces must
// parse exactly as when read whole (status, fields, body bytes, trailers), and removing the
// hop-by-hop fields must leave none of them, nor any field that Connection names.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy/hop_by_hop.h"
#include "platform/proxy/reply_parser.h"

namespace proxy = tarvex::platform::proxy;
namespace http = tarvex::platform::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint32_t kHeadLimit = 4096;

struct Parsed {
  bool ok = false;
  boost::system::error_code error;
  int status = 0;
  std::vector<http::Header::Field> fields, trailer;
  std::string body;
};

Parsed parse(std::string_view in, size_t piece, bool head_request) {
  proxy::ReplyParser p(kHeadLimit);
  if (head_request) p.skip(true);
  Parsed out;
  p.set_sink([&](std::string_view s) { out.body.append(s); });
  std::string pending;
  boost::system::error_code ec;
  while (!p.is_done()) {
    if (pending.empty() || ec == boost::beast::http::error::need_more) {
      if (in.empty()) {
        p.put_eof(ec);
        out.error = ec;
        if (ec || !p.is_done()) return out;
        break;
      }
      size_t n = std::min(piece, in.size());
      pending.append(in.substr(0, n));
      in.remove_prefix(n);
    }
    ec = {};
    size_t used = p.put(boost::asio::buffer(pending), ec);
    check(used <= pending.size());
    pending.erase(0, used);
    if (ec && ec != boost::beast::http::error::need_more) {
      out.error = ec;
      return out;
    }
    if (!ec && used == 0) ec = boost::beast::http::error::need_more;
  }
  out.ok = true;
  out.status = p.status();
  out.fields = p.header().Fields();
  out.trailer = p.trailer().Fields();
  check(p.body_bytes() == out.body.size());
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void checkHopByHop(const std::vector<http::Header::Field>& fields) {
  http::Header h;
  for (const auto& [name, value] : fields) h.Add(name, value);
  std::vector<std::string> named = proxy::HeaderTokens(h, "Connection");
  for (const char* f : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                        "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    named.emplace_back(f);
  }
  proxy::RemoveHopByHop(h);
  for (const auto& [name, value] : h.Fields()) {
    for (const auto& n : named) check(!iequals(name, n));
  }
}

}  // namespace

// Input: one byte choosing the piece size and whether the request was HEAD, then the reply.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + (data[0] >> 1) % 80;
  const bool head_request = data[0] & 1;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Parsed whole = parse(reply, reply.size() + 1, head_request);
  const Parsed pieces = parse(reply, piece, head_request);
  if (whole.ok != pieces.ok) {
    // Beast's head limit is approximate: it counts the fields but the start line only in part,
    // and what it holds at the time, so near the limit a head may pass whole and fail in pieces
    // or the reverse. The fields of a head that passed still stay within the limit.
    const Parsed& failed = whole.ok ? pieces : whole;
    const Parsed& passed = whole.ok ? whole : pieces;
    check(failed.error == boost::beast::http::error::header_limit);
    size_t head = 0;
    for (const auto& [name, value] : passed.fields)
      head += name.size() + value.size() + 3;  // ":" CRLF at least
    check(head <= kHeadLimit + 8);
    return 0;
  }
  if (!whole.ok) return 0;
  check(whole.status == pieces.status && whole.fields == pieces.fields);
  check(whole.body == pieces.body && whole.trailer == pieces.trailer);
  if (head_request) check(whole.body.empty());
  checkHopByHop(whole.fields);
  return 0;
}
