// The worker's life end to end: SIGTERM and SIGINT end it with "Exit" and status 0, and a
// configuration it cannot use ends it at once with status 1 and a message naming config.json.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/harness.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

std::string workerConfig(const std::string& server_level = "info") {
  return R"({"admin":{"name":"admin","port":)" + std::to_string(FreePort()) +
         R"(},"logging":{"categories":{"default":{"level":"debug"},"Server":{"level":")" +
         server_level + R"("}}}})";
}

// The main thread's blocked-signal mask from /proc: both stop signals are blocked once the worker
// takes them into its waiter, so a signal sent from then on cannot hit the default action.
bool stopSignalsArmed(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      auto bit = [](int sig) { return 1ULL << (sig - 1); };
      return (mask & bit(SIGTERM)) && (mask & bit(SIGINT));
    }
  }
  return false;
}

struct StopCase {
  const char* why;
  std::vector<int> signals;  // sent back to back
  std::string role;          // the "_vigrel" value the worker is started with
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.why; }

class WorkerStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(WorkerStop, LogsExitInCategoryServerAtInfoAndEndsWithStatusZero) {
  const StopCase& c = GetParam();
  TempDir dir;
  auto worker = TarvexProcess::Start(dir.path(), workerConfig(), {"_vigrel=" + c.role});
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return stopSignalsArmed(worker->pid()) || !worker->Running(); }, 10s))
      << worker->Stderr();
  ASSERT_TRUE(worker->Running()) << worker->Stdout() << worker->Stderr();
  for (int sig : c.signals) worker->Signal(sig);
  EXPECT_EQ(worker->Wait(10s), 0) << c.why << "\n" << worker->Stdout() << worker->Stderr();
  std::string out = worker->Stdout();
  EXPECT_EQ(CountOf(out, "Server : info - Exit\n"), 1u) << c.why << "\n" << out;
  EXPECT_EQ(out.find("panic"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, WorkerStop,
    ::testing::Values(
        StopCase{"SIGTERM", {SIGTERM}, "g_dtask"}, StopCase{"SIGINT", {SIGINT}, "g_dtask"},
        StopCase{"a second SIGTERM while ending", {SIGTERM, SIGTERM}, "g_dtask"},
        StopCase{"SIGINT then SIGTERM", {SIGINT, SIGTERM}, "g_dtask"},
        StopCase{"any other role value is a worker without supervisor", {SIGTERM}, "by hand"}));

TEST(Worker, EndsSilentlyWhenCategoryServerIsBelowInfo) {
  TempDir dir;
  auto worker = TarvexProcess::Start(dir.path(), workerConfig("warn"));
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(
      WaitUntil([&] { return stopSignalsArmed(worker->pid()) || !worker->Running(); }, 10s));
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(10s), 0) << worker->Stderr();
  EXPECT_EQ(worker->Stdout().find("Exit"), std::string::npos) << worker->Stdout();
}

TEST(Worker, ArmsItsStopSignalsAndStillServesAfterwards) {
  // The worker keeps running after arming: no signal of its own ends it.
  TempDir dir;
  auto worker = TarvexProcess::Start(dir.path(), workerConfig());
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(
      WaitUntil([&] { return stopSignalsArmed(worker->pid()) || !worker->Running(); }, 10s));
  EXPECT_TRUE(worker->WaitForOutput("tarvex start success", 10s)) << worker->Stdout();
  EXPECT_TRUE(worker->Running());
  worker->Signal(SIGTERM);
  EXPECT_EQ(worker->Wait(10s), 0);
}

struct BadConfigCase {
  const char* why;
  std::string config;  // "" writes no config.json at all
};

void PrintTo(const BadConfigCase& c, std::ostream* os) { *os << c.why; }

class WorkerBadConfig : public ::testing::TestWithParam<BadConfigCase> {};

TEST_P(WorkerBadConfig, ExitsWithStatusOneAndOneLineNamingConfigJson) {
  const BadConfigCase& c = GetParam();
  TempDir dir;
  RunResult r = test::Run(dir.path(), c.config, {"_vigrel=g_dtask"}, {}, 10s);
  EXPECT_EQ(r.status, 1) << c.why << "\n" << r.out << r.err;
  EXPECT_NE(r.err.find("config.json"), std::string::npos) << c.why << ": " << r.err;
  EXPECT_EQ(CountOf(r.err, "\n"), 1u) << c.why << ": one line, got: " << r.err;
  EXPECT_EQ(r.out.find("Exit"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Configs, WorkerBadConfig,
                         ::testing::Values(BadConfigCase{"missing config.json", ""},
                                           BadConfigCase{"not JSON", "{\"admin\": {"},
                                           BadConfigCase{"no admin object", R"({"servers":[]})"},
                                           BadConfigCase{"admin is null", R"({"admin":null})"}));

TEST(Worker, BadConfigEndsTheLauncherAndSupervisorRolesToo) {
  for (std::vector<std::string> env :
       {std::vector<std::string>{}, std::vector<std::string>{"_vigrel=g_daemon"}}) {
    TempDir dir;
    RunResult r = test::Run(dir.path(), "not json", env, {}, 10s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("config.json"), std::string::npos) << r.err;
    std::ifstream pid(dir.path() + "/tarvex.pid");
    EXPECT_FALSE(pid.good()) << "nothing was started";
  }
}

}  // namespace
}  // namespace tarvex::test
