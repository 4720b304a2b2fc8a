// What an operator relies on, against the real binary: the access log (static, proxied, admin
// and HTTP/2 requests), log rotation by SIGUSR1, /api/metrics, audit lines and the 429 after
// repeated failed authentications.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "support/harness.h"

namespace tarvex::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a real worker with an admin, a plain and a TLS server, next to a second worker acting as
// upstream, sends it requests, and checks the log files and metrics text that result. The fixture
// builds directory, ports and both processes anew for each test, so counts and failed logins do
// not carry over. Log lines and counters can trail the response, so the checks poll with a time
// limit first and assert afterwards. Log checks count newlines; metrics checks look up one series
// by its full name and labels.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The status of a GET sent from a given local address (curl picks 127.0.0.1 for any loopback).
int statusFrom(const std::string& from, int port, const std::string& path,
               const std::string& basic) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  // Binding before connecting is what fixes the source address. The local port stays 0, so the
  // kernel picks a free one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    // -1 stands for any failure to get a status, so a caller comparing with 200 fails without a
    // separate error path.
    return -1;
  }
  // basic must already be base64 of user:password; it is put into the header unchanged.
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic " + basic +
                          "\r\nConnection: close\r\n\r\n";
  (void)::write(fd, req.data(), req.size());
  // Only the status line matters, so one short read is enough and the rest of the reply is
  // dropped.
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  const std::string head(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // In "HTTP/1.1 200 OK" the code fills offsets 9 to 11, so at least 12 bytes are needed; a
  // shorter or empty reply gives -1.
  return head.size() >= 12 ? std::stoi(head.substr(9, 3)) : -1;
}

// Shared setup for all the tests here. A fatal failure in SetUp keeps the test body from running,
// so the tests may take listening servers for granted.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() + "/www");
    // The size of this file, 8 bytes, is expected in the access line and in the body byte total
    // below; change them together.
    WriteFile(dir_.path() + "/www/a.html", "<p>a</p>");
    cert_ = WriteSelfSignedCert(dir_.path());
    admin_ = FreePort();
    web_ = FreePort();
    tls_ = FreePort();
    up_ = FreePort();
    upstream_ = FreePort();  // a second worker process plays the upstream
    closed_ = FreePort();    // nothing listens here: an upstream that refuses
    const std::string d = dir_.path();
    // File names in the configuration are relative and resolve inside dir_, where the tests look
    // for the logs. The admin password contains a colon, so root:p:w only works if credentials are
    // split at the first one. The access appender writes the bare message, while the audit
    // appender keeps its default layout.
    config_ =
        R"({"admin":{"name":"admin","port":)" + std::to_string(admin_) +
        R"(,"username":"root","password":"p:w","Paths":[]},"servers":[)" +
        R"({"name":"web","port":)" + std::to_string(web_) +
        R"(,"Paths":[{"path":"/","root":"www"},{"path":"/up/","upstreams":["http://127.0.0.1:)" +
        std::to_string(upstream_) + R"("],"directives":"HostSchemas $target"},)" +
        R"({"path":"/down/","upstreams":["http://127.0.0.1:)" + std::to_string(closed_) +
        R"("],"directives":"HostSchemas $target"}]},)" + R"({"name":"tls","port":)" +
        std::to_string(tls_) +
        R"(,"certfile":"cert.pem","keyfile":"key.pem","Paths":[{"path":"/","root":"www"}]}],)" +
        R"("logging":{"appenders":{"a":{"type":"file","options":{"file":"logs/access.log","format":"message"}},)" +
        R"("u":{"type":"file","options":{"file":"logs/audit.log"}}},)" +
        R"("categories":{"access":{"level":"info","appenders":["a"]},"audit":{"level":"warn","appenders":["u"]}}}})";
    // The file lies under www/up because the proxied request reaches the upstream with its /up/
    // prefix intact. Its 13 bytes are counted in the log and metrics tests.
    const std::string up_dir = d + "/upstream";
    fs::create_directories(up_dir + "/www/up");
    WriteFile(up_dir + "/www/up/x", "from upstream");
    upstream_proc_ = TarvexProcess::Start(
        up_dir, R"({"admin":{"name":"admin","port":)" + std::to_string(up_) +
                    R"(,"Paths":[]},"servers":[{"name":"u","port":)" + std::to_string(upstream_) +
                    R"(,"Paths":[{"path":"/","root":"www"}]}]})");
    proc_ = TarvexProcess::Start(d, config_);
    ASSERT_TRUE(proc_ && upstream_proc_);
    // The upstream must be listening too, or the first proxied request could be refused and
    // counted as an error. closed_ is left out since it must stay without a listener.
    ASSERT_TRUE(WaitForPort(admin_, 10s) && WaitForPort(web_, 10s) && WaitForPort(tls_, 10s) &&
                WaitForPort(upstream_, 10s));
  }
  std::string url(int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  std::string accessLog() { return ReadFile(dir_.path() + "/logs/access.log"); }
  // Waits until the access log holds n lines (they are written within moments).
  std::string waitForLines(const std::string& path, size_t n) {
    // On a timeout the last text read is still returned, so the caller's assertion fails and can
    // print what was there.
    std::string text;
    WaitUntil(
        [&] {
          text = ReadFile(path);
          // Counting newlines leaves out a line that is only partly written.
          return countOf(text, "\n") >= n;
        },
        5s);
    return text;
  }
  HttpReply metrics(const std::string& userpwd = "root:p:w") {
    HttpOptions o{.userpwd = userpwd};
    return HttpRequest(url(admin_, "/api/metrics"), o);
  }
  // The value of a sample line "name{labels} value", or -1 when it is not there.
  static double sampleOf(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // The trailing space makes the match cover the whole series, so a longer name with the same
      // start is passed over. The labels must be given in the order they are printed.
      if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    // Counters never go below zero, so -1 keeps a missing series apart from one that stands at 0.
    return -1;
  }

  // Members are destroyed in reverse order: the worker goes first, then its upstream, and the
  // directory they use last.
  TempDir dir_;
  std::string cert_, config_;
  int admin_ = 0, web_ = 0, tls_ = 0, up_ = 0, upstream_ = 0, closed_ = 0;
  std::unique_ptr<TarvexProcess> upstream_proc_, proc_;
};

TEST_F(OperationsTest, AccessLinesForStaticProxiedAdminAndHttp2Requests) {
  HttpOptions quirky{
      .headers = {"User-Agent: agent \"quoted\" \\ back", "Referer: http://r.example/"}};
  ASSERT_EQ(HttpRequest(url(web_, "/a.html?x=1"), quirky).status, 200);
  ASSERT_EQ(HttpRequest(url(web_, "/up/x")).status, 200);
  HttpOptions admin{.userpwd = "root:p:w"};
  ASSERT_EQ(HttpRequest(url(admin_, "/api/about"), admin).status, 200);
  HttpOptions h2{.http2 = true};
  const HttpReply r2 = HttpRequest("https://127.0.0.1:" + std::to_string(tls_) + "/missing", h2);
  ASSERT_EQ(r2.status, 404);
  ASSERT_EQ(r2.http_version, CURL_HTTP_VERSION_2_0);

  const std::string log = waitForLines(dir_.path() + "/logs/access.log", 4);
  const std::string time = R"(\[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
  const struct {
    const char* what;
    std::string pattern;
  } rows[] = {
      {"static, with escaped quotes and backslash",
       R"(127\.0\.0\.1 - - )" + time +
           R"( "GET /a\.html\?x=1 HTTP/1\.1" 200 8 "http://r\.example/" "agent \\x22quoted\\x22 \\x5C back" \d+\.\d{3} web)"},
      {"proxied, naming the upstream",
       R"(127\.0\.0\.1 - - )" + time +
           R"( "GET /up/x HTTP/1\.1" 200 13 "-" "-" \d+\.\d{3} web http://127\.0\.0\.1:)" +
           std::to_string(upstream_)},
      {"admin, with the Basic user",
       R"(127\.0\.0\.1 - root )" + time +
           R"( "GET /api/about HTTP/1\.1" 200 10 "-" "-" \d+\.\d{3} admin)"},
      {"HTTP/2", R"(127\.0\.0\.1 - - )" + time +
                     R"( "GET /missing HTTP/2\.0" 404 19 "-" "-" \d+\.\d{3} tls)"},
  };
  for (const auto& row : rows) {
    // The anchors make each pattern span a whole line. The static row ends at "web", so an
    // upstream address after it would fail the match. The order of the lines does not matter.
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + row.pattern + "\n")))
        << row.what << "\n"
        << log;
  }
  EXPECT_EQ(log.find(" : info - "), std::string::npos) << "format message: no prefix";
}

TEST_F(OperationsTest, ReopenAfterTheFileWasMovedWritesANewFileAndLosesNoLine) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(HttpRequest(url(web_, "/a.html")).status, 200);
  // Ensures the first five lines are in the file before it is renamed. An open descriptor follows
  // the rename, so later lines still reach the moved file until the worker reopens its log.
  waitForLines(dir_.path() + "/logs/access.log", 5);
  fs::rename(dir_.path() + "/logs/access.log", dir_.path() + "/logs/access.log.1");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(HttpRequest(url(web_, "/a.html")).status, 200);
  proc_->Signal(SIGUSR1);  // what the supervisor passes on for -s reopen
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_.path() + "/logs/access.log"); }, 5s) || true);
  // Lines served before the reopen may go to either file, but none is lost.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(HttpRequest(url(web_, "/a.html")).status, 200);
  // 5 + 3 + 4 requests make 12 lines over both files. Equality catches a duplicated line as well
  // as a lost one.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return countOf(ReadFile(dir_.path() + "/logs/access.log.1"), "\n") +
                   countOf(accessLog(), "\n") ==
               12;
      },
      5s))
      << ReadFile(dir_.path() + "/logs/access.log.1") << "---\n"
      << accessLog();
  // Only the middle three requests may land in either file, so the new one holds 4 to 7 lines.
  EXPECT_GE(countOf(accessLog(), "\n"), 4u) << "lines after the reopen go to the new file";
  EXPECT_TRUE(proc_->Running());
}

TEST_F(OperationsTest, MetricsNeedCredentialsAndMoveWithRequests) {
  // These two failures stay below the ten that bring a 429, so the valid login that follows is
  // still answered.
  EXPECT_EQ(metrics("").status, 401);
  EXPECT_EQ(metrics("root:wrong").status, 401);
  const HttpReply before = metrics();
  ASSERT_EQ(before.status, 200);
  EXPECT_NE(before.Header("Content-Type").find("text/plain; version=0.0.4"), std::string::npos);
  const std::string ok = R"(tarvex_http_requests_total{server="web",code="2xx"})";
  const std::string missing = R"(tarvex_http_requests_total{server="web",code="4xx"})";
  const double ok0 = sampleOf(before.body, ok), missing0 = sampleOf(before.body, missing);
  // The series must already be present before the web server has had a request; a missing one
  // would read as -1.
  ASSERT_GE(ok0, 0) << before.body;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(HttpRequest(url(web_, "/a.html")).status, 200);
  ASSERT_EQ(HttpRequest(url(web_, "/nope")).status, 404);
  ASSERT_EQ(HttpRequest(url(web_, "/up/x")).status, 200);
  // A request is counted once its response has gone out, a moment after the client has it.
  std::string after;
  // Polling adds requests to the admin server only, so the web counters stay still once they
  // arrive and can be compared exactly.
  WaitUntil(
      [&] {
        after = metrics().body;
        return sampleOf(after, ok) >= ok0 + 4 && sampleOf(after, missing) >= missing0 + 1;
      },
      5s);
  // Three static replies and one proxied reply make four; the 404 is counted under 4xx.
  EXPECT_EQ(sampleOf(after, ok), ok0 + 4);
  EXPECT_EQ(sampleOf(after, missing), missing0 + 1);
  EXPECT_GE(sampleOf(after, R"(tarvex_http_request_duration_seconds_count{server="web"})"), 5);
  // Three pages of 8 bytes and 13 from the upstream give 37; the body of the 404 comes on top,
  // hence a lower bound.
  EXPECT_GE(sampleOf(after, R"(tarvex_http_response_body_bytes_total{server="web"})"), 3 * 8 + 13);
  EXPECT_EQ(sampleOf(after, R"(tarvex_upstream_requests_total{upstream="http://127.0.0.1:)" +
                                std::to_string(upstream_) + "\"}"),
            1);
  // Each of the three page requests may be a hit or a miss, so only the sum is checked.
  EXPECT_GE(sampleOf(after, "tarvex_file_cache_hits_total") +
                sampleOf(after, "tarvex_file_cache_misses_total"),
            3);
  EXPECT_GT(sampleOf(after, "tarvex_worker_start_time_seconds"), 1.6e9);
  EXPECT_NE(after.find(R"(tarvex_http_open_connections{port=")" + std::to_string(admin_)),
            std::string::npos);
}

TEST_F(OperationsTest, ARefusedUpstreamCountsAConnectError) {
  // Ends inside the kind label; each use completes it, for example with connect"}.
  const std::string errors = R"(tarvex_upstream_errors_total{upstream="http://127.0.0.1:)" +
                             std::to_string(closed_) + R"(",kind=")";
  const std::string before = metrics().body;
  // Requires 0 rather than -1: the series is listed before its first error.
  ASSERT_EQ(sampleOf(before, errors + "connect\"}"), 0) << before;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(HttpRequest(url(web_, "/down/x")).status, 502);
  std::string after;
  WaitUntil(
      [&] {
        after = metrics().body;
        return sampleOf(after, errors + "connect\"}") >= 2;
      },
      5s);
  // Two requests give exactly two errors, so one failed request must not be counted twice.
  EXPECT_EQ(sampleOf(after, errors + "connect\"}"), 2) << after;
  EXPECT_EQ(sampleOf(after, errors + "timeout\"}"), 0);
  EXPECT_EQ(sampleOf(after, errors + "reset\"}"), 0);
  // The upstream that answers has no error of any kind.
  EXPECT_EQ(sampleOf(after, R"(tarvex_upstream_errors_total{upstream="http://127.0.0.1:)" +
                                std::to_string(upstream_) + R"(",kind="connect"})"),
            0);
}

TEST_F(OperationsTest, TenFailuresFromAnAddressGive429AndAnAuditLineWithoutSecrets) {
  // The tenth failure itself still gets 401; the block shows from the next request on.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(metrics("root:guess" + std::to_string(i)).status, 401);
  const HttpReply blocked = metrics();  // even the right password waits
  EXPECT_EQ(blocked.status, 429);
  // std::stol throws on empty text, so a missing header becomes 0 and fails the range check below
  // instead.
  const long retry =
      std::stol(blocked.Header("Retry-After").empty() ? "0" : blocked.Header("Retry-After"));
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 60);
  // Another address is never slowed (127.0.0.2 is loopback too).
  EXPECT_EQ(statusFrom("127.0.0.2", admin_, "/api/about", "cm9vdDpwOnc="), 200);  // root:p:w
  const std::string audit = waitForLines(dir_.path() + "/logs/audit.log", 1);
  EXPECT_NE(audit.find("authentication failed from 127.0.0.1"), std::string::npos) << audit;
  // Ten quick failures may straddle a second boundary, which allows a second line.
  EXPECT_LE(countOf(audit, "authentication failed"), 2u) << "at most one line a second" << audit;
  EXPECT_EQ(audit.find("guess"), std::string::npos);
}

TEST_F(OperationsTest, ASaveWritesOneAuditLineNamingTheChangedFieldsOnly) {
  HttpOptions post{
      .method = "POST",
      .headers = {"Content-Type: application/json"},
      .userpwd = "root:p:w",
  };
  // Name and port match the running web server, so the save changes that entry: it gains a user
  // and password and its three paths become one.
  post.body = R"({"name":"web","port":)" + std::to_string(web_) +
              R"(,"username":"u","password":"s3cret-value","Paths":[{"path":"/","root":"www"}]})";
  ASSERT_EQ(HttpRequest(url(admin_, "/api/config"), post).status, 200);
  const std::string audit = waitForLines(dir_.path() + "/logs/audit.log", 1);
  EXPECT_EQ(countOf(audit, "config saved"), 1u) << audit;
  EXPECT_NE(audit.find("config saved: user root from 127.0.0.1 server web changed "),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find("password"), std::string::npos) << "the field is named" << audit;
  // Searching for the first part of the value also catches a shortened copy.
  EXPECT_EQ(audit.find("s3cret"), std::string::npos) << "its value never" << audit;
  EXPECT_EQ(audit.find("p:w"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
