// Support for the TLS and HTTP/2 end-to-end tests (the server itself: support/test_server.h): a
// raw HTTP/2 client (nghttp2 over OpenSSL) for what curl cannot do: resets, oversized heads,
// flow-control probes.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/server.h"
#include "platform/net/conn_mux.h"
#include "platform/net/event_loops.h"
#include "support/harness.h"
#include "support/test_server.h"

namespace tarvex::test {

namespace asio = boost::asio;
namespace http = platform::http;
namespace net = platform::net;

// A blocking-free HTTP/2 client over TLS for one connection, driven by Pump.
class RawH2Client {
 public:
  struct Stream {
    int status = 0;             // the last :status (the final one once it came)
    std::vector<int> statuses;  // every :status, interim ones included
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool closed = false;
    uint32_t error_code = 0;
    // outgoing body
    std::string out;
    size_t out_off = 0;
    bool out_eof = true;
    std::vector<std::pair<std::string, std::string>> trailers;
  };

  RawH2Client() = default;
  RawH2Client(const RawH2Client&) = delete;
  ~RawH2Client() {
    if (session_) nghttp2_session_del(session_);
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // TCP and TLS only, offering the given ALPN names.
  bool ConnectTls(int port, const std::vector<std::string>& alpn) {
    // Writing to a connection the server has closed must fail, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    port_ = port;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    std::string wire;
    for (const auto& name : alpn) {
      wire.push_back(static_cast<char>(name.size()));
      wire += name;
    }
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return false;  // blocking handshake, then non-blocking I/O
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
  }

  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : "";
  }

  // TLS with "h2", the connection preface and our SETTINGS.
  bool Connect(int port, uint32_t initial_window = 65535) {
    if (!ConnectTls(port, {"h2"}) || alpn() != "h2") return false;
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 4u << 20);
    nghttp2_option_set_no_auto_window_update(opt, window_updates ? 0 : 1);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
    return Flush();
  }

  // A request; with end_stream false the body follows through SendData / SendTrailers.
  int32_t Request(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> extra, bool end_stream,
                  std::string authority = "", bool send = true) {
    if (authority.empty()) authority = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", authority}, {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv = toNv(fields);
    auto state = std::make_unique<Stream>();
    state->out_eof = end_stream;
    nghttp2_data_provider prd{};
    prd.read_callback = readBody;
    int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                        end_stream ? nullptr : &prd, nullptr);
    if (id > 0) streams_[id] = std::move(state);
    // Held back (send false), it leaves with the next frames sent, in one TLS record.
    send ? Flush() : Queue();
    return id;
  }

  void SendData(int32_t id, const std::string& data, bool end_stream) {
    Stream& s = stream(id);
    s.out += data;
    s.out_eof = end_stream;
    nghttp2_session_resume_data(session_, id);
    Flush();
  }
  void SendTrailers(int32_t id, std::vector<std::pair<std::string, std::string>> trailers) {
    Stream& s = stream(id);
    s.trailers = std::move(trailers);
    s.out_eof = true;
    nghttp2_session_resume_data(session_, id);
    Flush();
  }
  void Reset(int32_t id, uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    Flush();
  }

  // Takes the frames nghttp2 has queued into the bytes to send without sending them, so that
  // frames queued this way leave together with the next Flush (in one TLS record).
  bool Queue() {
    const uint8_t* data = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      pending_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return n == 0;
  }

  // Sends what nghttp2 has queued; one_byte_records splits it into one TLS record per byte.
  bool Flush() {
    for (;;) {
      if (pending_.empty()) {
        if (session_ == nullptr) return true;
        const uint8_t* data = nullptr;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
          pending_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (n < 0) return false;
        if (pending_.empty()) return true;
      }
      size_t chunk = one_byte_records ? 1 : pending_.size();
      int rv = SSL_write(ssl_, pending_.data(), static_cast<int>(chunk));
      if (rv > 0) {
        pending_.erase(0, static_cast<size_t>(rv));
        continue;
      }
      int err = SSL_get_error(ssl_, rv);
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      ::poll(&p, 1, 100);
      if (p.revents & POLLIN) {
        if (!readSome()) return false;
      }
    }
  }

  // Reads and sends until done() holds, the connection ends, or the timeout passes.
  bool Pump(const std::function<bool()>& done,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (eof_ || std::chrono::steady_clock::now() >= deadline) return done();
      if (!Flush()) eof_ = true;
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 20);
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      }
      if (!readSome()) eof_ = true;
    }
    return true;
  }
  bool WaitStreamClosed(int32_t id, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    return Pump([&] { return stream(id).closed; }, t);
  }
  bool WaitConnectionClosed(std::chrono::milliseconds t = std::chrono::seconds(10)) {
    return Pump([&] { return eof_; }, t);
  }
  // A PING and its ACK: the server has taken in every frame sent before it.
  bool Sync(std::chrono::milliseconds t = std::chrono::seconds(10)) {
    int want = ping_acks_ + 1;
    if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) return false;
    return Pump([&] { return ping_acks_ >= want; }, t);
  }

  Stream& stream(int32_t id) {
    auto& p = streams_[id];
    if (!p) p = std::make_unique<Stream>();
    return *p;
  }
  nghttp2_session* session() { return session_; }
  bool goaway() const { return goaway_; }
  uint32_t goaway_code() const { return goaway_code_; }
  bool eof() const { return eof_; }
  // Raw bytes for the server, outside nghttp2 (for malformed input).
  bool WriteRaw(const std::string& bytes) {
    pending_ += bytes;
    return Flush();
  }

  SSL* ssl() { return ssl_; }
  int fd() const { return fd_; }

  // Without a session (no h2): reads plain bytes until the server closes the connection.
  bool ReadRawUntilClosed(std::string* out,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out->append(buf, static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return true;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return false;
  }

  // Without a session: what the server sent since the last call, waiting up to wait for the
  // first bytes. False once the connection has ended and nothing is left.
  bool ReadRawSome(std::string* out, std::chrono::milliseconds wait) {
    if (raw_in_.empty() && !eof_) {
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(wait.count()));
      }
      if (!readSome()) eof_ = true;
    }
    out->append(raw_in_);
    bool got = !raw_in_.empty();
    raw_in_.clear();
    return got || !eof_;
  }

  bool one_byte_records = false;
  // False: the client never opens its windows again (set before Connect).
  bool window_updates = true;

 private:
  static std::vector<nghttp2_nv> toNv(std::vector<std::pair<std::string, std::string>>& f) {
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : f) {
      nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                    n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }

  bool readSome() {
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0 && session_ == nullptr) {
        raw_in_.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n > 0) {
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf),
                                     static_cast<size_t>(n)) < 0) {
          return false;
        }
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      ERR_clear_error();
      return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    }
  }

  static RawH2Client* self(void* p) { return static_cast<RawH2Client*>(p); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                      const uint8_t* v, size_t vl, uint8_t, void* u) {
    std::string name(reinterpret_cast<const char*>(n), nl);
    std::string value(reinterpret_cast<const char*>(v), vl);
    Stream& s = self(u)->stream(f->hd.stream_id);
    if (name == ":status") {
      s.status = std::stoi(value);
      s.statuses.push_back(s.status);
    } else {
      s.headers.emplace_back(name, value);
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) {
    self(u)->stream(id).body.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
    Stream& s = self(u)->stream(id);
    s.closed = true;
    s.error_code = code;
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self(u)->goaway_ = true;
      self(u)->goaway_code_ = f->goaway.error_code;
    }
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) != 0) ++self(u)->ping_acks_;
    return 0;
  }
  static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t len,
                          uint32_t* flags, nghttp2_data_source*, void* u) {
    Stream& s = self(u)->stream(id);
    size_t n = std::min(len, s.out.size() - s.out_off);
    std::memcpy(buf, s.out.data() + s.out_off, n);
    s.out_off += n;
    if (s.out_off == s.out.size() && s.out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s.trailers.empty()) {
        std::vector<nghttp2_nv> nv = toNv(s.trailers);
        nghttp2_submit_trailer(session, id, nv.data(), nv.size());
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::string pending_;
  std::string raw_in_;  // read without a session, not yet taken
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  bool eof_ = false;
  bool goaway_ = false;
  uint32_t goaway_code_ = 0;
  int ping_acks_ = 0;
};

}  // namespace tarvex::test
