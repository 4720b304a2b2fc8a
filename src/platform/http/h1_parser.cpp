// Request heads and bodies through Beast's parser, with the framing checks of RFC 9112 that
// Beast tolerates (obs-fold, repeated or list-valued Content-Length, unknown codings).
#include "platform/http/h1_parser.h"

#include <array>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string>

#include "platform/base/http_syntax.h"

namespace tarvex::platform::http {
namespace {

namespace bhttp = boost::beast::http;

// RFC 9110 7.2: Host is uri-host [":" port]; anything else could confuse routing by host.
constexpr std::array<bool, 256> kHostTable = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:[]%")) t[c] = true;
  return t;
}();

bool validHost(std::string_view h) {
  for (unsigned char c : h) {
    if (!kHostTable[c]) return false;
  }
  return true;
}

// The request line at the start of data ends with "HTTP/d.d" and CRLF.
bool wellFormedVersion(std::string_view data) {
  size_t eol = data.find("\r\n");
  if (eol == std::string_view::npos || eol < 8) return false;
  std::string_view v = data.substr(eol - 8, 8);
  return v.starts_with("HTTP/") && v[5] >= '0' && v[5] <= '9' && v[6] == '.' && v[7] >= '0' &&
         v[7] <= '9' && data.substr(0, eol).find('\n') == std::string_view::npos;
}

// 0 when every coding is "chunked" and the last one is; 501 for a coding we do not
// implement; 400 for a list that does not end with chunked (RFC 9112 6.3 item 4).
int checkCodings(std::string_view value) {
  bool last_chunked = false;
  bool any = false;
  bool unknown = base::ForEachListElement(value, [&](std::string_view coding) {
    any = true;
    last_chunked = base::EqualsIgnoreCase(coding, "chunked");
    return !last_chunked;
  });
  if (unknown) return 501;
  return any && last_chunked ? 0 : 400;
}

}  // namespace

H1RequestParser::H1RequestParser(Request& req, size_t head_limit)
    : req_(req), head_limit_(head_limit) {
  header_limit(static_cast<std::uint32_t>(head_limit));
  body_limit(boost::none);  // bodies are streamed; handlers set their own limits
}

void H1RequestParser::refuse(boost::system::error_code& ec, int status) {
  refusal_ = status;
  ec = bhttp::error::bad_value;
}

size_t H1RequestParser::Feed(std::string_view data, boost::system::error_code& ec) {
  feed_begin_ = data.data();
  feed_end_ = data.data() + data.size();
  bool in_head = !is_header_done();
  size_t used = put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (in_head) head_bytes_ += used;
  if (!ec) return used;
  if (ec == bhttp::error::need_more) {
    // Beast bounds only what one call sees; the head is bounded across calls here.
    if (in_head && head_bytes_ + (data.size() - used) >= head_limit_) {
      refusal_ = 431;
      ec = bhttp::error::header_limit;
    }
    return used;
  }
  if (refusal_ == 0) {
    if (ec == bhttp::error::header_limit) {
      refusal_ = 431;
    } else if (ec == bhttp::error::bad_version && wellFormedVersion(data)) {
      refusal_ = 505;  // a version we do not speak, not a malformed line
    } else {
      refusal_ = 400;
    }
  }
  return used;
}

void H1RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method,
                                      boost::beast::string_view target, int version,
                                      boost::system::error_code& ec) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  req_.proto_major = 1;
  req_.proto_minor = version % 10;
  req_.proto = req_.proto_minor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  if (ParseRequestTarget(req_.target, req_.url)) refuse(ec, 400);
}

void H1RequestParser::on_field_impl(bhttp::field f, boost::beast::string_view name,
                                    boost::beast::string_view value,
                                    boost::system::error_code& ec) {
  std::string_view v(value.data(), value.size());
  // Beast joins a folded value into its own storage: a value outside our bytes was folded.
  // RFC 9112 5.2: obs-fold is refused.
  if (!v.empty() && (v.data() < feed_begin_ || v.data() + v.size() > feed_end_)) {
    return refuse(ec, 400);
  }
  std::string_view n(name.data(), name.size());
  if (++fields_ > kH1MaxFields) return refuse(ec, 431);
  if (is_header_done()) {  // a trailer field of a chunked body
    trailer_bytes_ += n.size() + v.size() + 4;
    if (trailer_bytes_ > head_limit_) return refuse(ec, 431);
    req_.trailer.Add(n, v);
    return;
  }
  switch (f) {
    case bhttp::field::host:
      if (++hosts_ > 1 || !validHost(v)) return refuse(ec, 400);
      req_.host.assign(v);
      return;
    case bhttp::field::content_length:
      // One field with one decimal value; Beast would accept "5, 5" or a repeated line.
      if (++lengths_ > 1 || v.empty() || v.find_first_not_of("0123456789") != v.npos) {
        return refuse(ec, 400);
      }
      break;
    case bhttp::field::transfer_encoding: {
      if (++codings_ > 1) return refuse(ec, 400);
      if (int status = checkCodings(v)) return refuse(ec, status);
      break;
    }
    case bhttp::field::expect:
      if (base::EqualsIgnoreCase(base::TrimOws(v), "100-continue")) {
        expect_continue_ = true;
      } else {
        return refuse(ec, 417);  // RFC 9110 10.1.1
      }
      break;
    default:
      break;
  }
  req_.header.Add(n, v);
}

void H1RequestParser::on_header_impl(boost::system::error_code& ec) {
  fields_ = 0;  // the trailer fields are counted on their own
  bool http10 = req_.proto_minor == 0;
  // RFC 9110 7.2: a client MUST send Host in HTTP/1.1.
  if (!http10 && hosts_ == 0) return refuse(ec, 400);
  // RFC 9112 6.1: Transfer-Encoding in HTTP/1.0 means faulty framing.
  if (http10 && codings_ > 0) return refuse(ec, 400);
  // RFC 9112 6.3 item 3: both framing headers is a smuggling attempt, not something to fix.
  if (codings_ > 0 && lengths_ > 0) return refuse(ec, 400);
  if (http10) expect_continue_ = false;                   // RFC 9110 10.1.1: ignored for HTTP/1.0
  if (!req_.url.host.empty()) req_.host = req_.url.host;  // RFC 9112 3.2.2
  if (chunked()) {
    req_.content_length = -1;
  } else if (auto len = content_length()) {
    req_.content_length = static_cast<int64_t>(*len);
    if (*len > static_cast<uint64_t>(INT64_MAX)) return refuse(ec, 400);
  } else {
    req_.content_length = 0;
  }
}

size_t H1RequestParser::copyBody(std::string_view body) {
  size_t n = std::min(body.size(), room_);
  if (n > 0) {
    std::memcpy(dst_, body.data(), n);
    dst_ += n;
    room_ -= n;
    copied_ += n;
  }
  return n;
}

size_t H1RequestParser::on_body_impl(boost::beast::string_view body, boost::system::error_code&) {
  return copyBody({body.data(), body.size()});
}

size_t H1RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                           boost::system::error_code&) {
  return copyBody({body.data(), body.size()});
}

void ResetRequest(Request& req) {
  req.method.clear();
  req.target.clear();
  req.url.scheme.clear();
  req.url.host.clear();
  req.url.path.clear();
  req.url.raw_path.clear();
  req.url.raw_query.clear();
  req.header.Clear();
  req.host.clear();
  req.content_length = 0;
  ResetToEmptyBody(req.body);
  req.trailer.Clear();
  req.note = {};
  req.form.clear();
  req.multipart_form.reset();
  req.ClearValues();
}

}  // namespace tarvex::platform::http
