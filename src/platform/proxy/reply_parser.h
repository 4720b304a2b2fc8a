// Parser of one upstream reply over Beast's strict HTTP/1 parser: the head into a Header,
// body bytes handed to a sink as they are parsed (no buffering), trailers kept apart.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/header.h"

namespace tarvex::platform::proxy {

class ReplyParser final : public boost::beast::http::basic_parser<false> {
 public:
  using Sink = std::function<void(std::string_view)>;

  // header_limit bounds the head; the body is unbounded (it is streamed, never held).
  explicit ReplyParser(uint32_t header_limit = 1 << 20);

  int status() const { return status_; }
  int version() const { return version_; }
  http::Header& header() { return header_; }
  http::Header& trailer() { return trailer_; }
  // Where body bytes go once the head has been parsed.
  void set_sink(Sink sink) { sink_ = std::move(sink); }
  uint64_t body_bytes() const { return body_bytes_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  int status_ = 0;
  int version_ = 11;
  bool in_trailer_ = false;
  uint64_t body_bytes_ = 0;
  http::Header header_;
  http::Header trailer_;
  Sink sink_;
};

}  // namespace tarvex::platform::proxy
