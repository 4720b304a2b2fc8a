// Test doubles for the reverse proxy: a response writer that records what a handler does,
// bodies that stream in pieces, and a scripted raw-socket upstream on loopback.
#pragma once

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/response_writer.h"

namespace tarvex::proxytest {

namespace asio = boost::asio;
namespace http = platform::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// A raw stream over one end of a socket pair, as Hijack hands out.
class PairStream final : public http::Stream {
 public:
  explicit PairStream(asio::local::stream_protocol::socket s) : s_(std::move(s)) {}
  asio::awaitable<boost::system::result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    co_return n;
  }
  asio::awaitable<error_code> Write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(s_, buf, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void Close() override {
    error_code ec;
    s_.close(ec);
  }

 private:
  asio::local::stream_protocol::socket s_;
};

class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header header, trailer;
  int status = 0;
  bool headers_sent = false;
  bool aborted = false;
  bool head = false;
  bool keep_body = true;
  std::string body;     // what was flushed, and the rest once Finish ran
  std::string pending;  // written, not yet flushed
  size_t body_bytes = 0;
  size_t max_pending = 0;
  uint64_t checksum = 0;
  int flushes = 0;
  std::vector<std::pair<int, http::Header>> interim;
  std::unique_ptr<http::Stream> hijack;  // what Hijack returns

  http::Header& GetHeader() override { return header; }
  http::Header& GetTrailer() override { return trailer; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    pending.append(d);
    max_pending = std::max(max_pending, pending.size());
  }
  asio::awaitable<error_code> Flush() override {
    WriteHeader(200);
    headers_sent = true;
    ++flushes;
    take();
    co_return error_code{};
  }
  asio::awaitable<error_code> SendFile(int, uint64_t, uint64_t) override {
    co_return asio::error::operation_not_supported;
  }
  asio::awaitable<error_code> WriteInterim(int s, const http::Header& h) override {
    interim.emplace_back(s, h);
    co_return error_code{};
  }
  std::unique_ptr<http::Stream> Hijack() override { return std::move(hijack); }
  void Abort() override { aborted = true; }
  int Status() const override { return status; }
  bool HeadersSent() const override { return headers_sent; }
  bool IsHead() const override { return head; }

  // What the server does when the handler returns.
  void Finish() {
    if (status == 0) status = 200;
    take();
  }

 private:
  void take() {
    body_bytes += pending.size();
    for (unsigned char c : pending) checksum = checksum * 31 + c;
    if (keep_body) body += pending;
    pending.clear();
  }
};

// A request body read in the given pieces (never held whole by the body itself).
class PieceBody final : public http::Body {
 public:
  explicit PieceBody(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    ++reads;
    if (pieces_.empty()) co_return size_t{0};
    std::string& p = pieces_.front();
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.data(), n, static_cast<char*>(buf.data()));
    p.erase(0, n);
    if (p.empty()) pieces_.pop_front();
    co_return n;
  }
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
};

// A request body of size bytes made on demand, 'b' after 'b'; counts what was read.
class GeneratedBody final : public http::Body {
 public:
  explicit GeneratedBody(uint64_t size) : left_(size) {}
  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, buf.size()));
    std::fill_n(static_cast<char*>(buf.data()), n, 'b');
    left_ -= n;
    read += n;
    co_return n;
  }
  uint64_t read = 0;

 private:
  uint64_t left_;
};

// A request body that gives some bytes, then fails (a client whose chunked body is malformed).
class BrokenBody final : public http::Body {
 public:
  explicit BrokenBody(std::string first) : first_(std::move(first)) {}
  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    if (first_.empty()) co_return boost::system::error_code(asio::error::invalid_argument);
    size_t n = std::min(buf.size(), first_.size());
    std::copy_n(first_.data(), n, static_cast<char*>(buf.data()));
    first_.erase(0, n);
    co_return n;
  }

 private:
  std::string first_;
};

// One request as the upstream read it, and what it does in answer.
struct Reply {
  std::string bytes;
  bool close = false;     // close the connection after writing bytes
  bool no_reply = false;  // close at once, without writing anything
  bool hang = false;      // write nothing and keep the connection open
};
using Script = std::function<Reply(const std::string& request, int conn_index, int req_index)>;

// Reads a request head and a Content-Length or chunked body, byte-exact, into out.
inline asio::awaitable<bool> readRequest(tcp::socket& s, std::string& buf, std::string& out) {
  auto fill = [&]() -> asio::awaitable<bool> {
    char tmp[16384];
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    buf.append(tmp, n);
    co_return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!co_await fill()) co_return false;
  }
  size_t pos = end + 4;
  std::string head = buf.substr(0, pos);
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (auto cl = lower.find("\r\ncontent-length: "); cl != std::string::npos) {
    size_t n = std::stoul(lower.substr(cl + 18));
    while (buf.size() < pos + n) {
      if (!co_await fill()) co_return false;
    }
    pos += n;
  } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
        if (!co_await fill()) co_return false;
      }
      size_t size = std::stoul(buf.substr(pos, eol - pos), nullptr, 16);
      pos = eol + 2;
      if (size == 0) {
        // Trailer field lines, then the empty line.
        for (;;) {
          while ((eol = buf.find("\r\n", pos)) == std::string::npos) {
            if (!co_await fill()) co_return false;
          }
          bool last = eol == pos;
          pos = eol + 2;
          if (last) break;
        }
        break;
      }
      while (buf.size() < pos + size + 2) {
        if (!co_await fill()) co_return false;
      }
      pos += size + 2;
    }
  }
  out = buf.substr(0, pos);
  buf.erase(0, pos);
  co_return true;
}

class ScriptedUpstream {
 public:
  ScriptedUpstream(asio::io_context& ctx, Script script)
      : acceptor_(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        script_(std::move(script)) {
    asio::co_spawn(ctx, acceptLoop(), asio::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  void Close() {
    error_code ec;
    acceptor_.close(ec);
  }

  // Safe from another thread than the upstream's.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      int index;
      {
        std::lock_guard lock(mu_);
        index = accepted_++;
      }
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(s), index), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s, int conn_index) {
    std::string buf, req;
    for (int i = 0;; ++i) {
      if (!co_await readRequest(s, buf, req)) co_return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      Reply r = script_(req, conn_index, i);
      if (r.no_reply) co_return;
      if (r.hang) continue;
      auto [ec, n] =
          co_await asio::async_write(s, asio::buffer(r.bytes), asio::as_tuple(asio::use_awaitable));
      if (ec || r.close) co_return;
    }
  }

  tcp::acceptor acceptor_;
  Script script_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  int accepted_ = 0;
};

inline std::string okReply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

// Runs test on ctx until it returns (rethrowing its exceptions); bounded in time.
inline void runTest(asio::io_context& ctx, std::function<asio::awaitable<void>()> test) {
  bool done = false;
  asio::co_spawn(ctx, test(), [&](std::exception_ptr e) {
    done = true;
    ctx.stop();
    if (e) std::rethrow_exception(e);
  });
  ctx.run_for(std::chrono::seconds(20));
  if (!done) throw std::runtime_error("test did not finish in time");
}

// A request as the front server hands it to the proxy.
inline http::Request request(std::string method, std::string path = "/") {
  http::Request r;
  r.method = std::move(method);
  r.url.path = std::move(path);
  r.host = "front.example";
  r.remote_addr = "192.0.2.7:5555";
  return r;
}

// Runs handler on r and finishes w, as the server does after a handler returns.
template <class Handler>
asio::awaitable<void> serve(Handler& handler, http::Request& r, FakeWriter& w) {
  co_await handler.ServeHTTP(w, r);
  w.Finish();
}

}  // namespace tarvex::proxytest
