// TLS in a real worker: session tickets that survive a worker's restart (the supervisor hands the
// ticket secret to each worker it starts), and large static files over HTTPS and HTTP/2 to a
// client that reads slower than the server sends, through socket buffers smaller than the file.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/harness.h"
#include "support/supervised.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBigFile = 6 << 20;

std::string bigContent() {
  std::string s(kBigFile, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// One TLS 1.3 connection that offers session (when not null), sends a GET and reads the reply
// to its end, so that the ticket that follows the handshake has come. The session it ends with
// (the new ticket) replaces *session; returns whether the handshake resumed, nullopt on failure.
std::optional<bool> getOverTls(int port, SSL_SESSION** session) {
  // One context for every connection: OpenSSL offers a session only to the context it came from.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    return c;
  }();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::optional<bool> resumed;
  SSL* ssl = SSL_new(ctx);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL_set_fd(ssl, fd);
    if (*session) SSL_set_session(ssl, *session);
    if (SSL_connect(ssl) == 1) {
      const std::string req = "GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
      std::string reply;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
      if (reply.find("200 OK") != std::string::npos) {
        resumed = SSL_session_reused(ssl) == 1;
        if (SSL_SESSION* s = SSL_get1_session(ssl)) {
          if (*session) SSL_SESSION_free(*session);
          *session = s;
        }
      }
    }
  }
  SSL_shutdown(ssl);  // an SSL freed without one leaves its session unusable
  SSL_free(ssl);
  close(fd);
  ERR_clear_error();
  return resumed;
}

class TlsWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    admin_port_ = FreePort();
    std::string cmd = "mkdir -p " + dir_.path() +
                      "/www && timeout 30 openssl req -x509 -newkey ec -pkeyopt "
                      "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost -keyout " +
                      dir_.path() + "/key.pem -out " + dir_.path() + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    WriteFile(dir_.path() + "/www/small.txt", "small\n");
    WriteFile(dir_.path() + "/www/big.bin", bigContent());
  }
  std::string config() const {
    return R"({"admin":{"name":"admin","port":)" + std::to_string(admin_port_) +
           R"(},"servers":[{"name":"tls","port":)" + std::to_string(port_) +
           R"(,"CertFile":"cert.pem","KeyFile":"key.pem","Paths":[{"path":"/","root":"www"}]}]})";
  }
  std::unique_ptr<TarvexProcess> start(const std::string& secret) {
    std::vector<std::string> env = {"_vigrel=g_dtask"};
    if (!secret.empty()) env.push_back("_vigrel_tickets=" + secret);
    auto p = TarvexProcess::Start(dir_.path(), config(), env);
    if (p) {
      EXPECT_TRUE(WaitForPort(port_, 10s)) << p->Stderr();
    }
    return p;
  }

  TempDir dir_;
  int port_ = 0;
  int admin_port_ = 0;
};

TEST_F(TlsWorker, TicketsResumeInTheWorkerThatGaveThemAndInOneWithTheSameSecret) {
  const std::string secret(64, 'a'), other(64, 'b');
  SSL_SESSION* session = nullptr;
  {
    auto a = start(secret);
    ASSERT_TRUE(a);
    EXPECT_EQ(getOverTls(port_, &session), false);  // first contact: a full handshake
    EXPECT_EQ(getOverTls(port_, &session), true);
    a->Signal(SIGTERM);
    ASSERT_TRUE(a->Wait(10s));
  }
  {
    auto b = start(secret);  // a successor given the same secret
    ASSERT_TRUE(b);
    EXPECT_EQ(getOverTls(port_, &session), true);
    b->Signal(SIGTERM);
    ASSERT_TRUE(b->Wait(10s));
  }
  {
    auto c = start(other);  // a different secret: the ticket means nothing, no failure either
    ASSERT_TRUE(c);
    EXPECT_EQ(getOverTls(port_, &session), false);
    EXPECT_EQ(getOverTls(port_, &session), true);
    c->Signal(SIGTERM);
    ASSERT_TRUE(c->Wait(10s));
  }
  {
    auto d = start("not hex");  // a bad secret is not used: the worker makes its own
    ASSERT_TRUE(d);
    EXPECT_EQ(getOverTls(port_, &session), false);
  }
  SSL_SESSION_free(session);
}

TEST_F(TlsWorker, TicketsResumeAcrossARestartUnderTheSupervisor) {
  Supervised daemon(dir_.path(), config());
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(WaitForPort(port_, 10s));
  SSL_SESSION* session = nullptr;
  ASSERT_TRUE(getOverTls(port_, &session).has_value());
  EXPECT_EQ(getOverTls(port_, &session), true);
  for (int round = 0; round < 2; ++round) {
    pid_t worker = daemon.Worker();
    ASSERT_NE(worker, 0);
    std::this_thread::sleep_for(1100ms);  // clear of the crash-loop delay
    kill(worker, SIGKILL);
    ASSERT_NE(daemon.WaitForNewWorker(worker, 10s), 0);
    ASSERT_TRUE(WaitForPort(port_, 10s));
    EXPECT_EQ(getOverTls(port_, &session), true) << "round " << round;
  }
  SSL_SESSION_free(session);
}

size_t appendBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

int smallReceiveBuffer(void*, curl_socket_t fd, curlsocktype) {
  int bytes = 32 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  return CURL_SOCKOPT_OK;
}

TEST_F(TlsWorker, LargeFileReachesASlowReaderWhole) {
  auto worker = start("");
  ASSERT_TRUE(worker);
  const std::string want = bigContent();
  for (long version : {CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2TLS}) {
    SCOPED_TRACE(version == CURL_HTTP_VERSION_1_1 ? "HTTPS/1.1" : "HTTP/2");
    CURL* curl = curl_easy_init();
    std::string body;
    std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/big.bin";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 16384L);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, smallReceiveBuffer);
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(8 << 20));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0, used = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &used);
    curl_easy_cleanup(curl);
    ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(used,
              version == CURL_HTTP_VERSION_1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_0);
    ASSERT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want) << "the bytes differ";
  }
}

}  // namespace
}  // namespace tarvex::test
