// The HTTP/1 server in process, on real sockets: libcurl as the client for keep-alive, chunked
// uploads, 100-continue and large replies; raw sockets for HTTP/1.0, pipelining, refusals and
// slow clients.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/server.h"
#include "platform/net/conn_mux.h"
#include "platform/net/event_loops.h"
#include "support/harness.h"
#include "support/test_server.h"

namespace tarvex::platform::http {
namespace {

using namespace std::chrono_literals;
using test::HttpOptions;
using test::HttpRequest;

// A blocking client socket to 127.0.0.1 with bounded waits; closed by its destructor.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // The bytes sent: fewer when the connection failed.
  size_t Send(std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent;
  }
  // Reads until the text has arrived, the peer closed, or the timeout passed.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (received.find(text) == std::string::npos) {
      if (!readSome(end)) return false;
    }
    return true;
  }
  // Reads until the peer closes; false when it did not within the timeout.
  bool ReadToClose(std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      if (!readSome(end) && !closed_) return false;
    }
    return true;
  }
  // Whether the peer ended the connection with a reset rather than a clean close.
  bool reset() const { return reset_; }
  std::string received;

 private:
  bool readSome(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      reset_ = n < 0 && errno == ECONNRESET;
      return false;
    }
    received.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  bool reset_ = false;
};

int countOf(const std::string& s, std::string_view what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The server under test: two event loops, a TCP listener on an ephemeral port, and a
// handler with a few routes.
class Http1E2E : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  void start(ServerOptions options, test::Protocol protocol = test::Protocol::kHttp1,
             test::TlsFiles tls = {}) {
    server_ = std::make_unique<test::TestServer>(protocol, makeHandler(), options, std::move(tls));
    port_ = server_->port();
  }
  void stop() { server_.reset(); }
  void restart(ServerOptions options) {
    stop();
    start(options);
  }

  HandlerPtr makeHandler() {
    return HandlerFunc([this](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu_);
        threads_.insert(std::this_thread::get_id());
      }
      if (r.url.path == "/file") {  // 8 MiB through SendFile: backpressure on a real socket
        int fd = ::open(file_path_.c_str(), O_RDONLY);
        if (fd < 0) {
          Error(w, "no file", 500);
          co_return;
        }
        w.GetHeader().Set("Content-Length", std::to_string(kFileSize));
        auto ec = co_await w.SendFile(fd, 0, kFileSize);
        ::close(fd);
        if (ec) ADD_FAILURE() << "SendFile: " << ec.message();
        co_return;
      }
      if (r.url.path == "/refuse") {  // answers without reading the body
        Error(w, "refused", 403);
        co_return;
      }
      if (r.url.path == "/big") {
        std::string piece(64 * 1024, 'b');
        for (int i = 0; i < 64; ++i) {  // 4 MiB, flushed as it goes: chunked
          w.Write(piece);
          if (co_await w.Flush()) co_return;
        }
        co_return;
      }
      auto body = co_await ReadAll(*r.body, 16 << 20);
      if (!body) {
        Error(w, body.error().message(), 400);
        co_return;
      }
      w.GetHeader().Set("X-Proto", r.proto);
      w.GetHeader().Set("X-Length", std::to_string(r.content_length));
      w.Write(r.method + " " + r.url.path + " " + std::to_string(body->size()) + ":" +
              body->substr(0, 32));
    });
  }

  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static constexpr uint64_t kFileSize = 8 << 20;
  static std::string fileContent() {
    std::string data(kFileSize, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    return data;
  }
  void writeFile() {
    file_path_ = files_.path() + "/blob";
    test::WriteFile(file_path_, fileContent());
  }

  test::TempDir files_;
  std::string file_path_;
  std::unique_ptr<test::TestServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::set<std::thread::id> threads_;
};

TEST_F(Http1E2E, CurlGetAndPost) {
  auto get = HttpRequest(url("/hello"));
  ASSERT_EQ(get.curl_code, CURLE_OK);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "GET /hello 0:");
  EXPECT_EQ(get.Header("Content-Length"), "13");
  EXPECT_EQ(get.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(get.Header("Date").empty());

  HttpOptions post{
      .method = "POST",
      .body = "payload",
  };
  auto reply = HttpRequest(url("/p"), post);
  EXPECT_EQ(reply.body, "POST /p 7:payload");
  EXPECT_EQ(reply.Header("X-Length"), "7");
}

TEST_F(Http1E2E, CurlReusesTheKeptAliveConnection) {
  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  std::string body;
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  long connects = -1;
  for (int i = 0; i < 3; ++i) {
    std::string u = url("/k" + std::to_string(i));
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, i == 0 ? 1 : 0) << "request " << i;
  }
  EXPECT_EQ(body, "GET /k0 0:GET /k1 0:GET /k2 0:");
  curl_easy_cleanup(c);
}

TEST_F(Http1E2E, ChunkedUploadAndChunkedReply) {
  HttpOptions up{
      .method = "POST",
      .headers = {"Transfer-Encoding: chunked"},
      .body = std::string(100000, 'u'),
  };
  auto reply = HttpRequest(url("/up"), up);
  ASSERT_EQ(reply.curl_code, CURLE_OK);
  EXPECT_EQ(reply.body.substr(0, 16), "POST /up 100000:");
  EXPECT_EQ(reply.Header("X-Length"), "-1");  // unknown until the body ends

  auto big = HttpRequest(url("/big"));
  ASSERT_EQ(big.curl_code, CURLE_OK);
  EXPECT_EQ(big.body.size(), 4u << 20);
  EXPECT_EQ(big.Header("Transfer-Encoding"), "chunked");
}

TEST_F(Http1E2E, SendFileDeliversTheWholeFile) {
  writeFile();
  auto reply = HttpRequest(url("/file"));
  ASSERT_EQ(reply.curl_code, CURLE_OK);
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(kFileSize));
  EXPECT_TRUE(reply.body == fileContent()) << "got " << reply.body.size() << " bytes";
  EXPECT_EQ(HttpRequest(url("/after")).body, "GET /after 0:");  // the server is still fine
}

TEST_F(Http1E2E, ContinueBeforeTheBody) {
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  c.Send("POST /c HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  EXPECT_EQ(c.received, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  ASSERT_TRUE(c.ReadUntil("POST /c 5:hello"));

  HttpOptions curl_continue;  // and libcurl's own handling of it
  curl_continue.method = "POST";
  curl_continue.headers = {"Expect: 100-continue"};
  curl_continue.body = "data";
  EXPECT_EQ(HttpRequest(url("/cc"), curl_continue).body, "POST /cc 4:data");
}

TEST_F(Http1E2E, Http10ClosesUnlessKeptAlive) {
  RawClient plain(port_);
  plain.Send("GET /old HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(plain.ReadToClose());
  EXPECT_NE(plain.received.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(plain.received.find("X-Proto: HTTP/1.0"), std::string::npos);
  EXPECT_TRUE(plain.received.ends_with("GET /old 0:"));

  RawClient kept(port_);
  kept.Send("GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(kept.ReadUntil("GET /1 0:"));
  EXPECT_NE(kept.received.find("Connection: keep-alive\r\n"), std::string::npos);
  kept.Send("GET /2 HTTP/1.0\r\n\r\n");  // no keep-alive this time: the last one
  ASSERT_TRUE(kept.ReadToClose());
  EXPECT_TRUE(kept.received.ends_with("GET /2 0:"));
}

TEST_F(Http1E2E, PipelinedRequestsInOrderOverTcp) {
  RawClient c(port_);
  std::string burst;
  for (int i = 0; i < 20; ++i) {
    burst += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  }
  burst += "GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  c.Send(burst);
  ASSERT_TRUE(c.ReadToClose());
  EXPECT_EQ(countOf(c.received, "HTTP/1.1 200 OK"), 21);
  size_t at = 0;
  for (int i = 0; i < 20; ++i) {
    size_t next = c.received.find("GET /p" + std::to_string(i) + " 0:", at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next;
  }
  EXPECT_TRUE(c.received.ends_with("GET /last 0:"));
}

TEST_F(Http1E2E, RefusalsOverTcp) {
  struct Case {
    const char* why;
    std::string request;
    const char* status;
  } cases[] = {
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"smuggling attempt",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "400"},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: t\r\nX: a\r\n\tb\r\n\r\n", "400"},
      {"head over 1 MiB",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string((1 << 20) + 10, 'x') + "\r\n\r\n",
       "431"},
  };
  for (const Case& c : cases) {
    RawClient client(port_);
    client.Send(c.request + "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(client.ReadToClose()) << c.why;
    EXPECT_TRUE(client.received.starts_with(std::string("HTTP/1.1 ") + c.status))
        << c.why << ": " << client.received.substr(0, 80);
    EXPECT_EQ(client.received.find("/smuggled"), std::string::npos) << c.why;
  }
}

// A client that sends a refused body whole before it reads (8 MiB: more than the socket
// buffers hold) can send it all and then reads the refusal and a clean end, not a reset.
TEST_F(Http1E2E, ABodyRefusedUnreadIsTakenInUntilTheClientStops) {
  const size_t size = 8 << 20;
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  const std::string head =
      "POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  EXPECT_EQ(client.Send(head + std::string(size, 'u')), head.size() + size)
      << "the send failed: the connection was reset";
  EXPECT_TRUE(client.ReadToClose());
  EXPECT_TRUE(client.received.starts_with("HTTP/1.1 403 Forbidden\r\n")) << client.received;
  EXPECT_FALSE(client.reset()) << "the reply was followed by a reset";
}

TEST_F(Http1E2E, SlowClientIsCutByTheHeadTimeout) {
  ServerOptions options{.head_timeout = 300ms};
  restart(options);
  RawClient c(port_);
  c.Send("GET / HTTP/1.1\r\nHo");  // then nothing more
  ASSERT_TRUE(c.ReadToClose(5s));
  EXPECT_TRUE(c.received.starts_with("HTTP/1.1 408 ")) << c.received;
  // A client that trickles bytes does not keep the head open past its deadline either.
  RawClient trickle(port_);
  trickle.Send("GET / HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    trickle.Send("X-A: b\r\n");
    closed = trickle.ReadToClose(100ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(Http1E2E, ConnectionsRunOnEveryLoopAndAreCounted) {
  int64_t before = LiveConnections();
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<RawClient>(port_));
      clients.back()->Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
      ASSERT_TRUE(clients.back()->ReadUntil("GET /x 0:"));
    }
    EXPECT_EQ(LiveConnections(), before + 4);
    std::lock_guard lock(mu_);
    EXPECT_EQ(threads_.size(), 2u);  // both event loops served connections
  }
  EXPECT_TRUE(test::WaitUntil([&] { return LiveConnections() == before; }, 5s));
}

// The same engine over TLS, when ALPN did not choose h2.
class Http1TlsE2E : public Http1E2E {
 protected:
  void SetUp() override {}
  void startTls(const std::string& cert, const std::string& key) {
    start({}, test::Protocol::kHttps, {cert, key});
  }
  bool serveDone() { return server_->Served(); }
  test::TempDir dir_;
};

TEST_F(Http1TlsE2E, ServesHttp11OverTls) {
  std::string cert = test::WriteSelfSignedCert(dir_.path());
  ASSERT_FALSE(cert.empty());
  startTls(cert, dir_.path() + "/key.pem");
  HttpOptions post{
      .method = "POST",
      .body = std::string(200000, 's'),
  };
  auto reply = HttpRequest("https://127.0.0.1:" + std::to_string(port_) + "/tls", post);
  ASSERT_EQ(reply.curl_code, CURLE_OK);
  EXPECT_EQ(reply.http_version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(reply.body.substr(0, 17), "POST /tls 200000:");
  writeFile();  // SendFile under TLS reads the file into a buffer
  auto file = HttpRequest("https://127.0.0.1:" + std::to_string(port_) + "/file");
  ASSERT_EQ(file.curl_code, CURLE_OK);
  EXPECT_TRUE(file.body == fileContent()) << "got " << file.body.size() << " bytes";
  // Plain text on the TLS port is no handshake: the connection just ends.
  RawClient plain(port_);
  plain.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(plain.ReadToClose());
  EXPECT_EQ(plain.received.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_FALSE(serveDone());
}

TEST_F(Http1TlsE2E, MissingCertificateIsReturnedAtOnce) {
  startTls(dir_.path() + "/none.pem", dir_.path() + "/none.key");
  EXPECT_TRUE(test::WaitUntil([&] { return serveDone(); }, 5s));
  EXPECT_TRUE(server_->ServeError());
}

}  // namespace
}  // namespace tarvex::platform::http
