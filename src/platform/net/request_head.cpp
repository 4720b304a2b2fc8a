// Reading an HTTP/1.x request head with Beast's parser, rejecting early what cannot be one.
#include "platform/net/request_head.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "platform/base/http_syntax.h"

namespace tarvex::platform::net {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

namespace {

class HeadCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "request head"; }
  std::string message(int ev) const override {
    switch (static_cast<RequestHeadErrc>(ev)) {
      case RequestHeadErrc::kNotHttp:
        return "not an HTTP request";
      case RequestHeadErrc::kDuplicateHost:
        return "more than one Host header field";
      case RequestHeadErrc::kBadVersion:
        return "not an HTTP/1.x request";
      case RequestHeadErrc::kTruncated:
        return "connection ended inside the request head";
      case RequestHeadErrc::kTooLarge:
        return "request head too large";
    }
    return "unknown request head error";
  }
};

// Checks the request line as its bytes arrive, so that a peer speaking another protocol (a TLS
// ClientHello begins with 0x16) is refused at once instead of when the head limit is reached:
// the parser itself only looks at the line once the whole head is there.
// RFC 9112 3: request-line = method SP request-target SP HTTP-version CRLF.
class RequestLineCheck {
 public:
  // False as soon as bytes[0, size) cannot begin a request line.
  bool Feed(std::string_view bytes) {
    static constexpr std::string_view kVersion = "HTTP/";
    for (; pos_ < bytes.size() && state_ != State::kDone; ++pos_) {
      auto c = static_cast<unsigned char>(bytes[pos_]);
      switch (state_) {
        case State::kMethod:
          if (c == ' ' && pos_ > 0) {
            state_ = State::kTarget;
          } else if (!platform::base::IsTokenChar(c)) {
            return false;
          }
          break;
        case State::kTarget:
          if (c == ' ' && target_len_ > 0) {
            state_ = State::kVersion;
          } else if (c <= 0x20 || c == 0x7f) {
            return false;
          } else {
            ++target_len_;
          }
          break;
        case State::kVersion:
          if (version_len_ < kVersion.size()) {
            if (c != static_cast<unsigned char>(kVersion[version_len_++])) return false;
          } else {
            state_ = State::kDone;  // the parser judges the rest
          }
          break;
        case State::kDone:
          break;
      }
    }
    return true;
  }

 private:
  enum class State { kMethod, kTarget, kVersion, kDone };
  State state_ = State::kMethod;
  size_t pos_ = 0;
  size_t target_len_ = 0;
  size_t version_len_ = 0;
};

// One head being parsed, fed the bytes read so far after each read.
class HeadParser {
 public:
  explicit HeadParser(size_t max_head) : max_head_(max_head) {
    parser_.header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_head, UINT32_MAX)));
    parser_.eager(false);
  }

  // The head once complete; kTruncated while more bytes are needed; another error when the
  // bytes are no request head. bytes: everything read so far, the earlier bytes unchanged.
  boost::system::result<RequestHead> Feed(std::string_view bytes) {
    if (!line_.Feed(bytes)) return error_code(RequestHeadErrc::kNotHttp);
    error_code ec;
    // Beast consumes the request line and each complete field as it goes; the rest is fed again.
    offset_ += parser_.put(asio::buffer(bytes.data() + offset_, bytes.size() - offset_), ec);
    if (ec == beast_http::error::need_more) {
      if (bytes.size() >= max_head_) return error_code(RequestHeadErrc::kTooLarge);
      return error_code(RequestHeadErrc::kTruncated);
    }
    if (ec == beast_http::error::header_limit) return error_code(RequestHeadErrc::kTooLarge);
    if (ec == beast_http::error::bad_version) return error_code(RequestHeadErrc::kBadVersion);
    if (ec) return ec;
    if (!parser_.is_header_done()) return error_code(RequestHeadErrc::kTruncated);
    return finish();
  }

 private:
  boost::system::result<RequestHead> finish() {
    const auto& req = parser_.get();
    if (req.version() / 10 != 1) return error_code(RequestHeadErrc::kBadVersion);
    if (req.count(beast_http::field::host) > 1) return error_code(RequestHeadErrc::kDuplicateHost);
    RequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    head.proto =
        "HTTP/" + std::to_string(req.version() / 10) + "." + std::to_string(req.version() % 10);
    head.host = targetHost(head.method, head.target);
    if (head.host.empty()) head.host = std::string(req[beast_http::field::host]);
    return head;
  }

  static std::string targetHost(std::string_view method, std::string_view target) {
    if (target.empty() || target.front() == '/' || target == "*") return "";
    // RFC 9112 3.2.3: CONNECT names host:port alone.
    if (method == "CONNECT") return std::string(target);
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url || !url->has_authority()) return "";
    return std::string(url->encoded_host_and_port());
  }

  size_t max_head_;
  size_t offset_ = 0;  // bytes the parser has consumed
  RequestLineCheck line_;
  beast_http::request_parser<beast_http::empty_body> parser_;
};

}  // namespace

const boost::system::error_category& RequestHeadCategory() {
  static const HeadCategory category;
  return category;
}

error_code make_error_code(RequestHeadErrc e) {
  return error_code(static_cast<int>(e), RequestHeadCategory());
}

boost::system::result<RequestHead> ParseRequestHead(std::string_view bytes, size_t max_head) {
  HeadParser parser(max_head);
  return parser.Feed(bytes);
}

asio::awaitable<boost::system::result<RequestHead>> ReadRequestHead(PeekReader& r,
                                                                    size_t buffer_size,
                                                                    size_t max_head) {
  if (buffer_size == 0) buffer_size = 1;
  HeadParser parser(max_head);
  std::string buf;
  for (;;) {
    size_t old = buf.size();
    size_t want = std::min(buffer_size, max_head + 1 - std::min(old, max_head));
    buf.resize(old + want);
    auto n = co_await r.Read(asio::buffer(buf.data() + old, want));
    if (!n) co_return n.error();
    buf.resize(old + *n);
    if (*n == 0) co_return error_code(RequestHeadErrc::kTruncated);
    auto head = parser.Feed(buf);
    if (head || head.error() != RequestHeadErrc::kTruncated) co_return head;
  }
}

}  // namespace tarvex::platform::net
