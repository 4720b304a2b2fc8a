// TLS over a TCP socket, driven by OpenSSL through our own buffers: records are encrypted into a
// per-connection output buffer and sent together (many records per send; a write's last record,
// when none waits before it, goes to the socket from OpenSSL's buffer as it is sealed), a read
// takes all the socket holds and decrypts as much of it as the caller has room for, and a
// connection that is between reads and writes holds no buffer at all (ours go back to a per-thread
// pool; OpenSSL releases its own with SSL_MODE_RELEASE_BUFFERS). Records are small while a
// connection is new or after it has been idle, so that the first bytes can be decrypted at once,
// and full 16 KiB for bulk. Single-threaded: every call on the socket's own loop.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/base/read_ahead.h"

namespace tarvex::platform::net {

namespace asio = boost::asio;

class TlsStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = asio::ip::tcp::socket;
  using next_layer_type = asio::ip::tcp::socket;
  enum class Role { kServer, kClient };

  // A connection over socket with a new SSL object of ctx (which it keeps a reference to).
  TlsStream(asio::ip::tcp::socket socket, SSL_CTX* ctx, Role role);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& lowest_layer() { return socket_; }
  asio::ip::tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }
  // The ALPN protocol agreed ("" when none was).
  std::string_view Alpn() const;

  // The handshake, in the role given at construction. A TLS 1.3 server keeps its tickets for
  // the next Write or ReadSome to send.
  asio::awaitable<boost::system::error_code> Handshake();
  // Some decrypted bytes (as many as are at hand, up to buf's size), or an error: asio::error::eof
  // after the peer's close_notify, asio::ssl::error::stream_truncated when the peer closed the
  // connection without one (mid-record or not). With one_record, at most one record's bytes.
  asio::awaitable<boost::system::result<size_t>> ReadSome(asio::mutable_buffer buf,
                                                          bool one_record = false);
  // Waits as ReadSome would until it has something to take (bytes from the socket, or the
  // peer's end or a failure, which it then tells), so that a caller can take the buffer it reads
  // into only once there is something for it; the ReadSome that follows seldom waits again
  // (only for the rest of a record that has not arrived whole).
  asio::awaitable<boost::system::error_code> WaitToRead() {
    if (ssl_ && drained() && (out_pos_ == out_len_ || writes_ > 0)) {
      return waitAndFill(!in_full_);
    }
    return waitToReadSlowly();
  }
  // Encrypts and sends all of bufs; returns once the records are handed to the socket.
  asio::awaitable<boost::system::error_code> Write(std::span<const asio::const_buffer> bufs);
  asio::awaitable<boost::system::error_code> Write(asio::const_buffer buf);
  // Encrypts and sends head (small pieces: a response head, a chunk's size), then count bytes
  // of the file fd from offset, read in large pieces into a pooled buffer and sealed from there;
  // a small head shares the file's first record. An error when the file ends early.
  asio::awaitable<boost::system::error_code> WriteFile(std::span<const asio::const_buffer> head,
                                                       int fd, uint64_t offset, uint64_t count);
  // Sends close_notify (the peer's is not waited for).
  asio::awaitable<boost::system::error_code> Shutdown();

  // The same operations in Asio's stream shape, for generic code (asio::async_write, tunnels);
  // each runs as a coroutine of its own, so hot paths call the ones above.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers);
         first.size() == 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
    }
    return spawn<void(boost::system::error_code, size_t)>(readSomeOp(first), token);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return spawn<void(boost::system::error_code, size_t)>(writeSomeOp(gather(buffers)), token);
  }
  template <class Token>
  auto async_handshake(asio::ssl::stream_base::handshake_type, Token&& token) {
    return spawn<void(boost::system::error_code)>(handshakeOp(), token);
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return spawn<void(boost::system::error_code)>(shutdownOp(), token);
  }

  // Record sizes: small ones (one TCP segment) for the first kSmallRecordBytes after the start
  // or after kIdleReset without writes, full ones after.
  static constexpr size_t kSmallRecord = 1360;
  static constexpr size_t kFullRecord = 16384;
  static constexpr size_t kSmallRecordBytes = 32 * 1024;
  static constexpr std::chrono::milliseconds kIdleReset{1000};
  // Pooled buffers: what one read takes from the socket, what one send hands to it. A send
  // carries up to seven full records: each send costs far more than its bytes' share, and the
  // buffer stays below the size that malloc maps on its own.
  static constexpr size_t kInBytes = 64 * 1024;
  static constexpr size_t kOutBytes = 120 * 1024;
  // What one read of a file takes, into a pooled buffer (WriteFile).
  static constexpr size_t kFileChunk = 64 * 1024;
  // What TLS adds to a record at most (header, content type, tag; TLS 1.2's explicit nonce), with
  // room for a small message OpenSSL may write before it (a key update).
  static constexpr size_t kRecordOverhead = 512;

  // Nothing of the connection's is at hand: no bytes taken from the socket and not yet
  // decrypted, no plaintext that OpenSSL holds, no records of ours waiting to go. Then a wait
  // for the socket to become readable is all that an idle connection needs before its next
  // ReadSome.
  bool Quiet() const {
    return ssl_ && in_pos_ == in_len_ && out_pos_ == out_len_ && !SSL_has_pending(ssl_);
  }
  // Whether this connection holds a buffer of ours now (between operations: only with
  // undecrypted bytes of a record that has not arrived whole, or with records of its own that
  // wait for the next write or read: a TLS 1.3 server's tickets after the handshake).
  bool HoldsBuffers() const { return in_ != nullptr || out_ != nullptr; }
  // For a connection whose reads come in turns, each answered by another coroutine's write
  // (HTTP/2: a batch of requests, then the answers, then the next batch): on a busy loop, a
  // read that finds nothing first lets the loop serve its other ready connections, then looks
  // again, and waits only when that finds nothing either (base::ReadAhead's policy).
  void ReadInTurns() { read_in_turns_ = true; }
  // The socket was seen readable by a wait of the caller's own (a connection that waits for
  // its next request outside its coroutine): the next read takes what is there at once, where
  // it would otherwise wait first.
  void SawReadable() { in_full_ = true; }
  // Takes what the socket holds now, without waiting, for the next read to decrypt: whether
  // anything came (bytes, the peer's end or a failure, which the next read then tells). Only
  // bytes keep a buffer held.
  bool TakeWaiting();
  // Whether a look (TakeWaiting, or a read in turns) is worth making now: after looks that
  // kept finding nothing, the next few are skipped (the reads wait at once).
  bool LookNow() {
    if (skip_looks_ == 0) return true;
    --skip_looks_;
    return false;
  }
  // Buffers this thread keeps for reuse.
  static size_t PooledBuffers();
  // fn(arg) runs after each send the socket took bytes of, so that a writer which bounds its
  // waits by lack of progress can start its bound again; null for none.
  void OnSent(void (*fn)(void*), void* arg) {
    on_sent_ = fn;
    on_sent_arg_ = arg;
  }

 private:
  struct Gathered {
    std::array<asio::const_buffer, 8> bufs;
    size_t count = 0;
  };
  template <class ConstBuffers>
  static Gathered gather(const ConstBuffers& buffers) {
    Gathered g;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && g.count < g.bufs.size(); ++it) {
      if (asio::const_buffer(*it).size() > 0) g.bufs[g.count++] = *it;
    }
    return g;
  }
  template <class Signature, class Op, class Token>
  auto spawn(Op op, Token& token) {
    return asio::async_initiate<Token, Signature>(
        [](auto handler, asio::any_io_executor ex, Op op) {
          asio::co_spawn(ex, std::move(op),
                         [h = std::move(handler)](std::exception_ptr e, auto result) mutable {
                           if (e) std::get<0>(result) = make_error_code(asio::error::no_memory);
                           std::apply(std::move(h), std::move(result));
                         });
        },
        token, get_executor(), std::move(op));
  }
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> readSomeOp(
      asio::mutable_buffer buf);
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> writeSomeOp(Gathered g);
  asio::awaitable<std::tuple<boost::system::error_code>> handshakeOp();
  asio::awaitable<std::tuple<boost::system::error_code>> shutdownOp();
  // WaitToRead with bytes at hand (nothing to wait for), records of ours to send first, or no
  // SSL object.
  asio::awaitable<boost::system::error_code> waitToReadSlowly();

  friend struct TlsBio;
  int bioRead(char* data, int len);
  int bioWrite(const char* data, int len);
  // Hands what it can of data to the socket without waiting: the bytes it took (0 when it is
  // full or failed).
  size_t sendNow(const char* data, size_t len);

  // Reads what the socket holds into the input buffer: bytes, 0 at the peer's end, or an error
  // (would_block when nothing is there yet).
  boost::system::result<size_t> fill();
  // Sends the output buffer, waiting for the socket as needed.
  asio::awaitable<boost::system::error_code> flush();
  // After an OpenSSL call that did not succeed, made with the thread's error queue cleared
  // first: what to do next.
  enum class Next { kDone, kRead, kWrite, kError };
  Next classify(int ret, boost::system::error_code& ec);
  // Encrypts len bytes at data into records in the output buffer: kDone, or what to do first
  // (then the same bytes go again).
  Next seal(const void* data, size_t len, boost::system::error_code& ec);
  // Before a write: small records again after an idle gap.
  void startWrite();
  // Whether the output buffer has room for one more record of len plaintext bytes.
  bool roomForRecord(size_t len) const {
    return !out_ || kOutBytes - out_len_ >= len + kRecordOverhead;
  }
  // Reads what the socket holds, waiting for it as needed; with wait_first, waits before the
  // first read (nothing can be there yet).
  asio::awaitable<boost::system::error_code> waitAndFill(bool wait_first = false);
  // Every byte taken from the socket went to OpenSSL, which holds none undecrypted or unread:
  // a read can only ask the socket for more. Not so at the peer's end, whose read reports it.
  bool drained() const { return in_pos_ == in_len_ && !in_eof_ && !SSL_has_pending(ssl_); }
  void releaseIdleBuffers();
  // Counts a look's outcome for LookNow.
  void noteLook(bool found);
  size_t recordSize();

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  char* in_ = nullptr;  // bytes read from the socket, not yet taken by OpenSSL: [in_pos_, in_len_)
  size_t in_pos_ = 0;
  size_t in_len_ = 0;
  // More may be waiting: the last read filled the buffer, or the socket was seen readable since
  // (SawReadable).
  bool in_full_ = false;
  bool in_eof_ = false;  // the peer closed its side
  bool read_in_turns_ = false;
  // Looks to skip before the next (LookNow), and the looks in a row that found nothing.
  uint8_t skip_looks_ : 5 = 0;
  uint8_t missed_looks_ : 3 = 0;
  base::ReadAhead read_ahead_;  // when read_in_turns_: its BusyLoop
  char* out_ = nullptr;         // encrypted records not yet sent: [out_pos_, out_len_)
  size_t out_pos_ = 0;
  size_t out_len_ = 0;
  bool direct_ = false;  // records sealed now go to the socket at once when none wait
  // Writes under way (WriteFile's head is a Write inside it). A read leaves records of ours
  // that wait to them, rather than wait for the socket to take them itself: a peer that does not
  // read for a while must not stop our reading (its resets, its window updates, its requests).
  uint8_t writes_ = 0;
  struct Writing {
    explicit Writing(TlsStream& s) : stream(s) { ++stream.writes_; }
    ~Writing() { --stream.writes_; }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    TlsStream& stream;
  };
  size_t since_idle_ = 0;  // plaintext bytes written since the start or since the last idle gap
  // When the last write started, or last went on after waiting for the socket: about when it
  // ended.
  std::chrono::steady_clock::time_point last_write_{};
  void (*on_sent_)(void*) = nullptr;
  void* on_sent_arg_ = nullptr;
};

}  // namespace tarvex::platform::net
