// The TLS transport over a loopback socket pair, against a client made of OpenSSL over memory
// BIOs whose records the test sends by hand: records split at every byte, a peer closing in the
// middle of a record, renegotiation refused, close_notify both ways (ours also behind a full
// output buffer), reads and writes larger than the transport's buffers, record sizes, no
// buffer held between operations, and reads that look before they wait (in turns on a busy
// loop, after the caller saw the socket readable, or a look of the caller's own).
#include "platform/net/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "common/split.h"
#include "platform/base/read_ahead.h"
#include "platform/http/tls.h"

namespace tarvex::platform::net {
namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;

// A blocking TLS client whose records pass through the test: SSL over memory BIOs, the socket
// read and written here.
class RawClient {
 public:
  RawClient(int fd, int max_version) : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Runs an OpenSSL call until it succeeds, moving bytes between the BIOs and the socket.
  int Drive(const std::function<int()>& step) {
    for (;;) {
      int r = step();
      SendRaw(TakeOut());
      if (r > 0) return r;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return r;
      if (!RecvIntoSsl()) return r;
    }
  }
  bool Handshake() {
    return Drive([&] { return SSL_do_handshake(ssl_); }) == 1;
  }
  // The records that carry data, not sent.
  std::string Seal(const std::string& data) {
    size_t n = 0;
    EXPECT_EQ(SSL_write_ex(ssl_, data.data(), data.size(), &n), 1);
    return TakeOut();
  }
  void SendRaw(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
  }
  // Reads exactly n decrypted bytes (fewer when the connection ends).
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[16384];
      size_t got = 0;
      int r =
          Drive([&] { return SSL_read_ex(ssl_, buf, std::min(sizeof buf, n - out.size()), &got); });
      if (r <= 0) break;
      out.append(buf, got);
    }
    return out;
  }
  // Raw bytes from the socket (one recv), for looking at records; empty at the end.
  std::string RecvRaw() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Whether the next read finds the stream ended by the peer's close_notify.
  bool ReadsCloseNotify() {
    char c;
    size_t n = 0;
    int r = Drive([&] { return SSL_read_ex(ssl_, &c, 1, &n); });
    return r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN;
  }
  void FeedSsl(const std::string& raw) {
    BIO_write(rbio_, raw.data(), static_cast<int>(raw.size()));
  }
  SSL* ssl() { return ssl_; }
  int fd() { return fd_; }

 private:
  std::string TakeOut() {
    std::string out;
    char buf[16384];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  bool RecvIntoSsl() {
    std::string raw = RecvRaw();
    if (raw.empty()) return false;
    FeedSsl(raw);
    return true;
  }

  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* rbio_;
  BIO* wbio_;
};

// A server TlsStream on a loop thread, and the client's socket.
class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tarvex-tlsstream-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string cmd =
        "timeout 30 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 2 -subj /CN=localhost -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  void SetUp() override {
    auto ctx = http::NewServerTlsContext(dir_ + "/cert.pem", dir_ + "/key.pem");
    ASSERT_TRUE(ctx) << ctx.error().message();
    ctx_ = *ctx;
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    client_fd_ = client.release();
    server_ = std::make_unique<TlsStream>(std::move(server), ctx_->native_handle(),
                                          TlsStream::Role::kServer);
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    OnLoop([this]() -> asio::awaitable<void> {
      server_.reset();
      co_return;
    });
    work_.reset();
    loop_.join();
  }

  // Runs fn on the loop and waits for it.
  void OnLoop(std::function<asio::awaitable<void>()> fn) {
    std::promise<void> done;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await fn();
          done.set_value();
        },
        asio::detached);
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  // Starts fn on the loop; the future tells when it ended.
  std::future<void> Start(std::function<asio::awaitable<void>()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::co_spawn(
        io_,
        [fn, done]() -> asio::awaitable<void> {
          co_await fn();
          done->set_value();
        },
        asio::detached);
    return f;
  }
  static void Await(std::future<void>& f) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  // Handshakes both sides.
  void Connect(RawClient& client) {
    error_code ec;
    auto hs = Start([&]() -> asio::awaitable<void> { ec = co_await server_->Handshake(); });
    ASSERT_TRUE(client.Handshake());
    Await(hs);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The server reads until it has n bytes or an error; the error, if any, in *ec.
  std::future<void> ServerRead(size_t n, std::string* got, error_code* ec, size_t buf = 4096) {
    return Start([=, this]() -> asio::awaitable<void> {
      std::string b(buf, '\0');
      while (got->size() < n) {
        auto r = co_await server_->ReadSome(asio::buffer(b));
        if (!r) {
          *ec = r.error();
          co_return;
        }
        got->append(b.data(), *r);
      }
    });
  }

  // A TLS 1.3 server's session tickets wait for its first write: a byte of data takes them to
  // the client, so that the server's output buffer starts empty.
  void TakeTickets(RawClient& client) {
    auto first =
        Start([&]() -> asio::awaitable<void> { co_await server_->Write(asio::buffer("x", 1)); });
    ASSERT_EQ(client.Read(1), "x");
    Await(first);
  }
  // The client's close_notify ends the server's next read with eof (not a truncation), and
  // nothing was read.
  void ExpectCloseNotifyEndsTheRead(RawClient& client) {
    std::string got;
    error_code ec;
    auto read = ServerRead(1, &got, &ec);
    client.Drive([&] { return SSL_shutdown(client.ssl()) >= 0 ? 1 : 0; });
    Await(read);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_TRUE(got.empty());
  }

  // The client closes its socket halfway through a record: the server's read ends with a
  // truncation, not an end.
  void ExpectClosingMidRecordTruncates(RawClient& client) {
    std::string records = client.Seal(std::string(5000, 'r'));
    std::string got;
    error_code ec;
    auto read = ServerRead(5000, &got, &ec);
    client.SendRaw(records.substr(0, records.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::shutdown(client.fd(), SHUT_WR);
    Await(read);
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
    EXPECT_LT(got.size(), 5000u);
  }
  // The client cannot open a record of ours and answers with its fatal alert: the server's next
  // read fails, and not with the end of the stream.
  void ExpectAFatalAlertFailsTheRead(int version) {
    RawClient client(client_fd_, version);
    Connect(client);
    TakeTickets(client);
    auto write =
        Start([&]() -> asio::awaitable<void> { co_await server_->Write(asio::buffer("ping", 4)); });
    Await(write);
    std::string record = client.RecvRaw();
    ASSERT_FALSE(record.empty());
    record.back() ^= 1;  // its tag no longer matches
    client.FeedSsl(record);
    EXPECT_EQ(client.Read(4), "") << "the client refuses the record and sends its alert";
    std::string got;
    error_code ec;
    auto read = ServerRead(1, &got, &ec);
    Await(read);
    EXPECT_TRUE(ec) << "a read after the alert fails";
    EXPECT_NE(ec, asio::error::eof) << ec.message();
    EXPECT_TRUE(got.empty());
  }
  // An error queued on the loop's thread, as a call of another's may leave one.
  void LeaveAnErrorQueued() {
    OnLoop([]() -> asio::awaitable<void> {
      ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
      co_return;
    });
  }

  static std::string dir_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread loop_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<TlsStream> server_;
  int client_fd_ = -1;
};
std::string TlsStreamTest::dir_;

TEST_F(TlsStreamTest, RecordsSplitAtEveryByteAreReadWhole) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  const std::string msg = "a message of thirty-two bytes..";
  size_t record_size = 0;  // learnt from the first message, sent whole
  auto sendCutAt = [&](size_t cut) {
    std::string got;
    error_code ec;
    auto read = ServerRead(msg.size(), &got, &ec);
    std::string records = client.Seal(msg);
    if (record_size == 0) record_size = records.size();
    ASSERT_EQ(records.size(), record_size);
    client.SendRaw(records.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    client.SendRaw(records.substr(cut));
    Await(read);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(got, msg);
  };
  ASSERT_NO_FATAL_FAILURE(sendCutAt(0));
  test::ForEachCut(record_size, 1, sendCutAt);
}

TEST_F(TlsStreamTest, PeerClosingMidRecordIsATruncationNotAnEnd) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  ExpectClosingMidRecordTruncates(client);
}

TEST_F(TlsStreamTest, CloseNotifyBothWays) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  // Ours: the client sees the end of the stream, cleanly.
  error_code sec;
  auto shut = Start([&]() -> asio::awaitable<void> { sec = co_await server_->Shutdown(); });
  Await(shut);
  ASSERT_FALSE(sec) << sec.message();
  EXPECT_TRUE(client.ReadsCloseNotify());
  // Theirs: the server's read ends with eof, not with a truncation.
  ExpectCloseNotifyEndsTheRead(client);
}

TEST_F(TlsStreamTest, CloseNotifyFollowsRecordsThatFillTheOutputBuffer) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  // The tickets go first, so that the output buffer starts empty.
  error_code wec;
  auto first = Start(
      [&]() -> asio::awaitable<void> { wec = co_await server_->Write(asio::buffer("a", 1)); });
  ASSERT_EQ(client.Read(1), "a");
  Await(first);
  ASSERT_FALSE(wec) << wec.message();
  // One-byte records (23 bytes each under TLS 1.3) until fewer bytes are left than
  // close_notify's record takes (24): the first SSL_shutdown cannot write it.
  constexpr size_t kRecords = TlsStream::kOutBytes / 23;
  OnLoop([&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < kRecords; ++i) {
      size_t n = 0;
      EXPECT_EQ(SSL_write_ex(server_->native_handle(), "b", 1, &n), 1) << i;
    }
    co_return;
  });
  error_code sec;
  auto shut = Start([&]() -> asio::awaitable<void> { sec = co_await server_->Shutdown(); });
  EXPECT_EQ(client.Read(kRecords), std::string(kRecords, 'b'));
  Await(shut);
  ASSERT_FALSE(sec) << sec.message();
  EXPECT_TRUE(client.ReadsCloseNotify());
}

// An error that another call left on the thread's OpenSSL error queue must not be taken for a
// read's or a write's own, neither when a read waits for the rest of a record, nor when it ends
// (close_notify: the end; the socket's end mid-record: a truncation), nor in a write.
TEST_F(TlsStreamTest, AnErrorLeftQueuedByAnotherCallIsNotTakenForAReadsOrWritesOwn) {
  const auto queueEmpty = [this] {
    bool empty = false;
    OnLoop([&]() -> asio::awaitable<void> {
      empty = ERR_peek_error() == 0;
      co_return;
    });
    return empty;
  };
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  TakeTickets(client);
  // A record in two halves: the read that gets the first waits for the second.
  LeaveAnErrorQueued();
  const std::string msg(3000, 'm');
  std::string got;
  error_code ec;
  auto read = ServerRead(msg.size(), &got, &ec);
  const std::string records = client.Seal(msg);
  client.SendRaw(records.substr(0, records.size() / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  client.SendRaw(records.substr(records.size() / 2));
  Await(read);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, msg);
  EXPECT_TRUE(queueEmpty()) << "the error was cleared once it was seen";
  // A write succeeds whatever is queued.
  LeaveAnErrorQueued();
  error_code wec;
  auto write =
      Start([&]() -> asio::awaitable<void> { wec = co_await server_->Write(asio::buffer(msg)); });
  EXPECT_EQ(client.Read(msg.size()), msg);
  Await(write);
  EXPECT_FALSE(wec) << wec.message();
  // The peer's close_notify is the end of the stream.
  LeaveAnErrorQueued();
  ExpectCloseNotifyEndsTheRead(client);
}

TEST_F(TlsStreamTest, TheSocketsEndMidRecordIsATruncationWhateverIsQueued) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  LeaveAnErrorQueued();
  ExpectClosingMidRecordTruncates(client);
}

// The peer's fatal alert ends a read with a failure, never with the end that its close_notify
// gives: a reply read up to the connection's end must not pass for whole when the peer broke the
// connection off.
TEST_F(TlsStreamTest, APeersFatalAlertIsAFailureNotAnEndInTls13) {
  ExpectAFatalAlertFailsTheRead(TLS1_3_VERSION);
}
TEST_F(TlsStreamTest, APeersFatalAlertIsAFailureNotAnEndInTls12) {
  ExpectAFatalAlertFailsTheRead(TLS1_2_VERSION);
}

TEST_F(TlsStreamTest, RenegotiationIsRefused) {
  RawClient client(client_fd_, TLS1_2_VERSION);
  Connect(client);
  ASSERT_EQ(SSL_version(client.ssl()), TLS1_2_VERSION);
  std::string got;
  error_code ec;
  auto read = ServerRead(1, &got, &ec);
  ASSERT_EQ(SSL_renegotiate(client.ssl()), 1);
  int r = client.Drive([&] { return SSL_do_handshake(client.ssl()); });
  EXPECT_NE(r, 1) << "the server went along with a renegotiation";
  ::shutdown(client.fd(), SHUT_WR);
  Await(read);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(ec);
}

TEST_F(TlsStreamTest, LargeTransfersBothWaysThroughSmallAndLargeBuffers) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  std::string big(3 * TlsStream::kOutBytes + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  // In: records of 16 KiB read through a buffer far smaller than one record.
  std::string got;
  error_code ec;
  auto read = ServerRead(big.size(), &got, &ec, 100);
  client.SendRaw(client.Seal(big));
  Await(read);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, big);
  // Out: one write larger than the output buffer, in pieces of several sizes.
  error_code wec;
  auto write = Start([&]() -> asio::awaitable<void> {
    std::array<asio::const_buffer, 3> bufs{asio::buffer(big.data(), 10),
                                           asio::buffer(big.data() + 10, 200),
                                           asio::buffer(big.data() + 210, big.size() - 210)};
    wec = co_await server_->Write(bufs);
  });
  EXPECT_EQ(client.Read(big.size()), big);
  Await(write);
  EXPECT_FALSE(wec) << wec.message();
}

// Writes of one record each, into a socket that takes only part of them or nothing: a record
// sent as it is sealed and one that waits in the output buffer (whole or its rest) reach the
// peer in the order written, and a write returns only once all its bytes are handed over.
TEST_F(TlsStreamTest, SmallWritesIntoAFullSocketArriveWholeAndInOrder) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  const int small = 4096;
  ASSERT_EQ(setsockopt(server_->lowest_layer().native_handle(), SOL_SOCKET, SO_SNDBUF, &small,
                       sizeof small),
            0);
  ASSERT_EQ(setsockopt(client_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string want;
  std::vector<std::string> pieces;
  for (int i = 0; i < 400; ++i) {
    // Sizes around a record's worth and a TCP segment's, each piece distinct.
    std::string p(700 + (i * 37) % 900, static_cast<char>('a' + i % 26));
    p += std::to_string(i);
    want += p;
    pieces.push_back(std::move(p));
  }
  error_code wec;
  size_t written = 0;
  auto write = Start([&]() -> asio::awaitable<void> {
    for (const std::string& p : pieces) {
      if ((wec = co_await server_->Write(asio::buffer(p)))) co_return;
      ++written;
    }
  });
  // The client starts late, so that the socket fills up first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(client.Read(want.size()), want);
  Await(write);
  EXPECT_FALSE(wec) << wec.message();
  EXPECT_EQ(written, pieces.size());
}

// Plaintext lengths of the records as they arrive (TLS 1.3 adds 17 bytes to each), until
// plaintext bytes came; raw keeps what belongs to later records (with keep, every record, for
// the client to decrypt yet).
std::vector<size_t> recordLengths(RawClient& client, size_t plaintext, std::string& raw,
                                  bool keep = false) {
  std::vector<size_t> lengths;
  size_t seen = 0, at = 0;
  while (seen < plaintext) {
    if (raw.size() >= at + 5) {
      size_t len =
          (static_cast<unsigned char>(raw[at + 3]) << 8) | static_cast<unsigned char>(raw[at + 4]);
      if (raw.size() >= at + 5 + len) {
        lengths.push_back(len - 17);
        seen += len - 17;
        if (keep) {
          at += 5 + len;
        } else {
          raw.erase(0, 5 + len);
        }
        continue;
      }
    }
    std::string more = client.RecvRaw();
    if (more.empty()) break;
    raw += more;
  }
  return lengths;
}

// A file range goes out whole behind the pieces given as its head, in several reads of the
// file (one range is longer than a read): a small head shares the file's first record, a head
// larger than a record goes before it; a file shorter than the range is an error once what it
// had has gone.
TEST_F(TlsStreamTest, WriteFileSendsTheHeadThenTheRange) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  std::string content(3 * TlsStream::kFileChunk + 5000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  int fd = ::memfd_create("file", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  struct Case {
    const char* name;
    std::vector<std::string> head;
    uint64_t offset, count;
    bool fails;  // the range runs past the end of the file
  };
  const Case cases[] = {
      {"small head in two pieces, range from inside the file",
       {"HTTP/1.1 200 OK\r\n", "\r\n"},
       7,
       200000,
       false},
      {"no head, the whole file", {}, 0, content.size(), false},
      {"head larger than a record", {std::string(TlsStream::kFullRecord + 10, 'h')}, 1, 10, false},
      {"head only", {"just a head"}, 0, 0, false},
      {"range past the end", {"h"}, content.size() - 10, 20, true},
  };
  ASSERT_NO_FATAL_FAILURE(TakeTickets(client));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    std::vector<asio::const_buffer> head;
    for (const std::string& piece : c.head) {
      want += piece;
      head.push_back(asio::buffer(piece));
    }
    want += content.substr(c.offset, c.count);
    error_code ec;
    bool holds = true;
    auto w = Start([&]() -> asio::awaitable<void> {
      ec = co_await server_->WriteFile(head, fd, c.offset, c.count);
      holds = server_->HoldsBuffers();
    });
    if (c.fails) {
      // What the file had still goes (want holds no more than that), then the error.
      EXPECT_EQ(client.Read(want.size()), want);
      Await(w);
      EXPECT_EQ(ec, boost::system::errc::io_error) << ec.message();
      continue;
    }
    if (&c == &cases[0]) {
      // A new connection's first record is a small one, and the head is in it.
      std::string raw;
      auto lengths = recordLengths(client, want.size(), raw, /*keep=*/true);
      ASSERT_FALSE(lengths.empty());
      EXPECT_EQ(lengths[0], TlsStream::kSmallRecord);
      client.FeedSsl(raw);
    }
    EXPECT_EQ(client.Read(want.size()), want);
    Await(w);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(holds);
  }
  ::close(fd);
}

TEST_F(TlsStreamTest, SmallRecordsFirstThenFullOnesAndSmallAgainAfterIdle) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  ASSERT_NO_FATAL_FAILURE(TakeTickets(client));
  std::this_thread::sleep_for(TlsStream::kIdleReset + std::chrono::milliseconds(100));
  std::string body(200 * 1024, 'b');
  std::string raw;
  for (int round = 0; round < 2; ++round) {
    auto w = Start([&]() -> asio::awaitable<void> { co_await server_->Write(asio::buffer(body)); });
    auto lengths = recordLengths(client, body.size(), raw);
    Await(w);
    size_t small =
        (TlsStream::kSmallRecordBytes + TlsStream::kSmallRecord - 1) / TlsStream::kSmallRecord;
    ASSERT_GT(lengths.size(), small) << round;
    for (size_t i = 0; i < small; ++i) EXPECT_EQ(lengths[i], TlsStream::kSmallRecord) << i;
    for (size_t i = small; i + 1 < lengths.size(); ++i) {
      EXPECT_EQ(lengths[i], TlsStream::kFullRecord) << i;
    }
    std::this_thread::sleep_for(TlsStream::kIdleReset + std::chrono::milliseconds(100));
  }
}

TEST_F(TlsStreamTest, BetweenOperationsNoBufferIsHeld) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  std::string got;
  error_code ec;
  auto read = ServerRead(5, &got, &ec);
  client.SendRaw(client.Seal("hello"));
  Await(read);
  ASSERT_EQ(got, "hello");
  bool holds = true;
  size_t pooled = 0;
  OnLoop([&]() -> asio::awaitable<void> {
    co_await server_->Write(asio::buffer(std::string(100000, 'w')));
    holds = server_->HoldsBuffers();
    pooled = TlsStream::PooledBuffers();
    co_return;
  });
  EXPECT_FALSE(holds);
  EXPECT_GE(pooled, 1u);  // given back to the thread's pool, not freed
  EXPECT_EQ(client.Read(100000).size(), 100000u);
}

// Reads in turns on a busy loop (another connection began something on it before each read):
// each read that finds nothing lets the loop go round, then looks again, and waits only when
// that look finds nothing either. Turns whose bytes come before the read (the look takes them),
// after it (the look misses and the read waits; missing twice in a row skips later looks), and
// larger than the input buffer all arrive whole and in order, and the peer's close_notify
// still ends the stream.
TEST_F(TlsStreamTest, ReadsInTurnsOnABusyLoopGetEveryTurnWhole) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  server_->ReadInTurns();
  struct Turn {
    size_t bytes;
    bool before_read;  // sent before the read begins, else some time after
  };
  const Turn turns[] = {{200, true}, {200, false}, {200, false}, {200, false},
                        {200, true}, {5000, true}, {200, false}, {3 * TlsStream::kInBytes, true},
                        {200, true}, {200, false}, {200, true}};
  int i = 0;
  for (const Turn& t : turns) {
    SCOPED_TRACE(i++);
    std::string msg(t.bytes, static_cast<char>('a' + i));
    if (t.before_read) {
      client.SendRaw(client.Seal(msg));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string got;
    error_code ec;
    OnLoop([]() -> asio::awaitable<void> {
      base::ReadAhead().Begin();  // another connection's request began on this loop
      co_return;
    });
    auto read = ServerRead(msg.size(), &got, &ec, 16384);
    if (!t.before_read) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      client.SendRaw(client.Seal(msg));
    }
    Await(read);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(got, msg);
    bool holds = true;
    OnLoop([&]() -> asio::awaitable<void> {
      holds = server_->HoldsBuffers();
      co_return;
    });
    EXPECT_FALSE(holds);
  }
  ExpectCloseNotifyEndsTheRead(client);
}

// A read in turns whose connection is closed while it lets the loop go round ends with an
// error rather than waiting on, and takes nothing from the descriptor's next owner.
TEST_F(TlsStreamTest, ClosingWhileAReadInTurnsYieldsEndsTheRead) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  server_->ReadInTurns();
  char buf[16];
  error_code ec;
  std::promise<void> ended;
  int pair[2] = {-1, -1};
  OnLoop([&]() -> asio::awaitable<void> {
    base::ReadAhead().Begin();  // another connection's request began on this loop
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto r = co_await server_->ReadSome(asio::buffer(buf));
          ec = r ? error_code() : r.error();
          ended.set_value();
        },
        asio::detached);
    // The read starts (nothing has come) and goes round the loop; the close comes meanwhile.
    co_await asio::post(io_, asio::use_awaitable);
    const int fd = server_->lowest_layer().native_handle();
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    error_code ignored;
    server_->lowest_layer().close(ignored);
    // The closed socket's number now stands for another socket, which holds bytes to take.
    EXPECT_EQ(::dup2(pair[0], fd), fd);
    ::close(pair[0]);
    pair[0] = fd;
    EXPECT_EQ(::send(pair[1], "next", 4, MSG_NOSIGNAL), 4);
  });
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(ec);
  char left[8];
  EXPECT_EQ(::recv(pair[0], left, sizeof left, MSG_DONTWAIT), 4);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A read told that the socket was seen readable (a wait of the caller's own) reads before it
// would wait: it gets what is there, still waits for what is not there yet (the readiness may
// have been part of a record, or nothing by now), and still tells the peer's end.
TEST_F(TlsStreamTest, AReadAfterSawReadableTakesWhatIsThereAndWaitsForTheRest) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  auto sawReadable = [&] {
    OnLoop([&]() -> asio::awaitable<void> {
      server_->SawReadable();
      co_return;
    });
  };
  struct Turn {
    const char* name;
    size_t before;  // bytes of the records sent before the read; the rest come some time after
  };
  const Turn turns[] = {
      {"all there", std::string::npos}, {"nothing there", 0}, {"a record cut", 7}};
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.name);
    std::string msg(300, t.name[0]);
    std::string records = client.Seal(msg);
    const size_t before = std::min(t.before, records.size());
    client.SendRaw(records.substr(0, before));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sawReadable();
    std::string got;
    error_code ec;
    auto read = ServerRead(msg.size(), &got, &ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    client.SendRaw(records.substr(before));
    Await(read);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, msg);
  }
  sawReadable();
  ExpectCloseNotifyEndsTheRead(client);
}

// A look that does not wait (TakeWaiting) keeps bytes that came for the next read, and holds
// no buffer when none came: nothing yet, or the peer's end, which the next read tells.
TEST_F(TlsStreamTest, TakeWaitingKeepsWhatCameForTheNextRead) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  ASSERT_NO_FATAL_FAILURE(TakeTickets(client));
  auto look = [&](bool* took, bool* holds) {
    OnLoop([&]() -> asio::awaitable<void> {
      *took = server_->TakeWaiting();
      *holds = server_->HoldsBuffers();
      co_return;
    });
  };
  bool took = true, holds = true;
  look(&took, &holds);
  EXPECT_FALSE(took);  // nothing yet
  EXPECT_FALSE(holds);
  client.SendRaw(client.Seal("next request"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  look(&took, &holds);
  EXPECT_TRUE(took);
  EXPECT_TRUE(holds);
  std::string got;
  error_code ec;
  auto read = ServerRead(12, &got, &ec);
  Await(read);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "next request");
  ::shutdown(client.fd(), SHUT_WR);  // the peer goes without a close_notify
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  look(&took, &holds);
  EXPECT_TRUE(took);
  EXPECT_FALSE(holds);
  got.clear();
  read = ServerRead(1, &got, &ec);
  Await(read);
  EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
}

// Looks that keep finding nothing are skipped for a while, the longer the more of them failed
// in a row, up to ReadAhead's count; one that finds bytes gives the next looks back at once.
TEST_F(TlsStreamTest, LooksThatKeepFindingNothingAreSkippedForAWhile) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  ASSERT_NO_FATAL_FAILURE(TakeTickets(client));
  // Skipped looks before each of the first failed looks in a row, then the cap for ever after.
  const size_t skips[] = {0, 0, 0, 1, 2, 4, 8, 16, 16};
  std::vector<size_t> seen;
  bool found_resets = false;
  OnLoop([&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < std::size(skips); ++i) {
      size_t skipped = 0;
      while (!server_->LookNow()) ++skipped;
      seen.push_back(skipped);
      EXPECT_FALSE(server_->TakeWaiting());
    }
    co_return;
  });
  EXPECT_EQ(seen, std::vector<size_t>(std::begin(skips), std::end(skips)));
  client.SendRaw(client.Seal("bytes"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  OnLoop([&]() -> asio::awaitable<void> {
    while (!server_->LookNow()) {
    }
    found_resets = server_->TakeWaiting();
    // Found: the next failed look skips nothing after it.
    char buf[8];
    auto r = co_await server_->ReadSome(asio::buffer(buf));
    EXPECT_TRUE(r && *r == 5);
    EXPECT_FALSE(server_->TakeWaiting());
    found_resets = found_resets && server_->LookNow();
  });
  EXPECT_TRUE(found_resets);
}

// When the server's session ticket reaches the client: a TLS 1.3 server keeps it for its first
// write (no client waits for it), and it arrives in one piece with that write's records; a
// TLS 1.2 server cannot wait, since its client waits for the flight the ticket is part of.
struct TicketCase {
  const char* name;
  int version;
  bool ticket_in_handshake;
};
class TlsStreamTicketTest : public TlsStreamTest,
                            public ::testing::WithParamInterface<TicketCase> {};

bool resumable(SSL* ssl) {
  SSL_SESSION* s = SSL_get_session(ssl);
  return s && SSL_SESSION_is_resumable(s);
}

TEST_P(TlsStreamTicketTest, TicketArrivesInTheHandshakeOrWithTheFirstWrite) {
  RawClient client(client_fd_, GetParam().version);
  Connect(client);
  ASSERT_EQ(SSL_version(client.ssl()), GetParam().version);
  EXPECT_EQ(resumable(client.ssl()), GetParam().ticket_in_handshake);
  pollfd p{client.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "the server sent something before its first write";
  error_code ec;
  OnLoop([&]() -> asio::awaitable<void> { ec = co_await server_->Write(asio::buffer("hi", 2)); });
  ASSERT_FALSE(ec) << ec.message();
  client.FeedSsl(client.RecvRaw());  // one receive: the ticket, if it waited, and the data
  char buf[8];
  size_t n = 0;
  ASSERT_EQ(SSL_read_ex(client.ssl(), buf, sizeof buf, &n), 1);
  EXPECT_EQ(std::string(buf, n), "hi");
  EXPECT_TRUE(resumable(client.ssl()));
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsStreamTicketTest,
                         ::testing::Values(TicketCase{"Tls13", TLS1_3_VERSION, false},
                                           TicketCase{"Tls12", TLS1_2_VERSION, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read while a write waits for the socket (the peer reads nothing for a while) takes what the
// peer sent and leaves the records still to go to that write, rather than wait for the peer to
// read them too; the write's bytes all arrive, in order, once the peer reads.
TEST_F(TlsStreamTest, AReadWhileAWriteWaitsDoesNotWaitForTheWrite) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  ASSERT_NO_FATAL_FAILURE(TakeTickets(client));
  std::string big(32 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  error_code wrote = asio::error::would_block;
  auto write =
      Start([&]() -> asio::awaitable<void> { wrote = co_await server_->Write(asio::buffer(big)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the socket fills
  std::string got;
  error_code ec;
  auto read = ServerRead(5, &got, &ec);
  client.SendRaw(client.Seal("hello"));
  ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the read waited for the write";
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(write.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(client.Read(big.size()), big);
  Await(write);
  EXPECT_FALSE(wrote) << wrote.message();
}

// WaitToRead returns once a read has something to give, holding no buffer while it waits: a
// whole record, the first part of one (the read then waits for the rest), or the peer's going
// without a close_notify (which the read then tells). A TLS 1.3 server's tickets, left by the
// handshake, go out before its first wait.
TEST_F(TlsStreamTest, WaitToReadReturnsOnceAReadHasSomethingToGive) {
  RawClient client(client_fd_, TLS1_3_VERSION);
  Connect(client);
  ASSERT_FALSE(resumable(client.ssl()));
  struct Case {
    const char* why;
    std::function<void()> send;  // what the client does while the server waits
    std::string want;            // what the read after the wait gives
    error_code err;              // or the error it tells instead
  };
  const Case cases[] = {
      {"a whole record", [&] { client.SendRaw(client.Seal("whole record")); }, "whole record", {}},
      {"half a record, then the rest",
       [&] {
         std::string records = client.Seal("split record");
         client.SendRaw(records.substr(0, records.size() / 2));
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
         client.SendRaw(records.substr(records.size() / 2));
       },
       "split record",
       {}},
      {"the peer going without a close_notify", [&] { ::shutdown(client.fd(), SHUT_WR); }, "",
       asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    error_code waited = asio::error::would_block, ec;
    std::string got;
    auto read = Start([&]() -> asio::awaitable<void> {
      waited = co_await server_->WaitToRead();
      char buf[64];
      auto r = co_await server_->ReadSome(asio::buffer(buf));
      if (r) {
        got.assign(buf, *r);
      } else {
        ec = r.error();
      }
    });
    if (&c == &cases[0]) {
      client.FeedSsl(client.RecvRaw());  // the tickets, sent before the wait
      char byte;
      size_t n = 0;
      EXPECT_NE(SSL_read_ex(client.ssl(), &byte, 1, &n), 1);
      EXPECT_TRUE(resumable(client.ssl()));
    }
    bool holds = true;
    OnLoop([&]() -> asio::awaitable<void> {
      holds = server_->HoldsBuffers();
      co_return;
    });
    EXPECT_FALSE(holds);
    EXPECT_EQ(waited, asio::error::would_block);  // still waiting: nothing came yet
    c.send();
    Await(read);
    EXPECT_FALSE(waited) << waited.message();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ec, c.err) << ec.message();
  }
}

}  // namespace
}  // namespace tarvex::platform::net
