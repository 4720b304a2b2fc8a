// What the file server's unit tests share: a writer that records what a handler answers,
// requests made from a path, and one handler call run to its end.
#pragma once

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/handler.h"

namespace fileserver_test {

namespace asio = boost::asio;
namespace sys = boost::system;
namespace http = tarvex::platform::http;

// Records what a handler answers: status, headers as committed, body bytes (SendFile reads
// the descriptor itself, as the real writer does).
class RecordingWriter final : public http::ResponseWriter {
 public:
  explicit RecordingWriter(bool head) : head_(head) {}

  http::Header& GetHeader() override { return header_; }
  http::Header& GetTrailer() override { return trailer_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    if (!head_) body_ += data;
  }
  asio::awaitable<sys::error_code> Flush() override {
    commit();
    co_return sys::error_code{};
  }
  asio::awaitable<sys::error_code> SendFile(int fd, uint64_t offset, uint64_t count) override {
    commit();
    ++sendfile_calls_;
    std::string buf(count, '\0');
    ssize_t n = ::pread(fd, buf.data(), count, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(count)) co_return sys::errc::make_error_code(sys::errc::io_error);
    if (!head_) body_ += buf;
    co_return sys::error_code{};
  }
  asio::awaitable<sys::error_code> WriteInterim(int, const http::Header&) override {
    co_return sys::error_code{};
  }
  int Status() const override { return status_; }
  bool HeadersSent() const override { return sent_; }
  bool IsHead() const override { return head_; }

  const std::string& body() const { return body_; }
  int sendfile_calls() const { return sendfile_calls_; }

 private:
  void commit() {
    WriteHeader(200);
    sent_ = true;
  }
  bool head_;
  http::Header header_, trailer_;
  int status_ = 0;
  bool sent_ = false;
  std::string body_;
  int sendfile_calls_ = 0;
};

struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  int sendfile_calls = 0;
};

inline http::Request makeRequest(std::string path,
                                 std::vector<std::pair<std::string, std::string>> h = {},
                                 std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  if (auto q = path.find('?'); q != std::string::npos) {
    r.url.raw_query = path.substr(q + 1);
    path.resize(q);
  }
  r.url.path = path;
  r.target = path;
  for (auto& [k, v] : h) r.header.Add(k, v);
  return r;
}

inline Reply serve(const http::HandlerPtr& handler, http::Request r) {
  asio::io_context io;
  RecordingWriter w(r.method == "HEAD");
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await handler->ServeHTTP(w, r);
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  w.WriteHeader(200);  // what a writer does for a handler that set nothing
  return {w.Status(), w.GetHeader(), w.body(), w.sendfile_calls()};
}

}  // namespace fileserver_test
