// A ResponseWriter that keeps the whole response in memory: for running the synchronous
// routing code (middlewares, REST routes, endpoints) without a connection, as its tests do.
#pragma once

#include <string>

#include "platform/http/response_writer.h"

namespace tarvex::server {

// Records what a handler writes so that the caller can inspect status, headers, body and flush
// count afterwards. The first status wins: Write and Flush go through WriteHeader(200), so a
// handler must choose another status before either. HeadersSent follows the flush count alone and
// stays false after WriteHeader or Write.
class MemoryResponseWriter final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& GetHeader() override { return header_; }
  platform::http::Header& GetTrailer() override { return trailer_; }
  void WriteHeader(int status) override {
    // Zero marks "no status yet": after WriteHeader(404), the implied 200 of a Write changes
    // nothing.
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
  }
  boost::asio::awaitable<boost::system::error_code> Flush() override {
    WriteHeader(200);
    ++flushes_;
    co_return boost::system::error_code{};
  }
  // Fails without touching status or body, so Status() can still be 0 afterwards.
  boost::asio::awaitable<boost::system::error_code> SendFile(int, uint64_t, uint64_t) override {
    co_return make_error_code(boost::system::errc::operation_not_supported);
  }
  boost::asio::awaitable<boost::system::error_code> WriteInterim(
      int, const platform::http::Header&) override {
    co_return boost::system::error_code{};
  }
  int Status() const override { return status_; }
  bool HeadersSent() const override { return flushes_ > 0; }
  bool IsHead() const override { return false; }

  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  platform::http::Header header_, trailer_;
  std::string body_;
  int status_ = 0;
  int flushes_ = 0;
};

}  // namespace tarvex::server
