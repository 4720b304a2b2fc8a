// The HTTP/1 response writer: the head committed once, the body framed by length or in
// chunks, and everything sent without waiting when the socket takes it.
#include "platform/http/h1_writer.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace tarvex::platform::http {
namespace {

// The raw byte stream of a connection taken over after a 101 response.
template <class S>
class H1Hijacked final : public Stream {
 public:
  // pending holds bytes already read off the connection; ReadSome hands them out before it touches
  // the stream, so the byte order is kept.
  H1Hijacked(std::shared_ptr<S> stream, std::string pending)
      : stream_(std::move(stream)), pending_(std::move(pending)) {}
  asio::awaitable<boost::system::result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    if (!pending_.empty()) {  // bytes the client sent right after its request head
      // A small buf takes part of pending_ and the rest waits: with 10 bytes pending and room for
      // 4, this call returns 4 and leaves 6.
      size_t n = std::min(buf.size(), pending_.size());
      std::memcpy(buf.data(), pending_.data(), n);
      pending_.erase(0, n);
      co_return n;
    }
    auto [ec, n] = co_await stream_->async_read_some(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    co_return n;
  }
  asio::awaitable<boost::system::error_code> Write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(*stream_, buf, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void Close() override {
    // Closes the lowest layer directly, with no shutdown exchange on the layers above it. The
    // error goes into a local that is dropped, so Close reports nothing.
    boost::system::error_code ec;
    stream_->lowest_layer().close(ec);
  }

 private:
  std::shared_ptr<S> stream_;
  std::string pending_;
};

// Hex digits without a prefix, then CRLF: 300 becomes "12c\r\n". A 64-bit size needs at most 16
// digits, so to_chars cannot run out of room.
void appendChunkSize(std::string& out, uint64_t size) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, size, 16);
  out.append(digits, end);
  out += "\r\n";
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

template <class S>
void H1Writer<S>::WriteHeader(int status) {
  // A status_ of 0 means none chosen yet. The first accepted status stands, and later calls are
  // ignored.
  if (status_ != 0 || sent_) return;
  // 1xx other than 101 go through WriteInterim; a final status needs three digits.
  if (status < 100 || status > 999 || (status < 200 && status != 101)) return;
  status_ = status;
}

template <class S>
void H1Writer<S>::Write(std::string_view data) {
  // A write before WriteHeader settles the status at 200. Body bytes gather in ex_.out until
  // Flush, Finish or SendFile sends them.
  if (status_ == 0) status_ = 200;
  if (data.empty()) return;
  if (!bodySent()) {
    // The body is dropped, but the first bytes still name the Content-Type of a HEAD reply.
    if (!sent_ && ex_.sniff.size() < 512) {
      ex_.sniff.append(data.substr(0, 512 - ex_.sniff.size()));
    }
    // Dropped bytes still count, because commitHead passes written_ on as the body size, from
    // which a HEAD reply can state its length.
    written_ += data.size();
    return;
  }
  if (sent_ && plan_.framing == H1Framing::kLength) {
    // Never more than the length announced: the surplus would be read as the next response.
    uint64_t room = plan_.length - std::min(plan_.length, written_);
    // With 10 bytes announced and 8 written, a 5-byte write keeps 2. written_ can already exceed
    // the length, since commitHead cuts ex_.out without lowering it; the inner min then makes the
    // room 0 instead of letting the subtraction wrap.
    data = data.substr(0, static_cast<size_t>(std::min<uint64_t>(room, data.size())));
  }
  written_ += data.size();
  ex_.out.append(data);
}

template <class S>
asio::awaitable<boost::system::error_code> H1Writer<S>::Flush() {
  if (error_) co_return error_;
  // Committing before the handler is done means the full size is unknown: without a declared
  // length the body is chunked, or close-delimited for HTTP/1.0.
  if (!sent_) commitHead(false);
  frame(false);
  if (!sendNow()) co_await sendRest();
  co_return error_;
}

template <class S>
asio::awaitable<boost::system::error_code> H1Writer<S>::WriteInterim(int status,
                                                                     const Header& header) {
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

template <class S>
std::unique_ptr<Stream> H1Writer<S>::Hijack() {
  // The 101 head must have been committed first, by a Flush for example, and a connection can be
  // taken over once. Otherwise the caller gets null.
  if (!sent_ || status_ != 101 || error_ || conn_.hijacked_) return nullptr;
  conn_.hijacked_ = true;
  // Copied out before Consume releases them from the connection's buffer.
  std::string pending(conn_.buf_.Pending());
  conn_.buf_.Consume(pending.size());
  if constexpr (H1Connection<S>::kTls) {
    return std::make_unique<H1Hijacked<S>>(conn_.stream_, std::move(pending));
  } else {
    // The socket moves to the stream; the connection ends without touching it again.
    return std::make_unique<H1Hijacked<S>>(std::make_shared<S>(std::move(conn_.stream_)),
                                           std::move(pending));
  }
}

template <class S>
asio::awaitable<bool> H1Writer<S>::Finish() {
  if (!FinishNow()) co_await sendRest();
  co_return Reusable();
}

// Ends the response without suspending if it can. False means bytes remain in rest_ and sendRest
// must be awaited, as Finish does; true means sent or failed, and Reusable tells which.
template <class S>
bool H1Writer<S>::FinishNow() {
  if (error_) return true;
  if (status_ == 0) status_ = 200;
  // If nothing was flushed earlier, the whole body is still in ex_.out, so the head can carry its
  // exact length and no chunking is needed.
  if (!sent_) commitHead(true);
  frame(true);
  return sendNow();
}

template <class S>
bool H1Writer<S>::Reusable() const {
  if (error_ || plan_.close) return false;
  // A body shorter than its Content-Length leaves the client waiting: close instead.
  return !(plan_.framing == H1Framing::kLength && written_ < plan_.length);
}

template <class S>
uint64_t H1Writer<S>::BodyBytes() const {
  if (!bodySent()) return 0;
  // written_ may include surplus that commitHead cut off, so the count is capped at the announced
  // length.
  return plan_.framing == H1Framing::kLength ? std::min(written_, plan_.length) : written_;
}

template <class S>
bool H1Writer<S>::bodySent() const {
  // Before the head is committed the answer rests on the request and status alone; afterwards the
  // chosen framing has a say too. An unset status counts as the 200 it will become.
  return !head_ && StatusAllowsBody(status_ == 0 ? 200 : status_) &&
         (!sent_ || plan_.framing != H1Framing::kNone);
}

template <class S>
void H1Writer<S>::commitHead(bool complete) {
  if (status_ == 0) status_ = 200;
  H1HeadFacts facts;
  facts.status = status_;
  facts.head_request = head_;
  facts.proto_minor = proto_minor_;
  // A draining server ends each connection after the response it is writing now.
  facts.keep_alive = keep_alive_ && !Draining();
  facts.complete = complete;
  facts.body_size = written_;
  // Must be taken while the buffers are untouched: first_bytes is a view into one of them, and
  // PrepareResponseHead reads it to pick a Content-Type.
  facts.first_bytes = bodySent() ? std::string_view(ex_.out) : std::string_view(ex_.sniff);
  plan_ = PrepareResponseHead(ex_.resp_header, facts);
  ex_.head.clear();
  AppendResponseHead(ex_.head, status_, ex_.resp_header);
  sent_ = true;
  if (plan_.framing == H1Framing::kNone) ex_.out.clear();
  // Matters when the head goes out early: with 10 declared and 15 buffered, the first 10 are kept.
  // At Finish the plan uses the real size instead.
  if (plan_.framing == H1Framing::kLength && ex_.out.size() > plan_.length) {
    ex_.out.resize(static_cast<size_t>(plan_.length));
  }
}

// Wraps ex_.out as one chunk by adding the size line to the end of ex_.head and the CRLF to tail_:
// "hello" goes out as "5\r\n", "hello", "\r\n". An empty ex_.out gets no chunk, because a zero
// size would end the body.
template <class S>
void H1Writer<S>::frame(bool last) {
  tail_.clear();
  if (plan_.framing != H1Framing::kChunked) return;
  if (!ex_.out.empty()) {
    appendChunkSize(ex_.head, ex_.out.size());
    tail_ = "\r\n";
  }
  if (last) appendLastChunk(tail_);
}

template <class S>
bool H1Writer<S>::sendNow(bool more) {
  rest_.emplace(std::array<asio::const_buffer, 3>{asio::buffer(ex_.head), asio::buffer(ex_.out),
                                                  asio::buffer(tail_)});
  if (asio::buffer_size(*rest_) > 0) {
    error_ = conn_.writeNow(*rest_, more);
    if (!error_ && asio::buffer_size(*rest_) > 0) return false;
  }
  ex_.head.clear();
  ex_.out.clear();
  return true;
}

template <class S>
asio::awaitable<void> H1Writer<S>::sendRest() {
  error_ = co_await conn_.writeAll(*rest_);
  ex_.head.clear();
  ex_.out.clear();
}

template <class S>
void H1Writer<S>::appendLastChunk(std::string& out) {
  // Without trailer fields this gives "0\r\n\r\n", the end of a chunked body.
  out += "0\r\n";
  AppendHeaderFields(out, ex_.resp_trailer);
  out += "\r\n";
}

template <class S>
asio::awaitable<boost::system::error_code> H1Writer<S>::SendFile(int fd, uint64_t offset,
                                                                 uint64_t count) {
  if (error_) co_return error_;
  if (!sent_) commitHead(false);
  frame(false);
  if (!bodySent()) count = 0;
  if (plan_.framing == H1Framing::kLength) {
    count = std::min(count, plan_.length - std::min(plan_.length, written_));
  }
  const bool chunked = count > 0 && plan_.framing == H1Framing::kChunked;
  // The file's chunk opens behind what is pending (the head, bytes written before).
  if (chunked) appendChunkSize(tail_, count);
  if constexpr (H1Connection<S>::kTls) {
    if (count > 0) {
      // The pending pieces share the file's first record.
      std::array<asio::const_buffer, 3> pending{asio::buffer(ex_.head), asio::buffer(ex_.out),
                                                asio::buffer(tail_)};
      error_ = co_await conn_.writeFile(pending, fd, offset, count);
      ex_.head.clear();
      ex_.out.clear();
      tail_.clear();
      if (!error_) written_ += count;
    }
  }
  // What is pending: before the file on a plain connection, where it waits in the kernel for
  // the file's first bytes to leave with them in one packet (one packet fewer per response, for
  // the client and for our own stack); under TLS only when no file follows.
  const bool file_follows = !H1Connection<S>::kTls && count > 0;
  if (!error_ && !sendNow(file_follows)) co_await sendRest();
  if constexpr (!H1Connection<S>::kTls) {
    int sock = conn_.socket().native_handle();
    off_t off = static_cast<off_t>(offset);
    uint64_t left = error_ ? 0 : count;
    while (left > 0) {
      ssize_t n =
          ::sendfile(sock, fd, &off, static_cast<size_t>(std::min<uint64_t>(left, 1 << 30)));
      if (n > 0) {
        left -= static_cast<uint64_t>(n);
        written_ += static_cast<uint64_t>(n);
        conn_.Progressed(H1Connection<S>::kWrite);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && wouldBlock(errno)) {
        conn_.ArmOpIn(H1Connection<S>::kWrite, conn_.options().io_timeout);
        auto [ec] = co_await conn_.socket().async_wait(asio::socket_base::wait_write,
                                                       asio::as_tuple(asio::use_awaitable));
        conn_.EndOp(H1Connection<S>::kWrite, false);
        if (ec) {
          error_ =
              conn_.Expired(H1Connection<S>::kWrite) ? make_error_code(asio::error::timed_out) : ec;
          break;
        }
        continue;
      }
      // The file ended early (it shrank) or failed: the announced length cannot be kept.
      error_ = n == 0 ? make_error_code(boost::system::errc::io_error)
                      : boost::system::error_code(errno, boost::system::system_category());
      break;
    }
  }
  // The branches leave by break, not co_return: GCC 12 has miscompiled a co_return inside an
  // if constexpr branch.
  if (error_) co_return error_;
  if (chunked) error_ = co_await conn_.writeAll(asio::buffer("\r\n", 2));
  co_return error_;
}

// The member templates are defined in this source file, so each stream type needs its
// instantiation here to link.
template class H1Writer<H1Socket>;
template class H1Writer<H1PairSocket>;
template class H1Writer<net::TlsStream>;

}  // namespace tarvex::platform::http
