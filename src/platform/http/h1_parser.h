// The HTTP/1 request reader: Boost.Beast's parser filling our Request, plus the framing rules
// that Beast leaves to us (RFC 9112 6: no guessing at a message's length, so no smuggling).
// One parser parses one message: keep it in an optional and emplace one per request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <string_view>

#include "platform/http/request.h"

namespace tarvex::platform::http {

// Largest request head (request line and header fields) accepted: 431 beyond.
inline constexpr size_t kH1MaxHead = 1 << 20;
// Most header (and, separately, trailer) fields accepted: 431 beyond. Each field costs far more
// held than its few bytes on the wire, so a head of tiny fields would multiply its size.
inline constexpr int kH1MaxFields = 1000;

class H1RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Fills req, which should be fresh (see ResetRequest). head_limit bounds the head and,
  // separately, the trailer fields of a chunked body.
  explicit H1RequestParser(Request& req, size_t head_limit = kH1MaxHead);

  // Parses bytes; returns how many were used (the caller presents the rest again with more).
  // ec is http::error::need_more when more bytes are needed, empty when the head (or, while
  // reading the body, a piece of it) is done, otherwise the request is refused: Refusal().
  size_t Feed(std::string_view data, boost::system::error_code& ec);

  // Where body bytes go during Feed once the head is done; Feed copies at most room bytes.
  void SetBodyTarget(char* dst, size_t room) {
    dst_ = dst;
    room_ = room;
    copied_ = 0;
  }
  size_t Copied() const { return copied_; }

  // The status to refuse the request with after Feed failed: 400, 417, 431, 501 or 505.
  int Refusal() const { return refusal_; }
  // True when an HTTP/1.1 request asked for "100 Continue" before sending its body.
  bool ExpectContinue() const { return expect_continue_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  void refuse(boost::system::error_code& ec, int status);
  size_t copyBody(std::string_view body);

  Request& req_;
  size_t head_limit_;
  size_t head_bytes_ = 0;
  size_t trailer_bytes_ = 0;
  const char* feed_begin_ = nullptr;
  const char* feed_end_ = nullptr;
  char* dst_ = nullptr;
  size_t room_ = 0;
  size_t copied_ = 0;
  int refusal_ = 0;
  int fields_ = 0;
  int hosts_ = 0;
  int lengths_ = 0;
  int codings_ = 0;
  bool expect_continue_ = false;
};

// Empties a request for the next message on a connection, keeping the storage it has.
void ResetRequest(Request& req);

}  // namespace tarvex::platform::http
