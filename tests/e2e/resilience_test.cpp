// The worker under hostile clients and faults: slow senders while others are served, running
// out of file descriptors, a worker killed under load, configuration saves interrupted by kills,
// and log files that cannot be written.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/supervised.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A static site on `port` and an unprotected admin server on `admin_port`.
std::string siteConfig(int admin_port, int port, const std::string& logging = "{}") {
  return R"({"logging":)" + logging + R"(,"admin":{"name":"admin","port":)" +
         std::to_string(admin_port) + R"(},"servers":[{"name":"site","port":)" +
         std::to_string(port) + R"(,"Paths":[{"path":"/","root":"www"}]}]})";
}

void writeSite(const std::string& dir) {
  std::string cmd = "mkdir -p " + dir + "/www";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  WriteFile(dir + "/www/index.html", "<html>hello</html>\n");
}

// A connected socket to 127.0.0.1:port, or -1.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) close(fd);
  }
};

bool served(int port, long timeout_ms = 3000) {
  HttpOptions opts{.timeout_ms = timeout_ms};
  HttpReply reply = HttpRequest("http://127.0.0.1:" + std::to_string(port) + "/", opts);
  return reply.status == 200 && reply.body == "<html>hello</html>\n";
}

// CPU time (user + system) of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = paren + 2;
  while (at < stat.size()) {
    size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  // Fields after the command: state is [0], utime [11], stime [12].
  if (fields.size() < 13) return -1;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

class Resilience : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_port_ = FreePort();
    port_ = FreePort();
    writeSite(dir_.path());
  }
  std::unique_ptr<TarvexProcess> startWorker(const std::string& logging = "{}") {
    auto p = TarvexProcess::Start(dir_.path(), siteConfig(admin_port_, port_, logging));
    if (p) {
      EXPECT_TRUE(WaitForPort(port_, 10s)) << p->Stderr();
    }
    return p;
  }
  TempDir dir_;
  int admin_port_ = 0;
  int port_ = 0;
};

TEST_F(Resilience, SlowHeaderAndBodySendersDoNotStarveOtherClients) {
  auto worker = startWorker();
  ASSERT_TRUE(worker);
  Sockets slow;
  // Slow header senders (never finish their head) and slow body senders (promise a large body).
  for (int i = 0; i < 200; ++i) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    std::string part = i % 2 ? "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "
                             : "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nab";
    ASSERT_GT(send(fd, part.data(), part.size(), MSG_NOSIGNAL), 0);
    slow.fds.push_back(fd);
  }
  for (int round = 0; round < 5; ++round) {
    for (size_t i = 0; i < slow.fds.size(); i += 2) send(slow.fds[i], "a", 1, MSG_NOSIGNAL);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(served(port_, 2000)) << "round " << round;
  }
  EXPECT_TRUE(worker->Running());
}

TEST_F(Resilience, RunningOutOfDescriptorsNeitherSpinsNorKillsTheWorker) {
  auto worker = startWorker();
  ASSERT_TRUE(worker);
  ASSERT_TRUE(served(port_));
  rlimit low{64, 64};
  ASSERT_EQ(prlimit(worker->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  Sockets flood;
  for (int i = 0; i < 300; ++i) {
    int fd = connectTo(port_);
    if (fd >= 0) flood.fds.push_back(fd);
  }
  // Every descriptor in use: the accept loop meets EMFILE from now on.
  const std::string fds = "/proc/" + std::to_string(worker->pid()) + "/fd";
  auto open_fds = [&] {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(fds, ec);
    return ec ? 0L : static_cast<long>(std::distance(it, std::filesystem::directory_iterator()));
  };
  ASSERT_TRUE(WaitUntil([&] { return open_fds() >= static_cast<long>(low.rlim_cur); }, 10s))
      << open_fds();
  const long before = cpuTicks(worker->pid());
  std::this_thread::sleep_for(1s);
  const long used = cpuTicks(worker->pid()) - before;
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  // A spinning accept loop burns a whole CPU; backing off costs next to nothing.
  EXPECT_LT(used, ticks_per_second / 4) << "accept loop spins while out of descriptors";
  EXPECT_TRUE(worker->Running());

  for (int fd : flood.fds) close(fd);
  flood.fds.clear();
  EXPECT_TRUE(WaitUntil([&] { return served(port_, 1000); }, 10s)) << "no recovery";
}

TEST_F(Resilience, UnwritableLogFilesNeverEndTheWorker) {
  // /dev/full fails every write with ENOSPC; a directory below a regular file cannot be made.
  const std::string logging =
      R"({"appenders":{"full":{"type":"file","options":{"file":"/dev/full"}},
      "nodir":{"type":"file","options":{"file":"/etc/hostname/sub/tarvex.log"}}},
      "categories":{"default":{"level":"debug","appenders":["full","nodir"]}}})";
  auto worker = startWorker(logging);
  ASSERT_TRUE(worker);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(served(port_));
  HttpReply missing = HttpRequest("http://127.0.0.1:" + std::to_string(port_) + "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(worker->Running());
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(10s), std::optional<int>(0));
}

TEST_F(Resilience, KilledWorkerIsReplacedUnderLoad) {
  Supervised daemon(dir_.path(), siteConfig(admin_port_, port_));
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(WaitForPort(port_, 10s));
  std::atomic<bool> stop{false};
  std::atomic<long> ok{0};
  std::thread load([&] {
    while (!stop) {
      if (served(port_, 1000)) ++ok;
    }
  });
  for (int round = 0; round < 3; ++round) {
    pid_t worker = daemon.Worker();
    ASSERT_NE(worker, 0);
    // A worker that lived a second or more is replaced at once (shorter lives back off).
    std::this_thread::sleep_for(1100ms);
    long before = ok;
    kill(worker, SIGKILL);
    auto killed_at = Clock::now();
    ASSERT_NE(daemon.WaitForNewWorker(worker, 10s), 0);
    ASSERT_TRUE(WaitUntil([&] { return ok > before + 5; }, 10s)) << "serving did not resume";
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at);
    std::printf("[ gap ] round %d: serving resumed %lld ms after SIGKILL\n", round,
                static_cast<long long>(gap.count()));
  }
  stop = true;
  load.join();
}

TEST_F(Resilience, ConfigSavedWhileWorkersAreKilledStaysValid) {
  Supervised daemon(dir_.path(), siteConfig(admin_port_, port_));
  ASSERT_TRUE(daemon.ok());
  std::mt19937 rng(7);
  const std::string config_path = dir_.path() + "/config.json";
  for (int round = 0; round < 12; ++round) {
    pid_t worker = daemon.Worker();
    ASSERT_NE(worker, 0);
    ASSERT_TRUE(WaitForPort(admin_port_, 10s));
    // Keep clear of the crash-loop delay, which starts after a worker shorter-lived than 1 s.
    std::this_thread::sleep_for(1050ms);
    std::thread killer([&, worker] {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
      kill(worker, SIGKILL);
    });
    HttpOptions post{
        .method = "POST",
        .headers = {"Content-Type: application/json"},
    };
    post.body = R"({"name":"site","port":)" + std::to_string(port_) + R"(,"host":"round-)" +
                std::to_string(round) + R"(","Paths":[{"path":"/","root":"www"}]})";
    post.timeout_ms = 2000;
    HttpRequest("http://127.0.0.1:" + std::to_string(admin_port_) + "/api/config", post);
    killer.join();
    ASSERT_NE(daemon.WaitForNewWorker(worker, 10s), 0) << "round " << round;
    std::string text = ReadFile(config_path);
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(text, ec);
    ASSERT_FALSE(ec) << "round " << round << ": config.json is not JSON: " << text;
    ASSERT_TRUE(parsed.is_object() && parsed.as_object().contains("admin")) << text;
  }
  EXPECT_TRUE(WaitUntil([&] { return served(port_, 1000); }, 10s));
}

}  // namespace
}  // namespace tarvex::test
