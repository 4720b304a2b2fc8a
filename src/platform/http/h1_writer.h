// The ResponseWriter of an HTTP/1 connection: buffers what the handler writes, commits the
// head on the first Flush (or when the handler returns) and frames the body accordingly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/h1_connection.h"
#include "platform/http/h1_response.h"

namespace tarvex::platform::http {

// Instantiated for the stream types of H1Connection (h1_writer.cpp).
template <class S>
class H1Writer final : public ResponseWriter {
 public:
  H1Writer(H1Connection<S>& conn, H1Exchange& ex, bool head, bool keep_alive, int proto_minor)
      : conn_(conn), ex_(ex), head_(head), keep_alive_(keep_alive), proto_minor_(proto_minor) {}

  Header& GetHeader() override { return ex_.resp_header; }
  Header& GetTrailer() override { return ex_.resp_trailer; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  asio::awaitable<boost::system::error_code> Flush() override;
  asio::awaitable<boost::system::error_code> SendFile(int fd, uint64_t offset,
                                                      uint64_t count) override;
  asio::awaitable<boost::system::error_code> WriteInterim(int status,
                                                          const Header& header) override;
  std::unique_ptr<Stream> Hijack() override;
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
  asio::awaitable<bool> Finish();
  // Finish in two steps, so that the usual response, which the socket takes at once, costs no
  // coroutine frame: FinishNow sends what the socket takes; when it returns false, FinishRest
  // must be awaited before Reusable tells whether the connection can serve another request.
  bool FinishNow();
  asio::awaitable<void> FinishRest() { return sendRest(); }
  bool Reusable() const;

  bool Failed() const { return static_cast<bool>(error_); }
  // Body bytes the response carried: what the handler wrote, within the announced length.
  uint64_t BodyBytes() const;

 private:
  bool bodySent() const;
  // Completes the header fields and writes the head into ex_.head; the body stays in ex_.out.
  void commitHead(bool complete);
  // Frames the buffered body: its chunk size after the head, its CRLF (and with last, the end
  // of a chunked body) in tail_.
  void frame(bool last);
  // Sends head, body and tail without suspending when the socket takes them all (the usual
  // case), so the common response costs no coroutine of its own. False: sendRest must finish.
  // more: file bytes follow at once (see H1Connection::writeNow).
  bool sendNow(bool more = false);
  asio::awaitable<void> sendRest();
  // RFC 9112 7.1: last-chunk, the trailer section, then the final CRLF.
  void appendLastChunk(std::string& out);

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
  std::optional<H1Pieces> rest_;
};

extern template class H1Writer<H1Socket>;
extern template class H1Writer<H1PairSocket>;
extern template class H1Writer<net::TlsStream>;

}  // namespace tarvex::platform::http
