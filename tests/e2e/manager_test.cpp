// Port listeners end to end: servers sharing a port chosen by the request's host, TLS alone on
// its port, TLS refused on a shared port, a port that cannot be opened, and name replacement.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// One server of the configuration: its name, port, and optional TLS files. Each serves
// /who.txt holding `tag`, so a reply tells which server answered.
struct ServerSpec {
  std::string name;
  int port;
  std::string tag;
  std::string cert = "";
  std::string key = "";
  // When set, the "port" member as written in the file instead of `port` (empty: no member).
  std::optional<std::string> port_member = std::nullopt;
};

// The TCP ports on which process pid holds a listening socket (IPv4 and IPv6).
std::set<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFile(table));
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode))  // 0A: LISTEN
        ports.insert(std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Sends bytes on a fresh connection and tells whether the server then closed it without a
// single byte back (as opposed to answering, or leaving it open until the wait runs out).
bool closedWithoutReply(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    closed = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  ::close(fd);
  return closed;
}

class ManagerE2E : public ::testing::Test {
 protected:
  // Starts a worker with these servers beside an admin server on a port of its own.
  void StartWorker(const std::vector<ServerSpec>& servers) {
    std::string list;
    for (const auto& s : servers) {
      std::string root = dir_.path() + "/www-" + s.tag;
      ::mkdir(root.c_str(), 0755);
      WriteFile(root + "/who.txt", s.tag);
      if (!list.empty()) list += ",";
      std::string port = s.port_member ? *s.port_member : R"("port":)" + std::to_string(s.port);
      list += R"({"name":")" + s.name + R"(",)" + port + (port.empty() ? "" : ",") +
              R"("certfile":")" + s.cert + R"(","keyfile":")" + s.key +
              R"(","Paths":[{"path":"/","root":")" + root + R"("}]})";
    }
    admin_port_ = FreePort();
    std::string config = R"({"admin":{"name":"admin","port":)" + std::to_string(admin_port_) +
                         R"(,"Paths":[]},"servers":[)" + list +
                         R"(],"logging":{"appenders":{"c":{"type":"console"}},)"
                         R"("categories":{"default":{"level":"debug","appenders":["c"]}}}})";
    proc_ = TarvexProcess::Start(dir_.path(), config);
    ASSERT_TRUE(proc_);
    ASSERT_TRUE(WaitForPort(admin_port_, 10s)) << proc_->Stdout() << proc_->Stderr();
  }

  // GET /who.txt on the port with the given Host field.
  HttpReply Who(int port, const std::string& host, bool tls = false, bool http2 = false) {
    HttpOptions o{
        .headers = {"Host: " + host},
        .http2 = http2,
        .timeout_ms = 5000,
    };
    return HttpRequest(
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/who.txt",
        o);
  }

  TempDir dir_;
  std::unique_ptr<TarvexProcess> proc_;
  int admin_port_ = 0;
};

TEST_F(ManagerE2E, SharedPortChoosesTheServerByHostPrefixAndClosesTheRestUnanswered) {
  int port = FreePort();
  StartWorker({{"a.example", port, "A"}, {"b.example", port, "B"}});
  ASSERT_TRUE(WaitForPort(port, 10s));
  struct Case {
    std::string host;
    std::string answer;  // "" = closed without any reply
  };
  const Case cases[] = {
      {"b.example:8080", "B"},  // a port after the name
      {"a.example.org", "A"},   // the name is a prefix of the host
      {"c.example", ""},        // no server's name
      {"A.EXAMPLE", ""},        // compared case included
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    HttpReply r = Who(port, c.host);
    if (c.answer.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.curl_code, CURLE_GOT_NOTHING);
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // Unanswered also on a raw connection: closed, with nothing at all sent back.
  EXPECT_TRUE(closedWithoutReply(port, "GET /who.txt HTTP/1.1\r\nHost: c.example\r\n\r\n"));
}

TEST_F(ManagerE2E, KeptAliveConnectionStaysWithTheServerOfItsFirstRequest) {
  int port = FreePort();
  StartWorker({{"a.example", port, "A"}, {"b.example", port, "B"}});
  ASSERT_TRUE(WaitForPort(port, 10s));
  std::string replies =
      RawExchange(port,
                  "GET /who.txt HTTP/1.1\r\nHost: a.example\r\n\r\n"
                  "GET /who.txt HTTP/1.1\r\nHost: b.example\r\nConnection: close\r\n\r\n");
  // Two replies, both from a.example.
  size_t first = replies.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos) << replies;
  size_t second = replies.find("HTTP/1.1 200", first + 1);
  ASSERT_NE(second, std::string::npos) << replies;
  EXPECT_TRUE(replies.substr(first, second - first).ends_with("\r\n\r\nA")) << replies;
  EXPECT_TRUE(replies.ends_with("\r\n\r\nA")) << replies;
}

TEST_F(ManagerE2E, TlsServerAloneOnItsPortAnswersHttp2AndHttp11) {
  std::string cert = WriteSelfSignedCert(dir_.path());
  ASSERT_NE(cert, "");
  int port = FreePort();
  StartWorker({{"secure", port, "S", cert, dir_.path() + "/key.pem"}});
  ASSERT_TRUE(WaitForPort(port, 10s));
  // Alone on its port, any host reaches it.
  HttpReply h2 = Who(port, "anything.example", /*tls=*/true, /*http2=*/true);
  EXPECT_EQ(h2.status, 200) << h2.curl_code;
  EXPECT_EQ(h2.body, "S");
  EXPECT_EQ(h2.http_version, CURL_HTTP_VERSION_2_0);
  HttpReply h1 = Who(port, "other", /*tls=*/true, /*http2=*/false);
  EXPECT_EQ(h1.status, 200) << h1.curl_code;
  EXPECT_EQ(h1.body, "S");
  EXPECT_EQ(h1.http_version, CURL_HTTP_VERSION_1_1);
}

TEST_F(ManagerE2E, TlsOnASharedPortIsClosedUnanswered) {
  std::string cert = WriteSelfSignedCert(dir_.path());
  ASSERT_NE(cert, "");
  std::string key = dir_.path() + "/key.pem";
  int port = FreePort();
  StartWorker({{"a.example", port, "A", cert, key}, {"b.example", port, "B", cert, key}});
  ASSERT_TRUE(WaitForPort(port, 10s));
  HttpReply r = Who(port, "a.example", /*tls=*/true);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.curl_code, CURLE_OK);
  // The start of a ClientHello is refused at once: the connection ends, with no bytes back.
  EXPECT_TRUE(
      closedWithoutReply(port, std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11)));
}

TEST_F(ManagerE2E, CertificateWithoutKeyIsServedPlain) {
  std::string cert = WriteSelfSignedCert(dir_.path());
  ASSERT_NE(cert, "");
  int cert_only = FreePort();
  int key_only = FreePort();
  StartWorker(
      {{"c", cert_only, "C", cert, ""}, {"k", key_only, "K", "", dir_.path() + "/key.pem"}});
  for (auto [port, tag] : {std::pair{cert_only, "C"}, std::pair{key_only, "K"}}) {
    ASSERT_TRUE(WaitForPort(port, 10s));
    HttpReply r = Who(port, "x");
    EXPECT_EQ(r.status, 200) << tag;
    EXPECT_EQ(r.body, tag);
  }
}

TEST_F(ManagerE2E, PortInUseLogsListenErrorWhileAnotherPortServes) {
  // Hold a port as another program would.
  int busy = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(busy, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  int busy_port = ntohs(addr.sin6_port);

  int free_port = FreePort();
  StartWorker({{"blocked", busy_port, "X"}, {"open", free_port, "O"}});
  ASSERT_TRUE(WaitForPort(free_port, 10s));
  EXPECT_EQ(Who(free_port, "open").body, "O");
  EXPECT_TRUE(proc_->WaitForOutput("Listen error:", 5s)) << proc_->Stdout();
  // The line alone tells which port is taken.
  const std::string line =
      "Listen error:listen tcp :" + std::to_string(busy_port) + ": bind: address already in use";
  EXPECT_NE(proc_->Stdout().find(line), std::string::npos) << proc_->Stdout();
  EXPECT_TRUE(proc_->Running());
  ::close(busy);
}

TEST_F(ManagerE2E, TwoServersWithOneNameOnOnePortTheLaterWins) {
  int port = FreePort();
  StartWorker({{"dup", port, "first"}, {"dup", port, "second"}});
  ASSERT_TRUE(WaitForPort(port, 10s));
  // One server on the port: it takes every connection, whatever the host.
  for (const char* host : {"dup", "unrelated"}) {
    HttpReply r = Who(port, host);
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, "second") << host;
  }
}

TEST_F(ManagerE2E, ServersWithoutAPortGetNoSocketWhileTheOthersServe) {
  const int first = FreePort(), second = FreePort(), quoted = FreePort();
  StartWorker({{"first", first, "F"},
               {"missing", 0, "M", "", "", ""},
               {"zero", 0, "Z"},
               {"text", 0, "T", "", "", R"("port":")" + std::to_string(quoted) + R"(")"},
               {"second", second, "S"}});
  ASSERT_TRUE(WaitForPort(first, 10s));
  ASSERT_TRUE(WaitForPort(second, 10s));
  EXPECT_EQ(Who(first, "first").body, "F");
  EXPECT_EQ(Who(second, "second").body, "S");
  for (const char* name : {"missing", "zero", "text"}) {
    EXPECT_TRUE(proc_->WaitForOutput(std::string("Server has no port, not served:") + name, 5s))
        << proc_->Stdout();
  }
  // Nothing else listens: no port picked by the kernel, and the quoted number is not read.
  EXPECT_EQ(ListeningPorts(proc_->pid()), (std::set<int>{admin_port_, first, second}));
}

}  // namespace
}  // namespace tarvex::test
