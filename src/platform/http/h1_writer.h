// The ResponseWriter of an HTTP/1 connection: buffers what the handler writes, commits the
// head on the first Flush (or when the handler returns) and frames the body accordingly.
#pragma once

#include <charconv>

#include "platform/http/h1_connection.h"

namespace tarvex::platform::http {

template <class S>
class H1Writer final : public ResponseWriter {
 public:
  H1Writer(H1Connection<S>& conn, H1Exchange& ex, bool head, bool keep_alive, int proto_minor)
      : conn_(conn), ex_(ex), head_(head), keep_alive_(keep_alive), proto_minor_(proto_minor) {}

  Header& GetHeader() override { return ex_.resp_header; }
  Header& GetTrailer() override { return ex_.resp_trailer; }

  void WriteHeader(int status) override {
    if (status_ != 0 || sent_) return;
    // 1xx other than 101 go through WriteInterim; a final status needs three digits.
    if (status < 100 || status > 999 || (status < 200 && status != 101)) return;
    status_ = status;
  }

  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (data.empty()) return;
    if (!bodySent()) {
      // The body is dropped, but the first bytes still name the Content-Type of a HEAD reply.
      if (!sent_ && ex_.sniff.size() < 512) {
        ex_.sniff.append(data.substr(0, 512 - ex_.sniff.size()));
      }
      written_ += data.size();
      return;
    }
    if (sent_ && plan_.framing == H1Framing::kLength) {
      // Never more than the length announced: the surplus would be read as the next response.
      uint64_t room = plan_.length - std::min(plan_.length, written_);
      data = data.substr(0, static_cast<size_t>(std::min<uint64_t>(room, data.size())));
    }
    written_ += data.size();
    ex_.out.append(data);
  }

  asio::awaitable<boost::system::error_code> Flush() override {
    if (error_) co_return error_;
    if (!sent_) commitHead(false);
    frame(false);
    if (!sendNow()) co_await sendRest();
    co_return error_;
  }

  asio::awaitable<boost::system::error_code> SendFile(int fd, uint64_t offset,
                                                      uint64_t count) override;

  asio::awaitable<boost::system::error_code> WriteInterim(int status,
                                                          const Header& header) override {
    if (sent_ || status < 100 || status > 199 || status == 101) {
      co_return make_error_code(boost::system::errc::invalid_argument);
    }
    if (error_) co_return error_;
    // RFC 9110 15.2: no 1xx to an HTTP/1.0 client.
    if (proto_minor_ == 0) co_return boost::system::error_code();
    std::string head;
    AppendInterimHead(head, status, header);
    if (status == 100) conn_.continue_sent_ = true;
    error_ = co_await conn_.writeAll(asio::buffer(head));
    co_return error_;
  }

  std::unique_ptr<Stream> Hijack() override {
    if (!sent_ || status_ != 101 || error_ || conn_.hijacked_) return nullptr;
    conn_.hijacked_ = true;
    std::string pending(conn_.buf_.Pending());
    conn_.buf_.Consume(pending.size());
    return std::make_unique<H1Hijacked<S>>(conn_.stream_, std::move(pending));
  }

  // The handler gave the response up: nothing more is sent and the connection closes after
  // it, so a cut body never ends the way a complete one does.
  void Abort() override {
    if (!error_) error_ = asio::error::connection_aborted;
  }

  int Status() const override { return status_; }
  bool HeadersSent() const override { return sent_; }
  bool IsHead() const override { return head_; }

  // After the handler returned: sends what is left and ends the body. False when the
  // connection must close after this response.
  asio::awaitable<bool> Finish() {
    if (!FinishNow()) co_await sendRest();
    co_return Reusable();
  }

  // Finish in two steps, so that the usual response, which the socket takes at once, costs no
  // coroutine frame: FinishNow sends what the socket takes; when it returns false, FinishRest
  // must be awaited before Reusable tells whether the connection can serve another request.
  bool FinishNow() {
    if (error_) return true;
    if (status_ == 0) status_ = 200;
    if (!sent_) commitHead(true);
    frame(true);
    return sendNow();
  }
  asio::awaitable<void> FinishRest() { return sendRest(); }
  bool Reusable() const {
    if (error_ || plan_.close) return false;
    // A body shorter than its Content-Length leaves the client waiting: close instead.
    return !(plan_.framing == H1Framing::kLength && written_ < plan_.length);
  }

  bool Failed() const { return static_cast<bool>(error_); }

  // Body bytes the response carried: what the handler wrote, within the announced length.
  uint64_t BodyBytes() const {
    if (!bodySent()) return 0;
    return plan_.framing == H1Framing::kLength ? std::min(written_, plan_.length) : written_;
  }

 private:
  bool bodySent() const {
    return !head_ && StatusAllowsBody(status_ == 0 ? 200 : status_) &&
           (!sent_ || plan_.framing != H1Framing::kNone);
  }

  // Completes the header fields and writes the head into ex_.head; the body stays in ex_.out.
  void commitHead(bool complete) {
    if (status_ == 0) status_ = 200;
    H1HeadFacts facts;
    facts.status = status_;
    facts.head_request = head_;
    facts.proto_minor = proto_minor_;
    // A draining server ends each connection after the response it is writing now.
    facts.keep_alive = keep_alive_ && !Draining();
    facts.complete = complete;
    facts.body_size = written_;
    facts.first_bytes = bodySent() ? std::string_view(ex_.out) : std::string_view(ex_.sniff);
    plan_ = PrepareResponseHead(ex_.resp_header, facts);
    ex_.head.clear();
    AppendResponseHead(ex_.head, status_, ex_.resp_header);
    sent_ = true;
    if (plan_.framing == H1Framing::kNone) ex_.out.clear();
    if (plan_.framing == H1Framing::kLength && ex_.out.size() > plan_.length) {
      ex_.out.resize(static_cast<size_t>(plan_.length));
    }
  }

  // Frames the buffered body: its chunk size after the head, its CRLF (and with last, the end
  // of a chunked body) in tail_.
  void frame(bool last) {
    tail_.clear();
    if (plan_.framing != H1Framing::kChunked) return;
    if (!ex_.out.empty()) {
      appendChunkSize(ex_.head, ex_.out.size());
      tail_ = "\r\n";
    }
    if (last) appendLastChunk(tail_);
  }

  // Sends head, body and tail without suspending when the socket takes them all (the usual
  // case), so the common response costs no coroutine of its own. False: sendRest must finish.
  bool sendNow() {
    bufs_ = {asio::buffer(ex_.head), asio::buffer(ex_.out), asio::buffer(tail_)};
    rest_.emplace(bufs_);
    if (asio::buffer_size(*rest_) > 0) {
      error_ = conn_.writeNow(*rest_);
      if (!error_ && asio::buffer_size(*rest_) > 0) return false;
    }
    ex_.head.clear();
    ex_.out.clear();
    return true;
  }

  asio::awaitable<void> sendRest() {
    error_ = co_await conn_.writeAll(*rest_);
    ex_.head.clear();
    ex_.out.clear();
  }

  static void appendChunkSize(std::string& out, uint64_t size) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
    out.append(digits, end);
    out += "\r\n";
  }

  // RFC 9112 7.1: last-chunk, the trailer section, then the final CRLF.
  void appendLastChunk(std::string& out) {
    out += "0\r\n";
    AppendHeaderFields(out, ex_.resp_trailer);
    out += "\r\n";
  }

  H1Connection<S>& conn_;
  H1Exchange& ex_;
  bool head_;
  bool keep_alive_;
  int proto_minor_;
  int status_ = 0;
  bool sent_ = false;
  uint64_t written_ = 0;
  H1Plan plan_;
  boost::system::error_code error_;
  std::string tail_;
  std::array<asio::const_buffer, 3> bufs_;
  std::optional<boost::beast::buffers_suffix<std::array<asio::const_buffer, 3>>> rest_;
};

}  // namespace tarvex::platform::http
