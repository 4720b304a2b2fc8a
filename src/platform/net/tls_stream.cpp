// The TLS transport: OpenSSL reads from and writes to our buffers through a small BIO of our
// own; the socket is read and written here, without blocking, waiting on its loop when it has
// nothing to give or take.
#include "platform/net/tls_stream.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <vector>

namespace tarvex::platform::net {

using boost::system::error_code;

namespace {

// Every kind of buffer has one size, so one pool serves them.
constexpr size_t kBufBytes =
    std::max({TlsStream::kInBytes, TlsStream::kOutBytes, TlsStream::kFileChunk});
constexpr size_t kMaxPooled = 64;
// Plaintext gathered for one record: the thread's, so it is filled only when no wait can come
// between its filling and its use.
thread_local char stage[TlsStream::kFullRecord];

std::vector<char*>& pool() {
  thread_local struct Pool {
    std::vector<char*> free;
    ~Pool() {
      for (char* b : free) delete[] b;
    }
  } p;
  return p.free;
}

char* acquireBuffer() {
  auto& p = pool();
  if (p.empty()) return new char[kBufBytes];
  char* b = p.back();
  p.pop_back();
  return b;
}

void releaseBuffer(char*& b) {
  if (!b) return;
  auto& p = pool();
  if (p.size() < kMaxPooled) {
    p.push_back(b);
  } else {
    delete[] b;
  }
  b = nullptr;
}

// Resumes the caller after two trips through its loop's queue: behind what is queued now, then
// behind what was queued by then. (A reader that wakes its connection's writer and then yields
// once resumes right behind that writer, when its answer has only just gone out.)
auto afterTwoTrips(const asio::any_io_executor& ex) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, const asio::any_io_executor& ex) {
        base::PostOnLoop(
            ex, [ex, h = std::move(handler)]() mutable { base::PostOnLoop(ex, std::move(h)); });
      },
      asio::use_awaitable, ex);
}

error_code sysError(int err) { return error_code(err, boost::system::system_category()); }

// Before each OpenSSL call, so that what SSL_get_error reads is that call's own: the queue is
// nearly always empty, and looking costs a tenth of clearing its slots (which ERR_clear_error
// does whether or not they hold anything). Telling a failure without it cannot be done from the
// SSL object alone: a peer's fatal alert and its close_notify both leave the stream shut by the
// peer, and only the queue tells the one from the other.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

// The BIO under every SSL object of ours: reads take the bytes the stream read from the socket,
// writes append records to the stream's output buffer.
struct TlsBio {
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvex-tls");
      BIO_meth_set_write(m, write);
      BIO_meth_set_read(m, read);
      BIO_meth_set_ctrl(m, ctrl);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return method;
  }
  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static int write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    int n = static_cast<TlsStream*>(BIO_get_data(b))->bioWrite(data, len);
    if (n < 0) BIO_set_retry_write(b);
    return n;
  }
  static int read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    int n = static_cast<TlsStream*>(BIO_get_data(b))->bioRead(data, len);
    if (n < 0) BIO_set_retry_read(b);
    return n;
  }
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role)
    : socket_(std::move(socket)) {
  // The socket stays as it is: our own reads and sends do not block (MSG_DONTWAIT), which
  // spares a system call per connection.
  ssl_ = SSL_new(ctx);
  if (!ssl_) return;
  BIO* bio = BIO_new(TlsBio::Method());
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  if (role == Role::kServer) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
  }
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
  releaseBuffer(in_);
  releaseBuffer(out_);
}

size_t TlsStream::PooledBuffers() { return pool().size(); }

std::string_view TlsStream::Alpn() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  if (ssl_) SSL_get0_alpn_selected(ssl_, &data, &len);
  if (!data) return {};
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

int TlsStream::bioRead(char* data, int len) {
  size_t have = in_len_ - in_pos_;
  if (have == 0) return in_eof_ ? 0 : -1;
  size_t n = std::min(have, static_cast<size_t>(len));
  std::memcpy(data, in_ + in_pos_, n);
  in_pos_ += n;
  return static_cast<int>(n);
}

int TlsStream::bioWrite(const char* data, int len) {
  size_t n = static_cast<size_t>(len);
  if (direct_ && out_pos_ == out_len_) {
    // Nothing of ours is queued before it: the record goes from OpenSSL's buffer to the
    // socket, and only what the socket does not take now is copied into ours.
    const size_t sent = sendNow(data, n);
    if (sent == n) return len;
    data += sent;
    n -= sent;
  }
  if (!out_) out_ = acquireBuffer();
  if (kOutBytes - out_len_ < n && out_pos_ > 0) {
    std::memmove(out_, out_ + out_pos_, out_len_ - out_pos_);
    out_len_ -= out_pos_;
    out_pos_ = 0;
  }
  if (kOutBytes - out_len_ < n) return -1;  // sent first, then OpenSSL tries again
  std::memcpy(out_ + out_len_, data, n);
  out_len_ += n;
  return len;
}

size_t TlsStream::sendNow(const char* data, size_t len) {
  for (;;) {
    ssize_t n = ::send(socket_.native_handle(), data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      if (on_sent_) on_sent_(on_sent_arg_);
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    // Full, or failed: the bytes wait in our buffer, and flush waits for room or reports
    // the failure when it sends them again.
    return 0;
  }
}

boost::system::result<size_t> TlsStream::fill() {
  if (in_eof_) return 0;
  if (!in_) in_ = acquireBuffer();
  if (in_pos_ == in_len_) {
    in_pos_ = in_len_ = 0;
  } else if (in_pos_ > 0) {
    std::memmove(in_, in_ + in_pos_, in_len_ - in_pos_);
    in_len_ -= in_pos_;
    in_pos_ = 0;
  }
  size_t room = kInBytes - in_len_;
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), in_ + in_len_, room, MSG_DONTWAIT);
    if (n > 0) {
      in_len_ += static_cast<size_t>(n);
      in_full_ = static_cast<size_t>(n) == room;
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      in_eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    in_full_ = false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return error_code(asio::error::would_block);
    return sysError(errno);
  }
}

bool TlsStream::TakeWaiting() {
  auto got = fill();
  if (got && *got > 0) {
    noteLook(true);
    return true;
  }
  // Nothing to decrypt, so no buffer is kept. The peer's end is kept (in_eof_); a failure is
  // not, but the socket stays readable and the next read meets it again.
  releaseIdleBuffers();
  const bool came = got || got.error() != asio::error::would_block;
  noteLook(came);
  return came;
}

void TlsStream::noteLook(bool found) {
  if (found) {
    missed_looks_ = 0;
    return;
  }
  // Looks that keep failing, three and more in a row, skip the next looks, 1, 2, 4 ... up to
  // ReadAhead's count: a peer that is nearly always quick goes on looking past a few misses
  // (each skipped look is a wait, whose system call costs about what an empty look does),
  // while a slow one soon gets few looks.
  if (missed_looks_ < 7) ++missed_looks_;
  if (missed_looks_ >= 3) {
    skip_looks_ = std::min<unsigned>(1u << (missed_looks_ - 3), base::ReadAhead::kSkipLooks);
  }
}

asio::awaitable<error_code> TlsStream::waitAndFill(bool wait_first) {
  if (wait_first && read_in_turns_) {
    read_ahead_.Begin();
    if (read_ahead_.BusyLoop() && LookNow()) {
      // The loop serves its other ready connections first, this one's answer going out among
      // them; by then the peer has usually sent its next turn, and one read takes it. A wait
      // costs a system call of its own (asio re-arms the socket's registration for each).
      releaseIdleBuffers();
      co_await afterTwoTrips(socket_.get_executor());
      auto got = fill();
      noteLook(got.has_value());
      if (got) co_return error_code();
      if (got.error() != asio::error::would_block) co_return got.error();
    }
  }
  for (;;) {
    if (!wait_first) {
      auto got = fill();
      if (got) co_return error_code();
      if (got.error() != asio::error::would_block) co_return got.error();
    }
    wait_first = false;
    releaseIdleBuffers();
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
}

asio::awaitable<error_code> TlsStream::flush() {
  while (out_pos_ < out_len_) {
    ssize_t n = ::send(socket_.native_handle(), out_ + out_pos_, out_len_ - out_pos_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_pos_ += static_cast<size_t>(n);
      if (on_sent_) on_sent_(on_sent_arg_);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write,
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      last_write_ = std::chrono::steady_clock::now();  // the write goes on from here
      continue;
    }
    co_return sysError(n < 0 ? errno : EPIPE);
  }
  out_pos_ = out_len_ = 0;
  co_return error_code();
}

void TlsStream::releaseIdleBuffers() {
  if (in_ && in_pos_ == in_len_) {
    releaseBuffer(in_);
    in_pos_ = in_len_ = 0;
  }
  if (out_ && out_pos_ == out_len_) {
    releaseBuffer(out_);
    out_pos_ = out_len_ = 0;
  }
}

namespace {

// The error of an OpenSSL failure whose reason is code.
error_code sslError(unsigned long code) {
  if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return asio::ssl::error::stream_truncated;
  }
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

}  // namespace

TlsStream::Next TlsStream::classify(int ret, error_code& ec) {
  int err = SSL_get_error(ssl_, ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Next::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Next::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      ec = in_eof_ ? error_code(asio::ssl::error::stream_truncated) : sysError(EIO);
      break;
    default:
      ec = sslError(ERR_peek_error());
      break;
  }
  clearErrors();
  if (!ec) ec = sysError(EIO);
  return Next::kError;
}

size_t TlsStream::recordSize() {
  return since_idle_ < kSmallRecordBytes ? kSmallRecord : kFullRecord;
}

asio::awaitable<error_code> TlsStream::Handshake() {
  if (!ssl_) co_return sysError(ENOMEM);
  for (;;) {
    clearErrors();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) break;
    error_code ec;
    Next next = classify(r, ec);
    if (next == Next::kError) {
      co_await flush();  // the alert that says why, when there is one
      co_return ec;
    }
    // The peer answers a flight of ours a round trip later: a read right after sending it
    // would find nothing, so the wait comes first then.
    const bool sent = out_pos_ < out_len_;
    if ((ec = co_await flush())) co_return ec;
    if (next == Next::kRead && (ec = co_await waitAndFill(sent))) co_return ec;
  }
  // A TLS 1.3 server's last flight is its session tickets, which no client waits for: they
  // go with the first response (or before the next wait for the client), one send instead of
  // two. Anything else is sent now: a TLS 1.2 client waits for the server's Finished.
  if (SSL_is_server(ssl_) && SSL_version(ssl_) == TLS1_3_VERSION) co_return error_code();
  error_code ec = co_await flush();
  releaseIdleBuffers();
  co_return ec;
}

asio::awaitable<boost::system::result<size_t>> TlsStream::ReadSome(asio::mutable_buffer buf,
                                                                   bool one_record) {
  if (!ssl_) co_return sysError(ENOMEM);
  char* at = static_cast<char*>(buf.data());
  size_t total = 0;
  error_code ec;
  while (total < buf.size()) {
    // With nothing taken from the socket left to decrypt, OpenSSL could only ask for more: the
    // call that would say so is skipped (the usual turn decrypts one record and would make two
    // such calls around it).
    Next next = Next::kRead;
    if (!drained()) {
      clearErrors();
      size_t n = 0;
      int r = SSL_read_ex(ssl_, at + total, buf.size() - total, &n);
      if (r == 1) {
        total += n;
        if (one_record) break;
        continue;  // everything at hand, as far as there is room
      }
      next = classify(r, ec);
    }
    if (next == Next::kRead) {
      if (total > 0) {
        // All the socket gave is decrypted; ask it again only when that read filled the buffer.
        if (in_full_) {
          auto got = fill();
          if (got && *got > 0) continue;
        }
        break;
      }
      if (out_pos_ < out_len_ && writes_ == 0) {
        if ((ec = co_await flush())) co_return ec;
      }
      // A socket whose last read took all it held (less than the buffer's room) has seldom
      // anything new when the caller comes back for more (its peer waits for our answer): a
      // read now would find nothing, so the wait comes first, as after a handshake flight.
      if ((ec = co_await waitAndFill(!in_full_))) co_return ec;
      continue;
    }
    if (next == Next::kWrite) {
      if ((ec = co_await flush())) co_return ec;
      continue;
    }
    if (total > 0) break;  // the error comes with the next read
    co_return ec;
  }
  // Records of our own that reading produced (a key update's answer) or that the handshake left
  // (tickets) go with the next write, or before the next wait for the peer.
  releaseIdleBuffers();
  co_return total;
}

asio::awaitable<error_code> TlsStream::waitToReadSlowly() {
  if (!ssl_) co_return sysError(ENOMEM);
  if (!drained()) co_return error_code();
  // As in ReadSome: what reading or the handshake left for the peer goes before the wait,
  // unless a write under way sends it.
  if (writes_ == 0) {
    if (error_code ec = co_await flush()) co_return ec;
  }
  co_return co_await waitAndFill(!in_full_);
}

void TlsStream::startWrite() {
  // One clock read per write: a write that does not wait ends within the same moment it
  // starts, so its start stands for its end too (flush takes the time again after a wait).
  const auto now = std::chrono::steady_clock::now();
  if (now - last_write_ > kIdleReset) since_idle_ = 0;
  last_write_ = now;
}

TlsStream::Next TlsStream::seal(const void* data, size_t len, error_code& ec) {
  clearErrors();
  size_t n = 0;
  int r = SSL_write_ex(ssl_, data, len, &n);
  if (r != 1) return classify(r, ec);
  since_idle_ += len;
  return Next::kDone;
}

asio::awaitable<error_code> TlsStream::Write(std::span<const asio::const_buffer> bufs) {
  if (!ssl_) co_return sysError(ENOMEM);
  Writing writing(*this);
  startWrite();
  size_t i = 0, off = 0;
  auto skipEmpty = [&] {
    while (i < bufs.size() && off == bufs[i].size()) {
      ++i;
      off = 0;
    }
  };
  size_t remaining = 0;  // plaintext bytes not yet sealed
  for (const auto& b : bufs) remaining += b.size();
  error_code ec;
  skipEmpty();
  while (i < bufs.size()) {
    size_t record = recordSize();
    // Room for the record first (a short last one fits behind full ones in the same send):
    // stage is filled only after the last wait before its use.
    if (!roomForRecord(std::min(record, remaining)) && (ec = co_await flush())) co_return ec;
    const char* data = static_cast<const char*>(bufs[i].data()) + off;
    size_t left = bufs[i].size() - off;
    size_t len = 0;
    if (left >= record || i + 1 == bufs.size()) {
      len = std::min(left, record);
      off += len;
    } else {
      // Small pieces (a head, chunk framing) share a record with what follows them.
      while (i < bufs.size() && len < record) {
        size_t take = std::min(record - len, bufs[i].size() - off);
        std::memcpy(stage + len, static_cast<const char*>(bufs[i].data()) + off, take);
        len += take;
        off += take;
        skipEmpty();
      }
      data = stage;
    }
    skipEmpty();
    remaining -= len;
    for (;;) {
      // The write's last record, with none of ours waiting before it, is sent as it is sealed
      // (see bioWrite): the usual small write costs no copy into our buffer.
      direct_ = remaining == 0 && out_pos_ == out_len_;
      Next next = seal(data, len, ec);
      direct_ = false;
      if (next == Next::kDone) break;
      if (next == Next::kError) co_return ec;
      if (data == stage) {
        // Cannot wait with the staged bytes (no record of ours is that large: not reached).
        co_return sysError(EIO);
      }
      if ((ec = co_await flush())) co_return ec;
      if (next == Next::kRead && (ec = co_await waitAndFill())) co_return ec;
    }
  }
  ec = co_await flush();
  releaseIdleBuffers();
  co_return ec;
}

asio::awaitable<error_code> TlsStream::WriteFile(std::span<const asio::const_buffer> head, int fd,
                                                 uint64_t offset, uint64_t count) {
  if (!ssl_) co_return sysError(ENOMEM);
  Writing writing(*this);
  startWrite();
  size_t lead = 0;  // head bytes that go in front of the file's first record
  for (const auto& b : head) lead += b.size();
  error_code ec;
  if (lead > recordSize()) {
    if ((ec = co_await Write(head))) co_return ec;
    lead = 0;
  }
  // The file comes in large reads (few system calls) into a pooled buffer of this write's own,
  // and its records are sealed from there.
  struct Chunk {
    char* data = acquireBuffer();
    ~Chunk() { releaseBuffer(data); }
  } chunk;
  off_t off = static_cast<off_t>(offset);
  uint64_t left = count;
  size_t at = 0, have = 0;  // the chunk's unsealed bytes: [at, have)
  error_code failed;
  while (left > 0 || at < have || lead > 0) {
    if (at == have) {
      at = have = 0;
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, kFileChunk));
      while (have < want) {
        ssize_t n = ::pread(fd, chunk.data + have, want - have, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The file ended early (it shrank) or failed: what was read still goes, then the
          // error, as on a plain connection.
          failed = n == 0 ? make_error_code(boost::system::errc::io_error) : sysError(errno);
          break;
        }
        have += static_cast<size_t>(n);
        off += n;
      }
      left = failed ? 0 : left - have;
    }
    size_t record = recordSize();
    size_t take = std::min(record - lead, have - at);  // the chunk's bytes in this record
    if (!roomForRecord(lead + take) && (ec = co_await flush())) co_return ec;
    const char* data = chunk.data + at;
    size_t len = take;
    if (lead > 0) {
      // The head and the file's first bytes, staged together after the last wait before use.
      len = 0;
      for (const auto& b : head) {
        if (b.size() == 0) continue;  // an empty piece may have no storage at all
        std::memcpy(stage + len, b.data(), b.size());
        len += b.size();
      }
      if (take > 0) std::memcpy(stage + len, data, take);
      len += take;
      data = stage;
      lead = 0;
    }
    // There is room for the record, and a write needs no read: anything but kDone is an error.
    Next next = seal(data, len, ec);
    if (next != Next::kDone) co_return next == Next::kError ? ec : sysError(EIO);
    at += take;
  }
  ec = co_await flush();
  releaseIdleBuffers();
  co_return failed ? failed : ec;
}

asio::awaitable<error_code> TlsStream::Write(asio::const_buffer buf) {
  co_return co_await Write(std::span<const asio::const_buffer>(&buf, 1));  // buf is in this frame
}

asio::awaitable<error_code> TlsStream::Shutdown() {
  if (!ssl_) co_return sysError(ENOMEM);
  error_code ec;
  for (;;) {
    clearErrors();
    int r = SSL_shutdown(ssl_);
    if (r >= 0) break;  // close_notify is in the output buffer
    Next next = classify(r, ec);
    if (next == Next::kError) co_return ec;
    // No room for close_notify behind the records still waiting: send those, then ask again
    // (OpenSSL keeps the alert pending until it is written). A want-read is the peer's
    // close_notify, which is not waited for.
    if (next != Next::kWrite || out_pos_ == out_len_) break;
    if ((ec = co_await flush())) co_return ec;
  }
  ec = co_await flush();
  releaseIdleBuffers();
  co_return ec;
}

asio::awaitable<std::tuple<error_code, size_t>> TlsStream::readSomeOp(asio::mutable_buffer buf) {
  auto got = co_await ReadSome(buf);
  if (!got) co_return std::tuple(got.error(), size_t{0});
  co_return std::tuple(error_code(), *got);
}

asio::awaitable<std::tuple<error_code, size_t>> TlsStream::writeSomeOp(Gathered g) {
  size_t total = 0;
  for (size_t i = 0; i < g.count; ++i) total += g.bufs[i].size();
  error_code ec = co_await Write(std::span<const asio::const_buffer>(g.bufs.data(), g.count));
  co_return std::tuple(ec, ec ? size_t{0} : total);
}

asio::awaitable<std::tuple<error_code>> TlsStream::handshakeOp() {
  co_return std::tuple(co_await Handshake());
}

asio::awaitable<std::tuple<error_code>> TlsStream::shutdownOp() {
  co_return std::tuple(co_await Shutdown());
}

}  // namespace tarvex::platform::net
