// Restarts that no client notices, end to end: a reload and a saved change under load lose no
// request and refuse no connection, a successor that cannot start leaves the old worker
// serving, a long download and an HTTP/2 stream started before a reload complete, a stopped
// worker with only idle connections ends at once, two launchers at once leave one supervisor,
// and concurrent saves keep every stored password.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/supervised.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// One GET on a handle that keeps its connection between calls (keep-alive, as a browser does).
struct Getter {
  CURL* curl = curl_easy_init();
  // Called in the transfer's thread after each piece of the body with the count so far.
  std::function<void(size_t)> on_body;
  size_t* bytes_ = nullptr;
  ~Getter() { curl_easy_cleanup(curl); }
  static size_t discard(char*, size_t size, size_t n, void* self) {
    Getter& g = *static_cast<Getter*>(self);
    *g.bytes_ += size * n;
    if (g.on_body) g.on_body(*g.bytes_);
    return size * n;
  }
  // The status, or 0 with the libcurl error in *error.
  long Get(const std::string& url, size_t* bytes, CURLcode* error) {
    *bytes = 0;
    bytes_ = bytes;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    *error = curl_easy_perform(curl);
    long status = 0;
    if (*error == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

// Requests in a loop from several threads until stopped: keep-alive handles and a new
// connection per request, so that both a connection that is closed after its response and one
// that waits in the backlog are tried.
class Load {
 public:
  explicit Load(std::string url) : url_(std::move(url)) {
    for (int i = 0; i < 6; ++i) {
      threads_.emplace_back([this, fresh = i % 2 == 1] { run(fresh); });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  int ok() const { return ok_; }
  int failed() const { return failed_; }
  std::string firstFailure() {
    std::lock_guard lock(mu_);
    return first_failure_;
  }

 private:
  void run(bool fresh) {
    std::unique_ptr<Getter> getter;
    while (!stop_) {
      if (!getter || fresh) getter = std::make_unique<Getter>();
      size_t bytes = 0;
      CURLcode error = CURLE_OK;
      long status = getter->Get(url_, &bytes, &error);
      if (status == 200 && bytes == 1024) {
        ++ok_;
        continue;
      }
      ++failed_;
      std::lock_guard lock(mu_);
      if (first_failure_.empty())
        first_failure_ = "status " + std::to_string(status) + ", " + curl_easy_strerror(error);
    }
  }

  std::string url_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0}, failed_{0};
  std::mutex mu_;
  std::string first_failure_;
  std::vector<std::thread> threads_;
};

class Restarts : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_port_ = FreePort();
    port_ = FreePort();
    std::filesystem::create_directories(dir_.path() + "/www");
    WriteFile(dir_.path() + "/www/1k", std::string(1024, 'x'));
  }

  std::string staticServer() const {
    return R"({"name":"static","port":)" + std::to_string(port_) +
           R"(,"Paths":[{"path":"/","root":"www","default":"1k"}]})";
  }
  std::string config(const std::string& admin_extra = "", const std::string& more = "") const {
    return R"({"logging":{"appenders":{"f":{"type":"file","options":{"file":"t.log"}}},)"
           R"("categories":{"default":{"level":"debug","appenders":["f"]}}},)"
           R"("admin":{"name":"admin","port":)" +
           std::to_string(admin_port_) + admin_extra + R"(},"servers":[)" + staticServer() + more +
           "]}";
  }
  std::string log() const { return ReadFile(dir_.path() + "/t.log"); }
  std::string url(const std::string& path = "/1k") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  HttpReply post(const std::string& record, const std::string& userpwd = "") {
    HttpOptions o{
        .method = "POST",
        .headers = {"Content-Type: application/json"},
        .body = record,
        .userpwd = userpwd,
    };
    return HttpRequest("http://127.0.0.1:" + std::to_string(admin_port_) + "/api/config", o);
  }
  void reload() {
    RunResult r = test::Run(dir_.path(), "", {}, {"-s", "reload"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Waits for the hand-over that follows a reload or a save: `old` gone, one worker serving.
  pid_t handedOver(Supervised& daemon, pid_t old) {
    EXPECT_TRUE(WaitUntil([&] { return !Alive(old); }, 15s)) << "the old worker still runs";
    pid_t next = daemon.WaitForNewWorker(old, 10s);
    EXPECT_GT(next, 0);
    return next;
  }

  // A worker other than `first` runs (the successor of a reload, while `first` may still drain;
  // Worker() may name either then).
  static bool successorRuns(Supervised& daemon, pid_t first) {
    return WaitUntil(
        [&] {
          for (pid_t child : ChildrenOf(daemon.supervisor()))
            if (child != first && Alive(child)) return true;
          return false;
        },
        15s);
  }

  TempDir dir_;
  int admin_port_ = 0;
  int port_ = 0;
};

TEST_F(Restarts, AReloadAndASaveUnderSteadyLoadLoseNoRequestAndRefuseNone) {
  Supervised daemon(dir_.path(), config());
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(WaitForPort(port_, 10s));
  pid_t first = daemon.Worker();
  Load load(url());
  std::this_thread::sleep_for(300ms);
  reload();
  pid_t second = handedOver(daemon, first);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(post(staticServer()).status, 200);
  handedOver(daemon, second);
  std::this_thread::sleep_for(300ms);
  load.Stop();
  EXPECT_EQ(load.failed(), 0) << load.firstFailure();
  EXPECT_GT(load.ok(), 100);
  // The same lines as a restart always logged: one start each, "Stop it" and "Exit" only for
  // the control signal.
  std::string l = log();
  EXPECT_EQ(CountOf(l, "Starting new task"), 3u) << l;
  EXPECT_EQ(CountOf(l, "Stop it"), 1u) << l;
  EXPECT_EQ(CountOf(l, "Server : info - Exit"), 1u) << l;
  EXPECT_EQ(CountOf(l, "daemon : error"), 0u) << l;
}

TEST_F(Restarts, ASuccessorThatCannotStartLeavesTheOldWorkerServing) {
  // A port another process listens on (IPv6 any, IPv4 mapped: where Tarvex would listen).
  int held = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  int off = 0, on = 1;
  setsockopt(held, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  const int held_port = ntohs(addr.sin6_port);

  Supervised daemon(dir_.path(), config());
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(WaitForPort(port_, 10s));
  // A server that starts, on a port of its own: each failed successor below names that port
  // differently, and the socket must stay for the worker that serves it.
  const int own_port = FreePort();
  const std::string starts =
      R"({"name":"broken","port":)" + std::to_string(own_port) + R"(,"Paths":[]})";
  // The worker is named before the save: during the hand-over both run, and either may be found.
  const pid_t before = daemon.Worker();
  EXPECT_EQ(post(starts).status, 200);
  pid_t serving = handedOver(daemon, before);
  ASSERT_TRUE(WaitForPort(own_port, 10s));
  struct Case {
    const char* why;
    std::string record;
  };
  const Case cases[] = {
      {"a port held by another process",
       R"({"name":"broken","port":)" + std::to_string(held_port) + R"(,"Paths":[]})"},
      {"a certificate that is not there",
       R"({"name":"broken","port":)" + std::to_string(own_port) +
           R"(,"certfile":"missing.pem","keyfile":"missing.key","Paths":[]})"},
  };
  size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(post(c.record).status, 200);
    ++failures;
    EXPECT_TRUE(WaitUntil([&] { return CountOf(log(), "daemon : error") == failures; }, 15s))
        << log();
    // The successor is gone, the old worker serves on.
    EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(daemon.supervisor()).size() == 1; }, 15s));
    EXPECT_EQ(daemon.Worker(), serving);
    EXPECT_EQ(HttpRequest(url()).status, 200);
  }
  // The worker whose successors failed is no longer being replaced: when a reload stops it,
  // its end is logged as any stopped worker's is (each failed successor logged its own).
  const std::string exit_line = "Server : info - Exit";
  const size_t exits = CountOf(log(), exit_line);
  WriteFile(dir_.path() + "/config.json", config("", "," + starts));
  reload();
  serving = handedOver(daemon, serving);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(log(), exit_line) == exits + 1; }, 10s)) << log();
  // A configuration that starts again is handed over to, its port's socket still held.
  EXPECT_EQ(post(starts).status, 200);
  handedOver(daemon, serving);
  EXPECT_EQ(HttpRequest(url()).status, 200);
  EXPECT_EQ(CountOf(log(), "daemon : error"), failures) << log();
  EXPECT_EQ(CountOf(log(), exit_line), exits + 1) << "a saved change ends its worker quietly";
  EXPECT_TRUE(WaitForPort(own_port, 10s));
  close(held);
}

// A download the client takes slowly (about 2 s), with a reload in the middle.
TEST_F(Restarts, ALongDownloadStartedBeforeAReloadCompletes) {
  const size_t size = 8 << 20;
  WriteFile(dir_.path() + "/www/big", std::string(size, 'b'));
  Supervised daemon(dir_.path(), config());
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(WaitForPort(port_, 10s));
  pid_t first = daemon.Worker();
  size_t got = 0;
  long status = 0;
  std::thread download([&] {
    Getter g;
    curl_easy_setopt(g.curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(4 << 20));
    CURLcode error;
    status = g.Get(url("/big"), &got, &error);
  });
  std::this_thread::sleep_for(500ms);
  reload();
  EXPECT_GT(daemon.WaitForNewWorker(0, 10s), 0);
  download.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, size);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(first); }, 15s)) << "the old worker ends after it";
}

// Log rotation during a drain: the old worker's last lines (the download's access line among
// them) go to the new file, not to the one that was moved away.
TEST_F(Restarts, AReopenReachesAWorkerStillDrainingAfterAReload) {
  // Larger than the socket buffers can hold, and the client stops reading at its first bytes
  // until the reopen has been sent: the old worker is still sending it meanwhile.
  const size_t size = 64 << 20;
  WriteFile(dir_.path() + "/www/big", std::string(size, 'r'));
  Supervised daemon(dir_.path(), config());
  ASSERT_TRUE(daemon.ok() && WaitForPort(port_, 10s));
  const pid_t first = daemon.Worker();
  std::atomic<bool> receiving{false}, reopened{false};
  size_t got = 0;
  long status = 0;
  std::thread download([&] {
    Getter g;
    g.on_body = [&](size_t) {
      if (!receiving.exchange(true)) WaitUntil([&] { return reopened.load(); }, 20s);
    };
    CURLcode error;
    status = g.Get(url("/big"), &got, &error);
  });
  EXPECT_TRUE(WaitUntil([&] { return receiving.load(); }, 10s));
  reload();
  EXPECT_TRUE(successorRuns(daemon, first));
  // The successor reports ready and the old worker is stopped within moments; wait for its
  // "Exit", logged before the rotation.
  EXPECT_TRUE(WaitUntil([&] { return CountOf(log(), "Server : info - Exit") == 1; }, 10s));
  std::filesystem::rename(dir_.path() + "/t.log", dir_.path() + "/t.log.1");
  RunResult r = test::Run(dir_.path(), "", {}, {"-s", "reopen"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::this_thread::sleep_for(200ms);  // the signal goes on from the supervisor to the workers
  EXPECT_TRUE(Alive(first)) << "the old worker drains while the download runs";
  reopened = true;
  download.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got, size);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(first); }, 15s));
  EXPECT_EQ(CountOf(ReadFile(dir_.path() + "/t.log.1"), "GET /big"), 0u);
  EXPECT_EQ(CountOf(log(), "GET /big"), 1u) << log();
}

size_t collectText(CURL*, curl_infotype type, char* data, size_t size, void* out) {
  if (type == CURLINFO_TEXT) static_cast<std::string*>(out)->append(data, size);
  return 0;
}

TEST_F(Restarts, AnHttp2ClientGetsGoawayAndItsOpenStreamCompletes) {
  std::string cert = WriteSelfSignedCert(dir_.path());
  ASSERT_NE(cert, "");
  // Larger than the client's windows and the socket buffers together, so that the GOAWAY is
  // read while the stream still runs (about 2 s at the client's pace).
  const size_t size = 64 << 20;
  WriteFile(dir_.path() + "/www/big", std::string(size, 'h'));
  const int tls_port = FreePort();
  const std::string secure = R"(,{"name":"secure","port":)" + std::to_string(tls_port) +
                             R"(,"certfile":"cert.pem","keyfile":"key.pem",)"
                             R"("Paths":[{"path":"/","root":"www","default":"1k"}]})";
  Supervised daemon(dir_.path(), config("", secure));
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(WaitForPort(tls_port, 10s));
  size_t got = 0;
  long status = 0, version = 0;
  std::string text;
  // The download stops at its first bytes until the successor has started, so that the old
  // worker's GOAWAY comes while the stream is open however long the start takes.
  std::atomic<bool> receiving{false}, handed_over{false};
  std::thread download([&] {
    Getter g;
    g.on_body = [&](size_t) {
      if (receiving.exchange(true)) return;
      WaitUntil([&] { return handed_over.load(); }, 20s);
    };
    curl_easy_setopt(g.curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(g.curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(g.curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(g.curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(32 << 20));
    curl_easy_setopt(g.curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(g.curl, CURLOPT_DEBUGFUNCTION, collectText);
    curl_easy_setopt(g.curl, CURLOPT_DEBUGDATA, &text);
    CURLcode error;
    status = g.Get("https://127.0.0.1:" + std::to_string(tls_port) + "/big", &got, &error);
    curl_easy_getinfo(g.curl, CURLINFO_HTTP_VERSION, &version);
  });
  EXPECT_TRUE(WaitUntil([&] { return receiving.load(); }, 10s));
  const pid_t first = daemon.Worker();
  reload();
  // The successor is started (Worker() may name either while both run, and the old one ends
  // only after the stream); it reports ready and the old worker is stopped within moments, well
  // inside the 2 s the rest of the download takes.
  EXPECT_TRUE(successorRuns(daemon, first));
  handed_over = true;
  download.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(got, size);
  // libcurl's own words for it; error 0 is NO_ERROR, a graceful shutdown.
  EXPECT_NE(text.find("GOAWAY, error=0"), std::string::npos) << text;
}

// Drained connections that wait for a next request are closed at once, not after the bound.
TEST_F(Restarts, AStoppedWorkerWithOnlyIdleConnectionsEndsAtOnce) {
  auto worker = TarvexProcess::Start(dir_.path(), config());
  ASSERT_TRUE(worker);
  ASSERT_TRUE(WaitForPort(port_, 10s));
  std::vector<std::unique_ptr<Getter>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Getter>());
    size_t bytes;
    CURLcode error;
    ASSERT_EQ(idle.back()->Get(url(), &bytes, &error), 200);
  }
  kill(worker->pid(), SIGTERM);
  // Well below the 10 s drain bound: nothing in flight holds the worker.
  EXPECT_EQ(worker->Wait(5s), 0);
}

// A client that connected and never sent a byte does not hold a stopped worker: on a port of
// its own (the HTTP server waits for its first request) or on a shared one (the port waits for
// the bytes that choose its server). One that began its request is still answered.
TEST_F(Restarts, AStoppedWorkerDoesNotWaitForClientsThatNeverSent) {
  struct Case {
    const char* name;
    bool shared;
  };
  for (const Case c : {Case{"a port of its own", false}, Case{"a shared port", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/www");
    WriteFile(dir.path() + "/www/1k", std::string(1024, 'x'));
    const std::string second = R"(,{"name":"other","port":)" + std::to_string(port_) +
                               R"(,"Paths":[{"path":"/","root":"www","default":"1k"}]})";
    auto worker = TarvexProcess::Start(dir.path(), config("", c.shared ? second : ""));
    ASSERT_TRUE(worker);
    ASSERT_TRUE(WaitForPort(port_, 10s));
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(ConnectLoopback(port_));
    // Half a request head, sent before the stop: its connection is not a silent one.
    const int started = ConnectLoopback(port_);
    const std::string head = "GET /1k HTTP/1.1\r\nHost: static\r\n";
    ASSERT_EQ(send(started, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    std::this_thread::sleep_for(200ms);
    const auto stopped = std::chrono::steady_clock::now();
    worker->Signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(worker->Running()) << "the begun request is waited for";
    ASSERT_EQ(send(started, "\r\n", 2, 0), 2);
    char reply[4096];
    const ssize_t n = recv(started, reply, sizeof reply, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reply, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u);
    // Well below the 10 s drain bound, though the silent clients are still connected.
    EXPECT_EQ(worker->Wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
    for (int fd : silent) close(fd);
    close(started);
  }
}

TEST_F(Restarts, TwoLaunchersAtOnceLeaveOneSupervisor) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  test::Run(dir_.path(), config(), {}, {"-h"});  // stages the binary and config.json
  const std::string exe = dir_.path() + "/tarvex";
  std::vector<pid_t> launchers;
  for (int i = 0; i < 3; ++i) {
    launchers.push_back(SpawnProgram(exe, {exe}, {}, dir_.path(),
                                     dir_.path() + "/out" + std::to_string(i), "/dev/null"));
  }
  for (pid_t l : launchers) EXPECT_EQ(WaitChild(l, 10s), 0);
  // Supervisors that lost the race leave at once; give them a moment, then count.
  auto supervisors = [&] {
    std::vector<pid_t> out;
    for (pid_t c : ChildrenOf(getpid())) {
      std::string env = ReadFile("/proc/" + std::to_string(c) + "/environ");
      if (Alive(c) && env.starts_with(std::string("_vigrel=g_daemon") + '\0')) out.push_back(c);
    }
    return out;
  };
  std::this_thread::sleep_for(1s);
  auto live = supervisors();
  std::vector<pid_t> workers;
  for (pid_t s : live)
    for (pid_t w : ChildrenOf(s)) workers.push_back(w);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(ReadFile(dir_.path() + "/tarvex.pid"), std::to_string(live[0]));
  // A launcher now reports it.
  RunResult again = test::Run(dir_.path(), "", {}, {});
  EXPECT_EQ(again.out, "daemon is running with pid: " + std::to_string(live[0]) + "\n");
  for (pid_t s : live) kill(s, SIGKILL);
  for (pid_t w : workers) kill(w, SIGKILL);
  for (pid_t s : live) WaitChild(s, 5s);
  for (pid_t w : workers) WaitChild(w, 5s);
}

// One POST sets a new password while others post the record back with the masked one: the
// new password must survive whatever the order (a keep looks up what the save left).
TEST_F(Restarts, ConcurrentSavesKeepEveryStoredPassword) {
  const std::string auth = R"(,"username":"root","password":"adminpw")";
  const std::string secret = R"(,{"name":"s1","port":)" + std::to_string(FreePort()) +
                             R"(,"username":"u","password":"first","Paths":[]})";
  Supervised daemon(dir_.path(), config(auth, secret));
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(WaitForPort(admin_port_, 10s));
  const std::string record =
      R"({"name":"s1","port":)" + std::to_string(FreePort()) + R"(,"username":"u","password":")";
  for (int round = 0; round < 5; ++round) {
    const std::string fresh = "pw" + std::to_string(round);
    std::vector<std::thread> posts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
      posts.emplace_back([&, i] {
        std::string pw = i == 0 ? fresh : "******";
        if (post(record + pw + R"(","Paths":[]})", "root:adminpw").status == 200) ++ok;
      });
    }
    for (auto& t : posts) t.join();
    EXPECT_EQ(ok, 6);
    std::string saved = ReadFile(dir_.path() + "/config.json");
    EXPECT_NE(saved.find(R"("password":")" + fresh + R"(")"), std::string::npos)
        << "round " << round << ": " << saved;
    EXPECT_EQ(saved.find("******"), std::string::npos) << saved;
  }
}

}  // namespace
}  // namespace tarvex::test
