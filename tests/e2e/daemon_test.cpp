// The launcher, supervisor and worker processes end to end: start, report, reload, quit, restarts,
// the children's exact arguments and environments, stale pid files and a crash loop that stays
// slow. The test process is a child subreaper, so the supervisor and orphaned workers become its
// children: every one of them is ended and reaped here, also when a check fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/supervised.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A worker's environment: its role, then what the supervisor hands down (the held sockets
// and the pipe on which it may ask for a successor), nothing of the supervisor's own.
bool isWorkerEnv(const std::vector<std::string>& env) {
  if (env.empty() || env[0] != "_vigrel=g_dtask") return false;
  for (size_t i = 1; i < env.size(); ++i) {
    if (!env[i].starts_with("_vigrel_listen=") && !env[i].starts_with("_vigrel_ask=") &&
        !env[i].starts_with("_vigrel_ready=") && !env[i].starts_with("_vigrel_tickets=") &&
        !env[i].starts_with("_vigrel_restarts="))
      return false;
  }
  return true;
}

class Daemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override { writeConfig("tarvex.log"); }

  void TearDown() override {
    // Freeze each supervisor first so that it starts no worker while its workers are collected.
    for (pid_t sup : supervisors_) {
      kill(sup, SIGSTOP);
      for (pid_t w : ChildrenOf(sup)) workers_.insert(w);
    }
    for (pid_t pid : supervisors_) kill(pid, SIGKILL);
    for (pid_t pid : workers_) kill(pid, SIGKILL);
    for (pid_t pid : supervisors_) WaitChild(pid, 5s);
    for (pid_t pid : workers_) WaitChild(pid, 5s);
  }

  std::string exe() const { return dir_.path() + "/tarvex"; }
  std::string pidFile() const { return dir_.path() + "/tarvex.pid"; }
  std::string log(const std::string& name = "tarvex.log") const {
    return ReadFile(dir_.path() + "/" + name);
  }

  // Every role logs to `log_name` beside the binary; category default at debug.
  void writeConfig(const std::string& log_name) {
    admin_port_ = FreePort();
    std::string config =
        R"({"admin":{"name":"admin","port":)" + std::to_string(admin_port_) +
        R"(,"username":"root","password":"pw"},"logging":{"appenders":{"f":{"type":"file","options":{"file":")" +
        log_name + R"("}}},"categories":{"default":{"level":"debug","appenders":["f"]}}}})";
    WriteFile(dir_.path() + "/config.json", config);
  }

  // The value of a series in the running worker's /api/metrics; -1 when there is none.
  double metric(const std::string& series) {
    HttpOptions o{.userpwd = "root:pw"};
    const HttpReply reply =
        HttpRequest("http://127.0.0.1:" + std::to_string(admin_port_) + "/api/metrics", o);
    std::istringstream in(reply.body);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    }
    return -1;
  }

  int admin_port_ = 0;

  RunResult launch(std::vector<std::string> args = {}) {
    // config.json is written once by writeConfig: rewriting it here could let a worker that is
    // starting read a half-written file.
    return test::Run(dir_.path(), "", {}, std::move(args), 10s);
  }

  // The pid in the pid file once it names a live process running our binary.
  pid_t waitSupervisor() {
    pid_t pid = 0;
    WaitUntil(
        [&] {
          std::string s = ReadFile(pidFile());
          pid = s.empty() ? 0 : std::atoi(s.c_str());
          std::error_code ec;
          return pid > 0 && fs::read_symlink("/proc/" + s + "/exe", ec) == exe();
        },
        10s);
    if (pid > 0) supervisors_.insert(pid);
    return pid;
  }

  // The supervisor's one worker once it runs, other than `previous`; 0 when none comes.
  pid_t waitWorker(pid_t sup, pid_t previous = 0) {
    pid_t found = 0;
    WaitUntil(
        [&] {
          auto kids = ChildrenOf(sup);
          for (pid_t k : kids) workers_.insert(k);
          found = kids.size() == 1 && kids[0] != previous && Alive(kids[0]) ? kids[0] : 0;
          // Started means exec'd: /proc shows our binary, not the supervisor's copy mid-spawn.
          return found != 0 && isWorkerEnv(SplitNul(ReadProcFile(found, "environ")));
        },
        10s);
    return found;
  }

  // Starts a supervisor from the launcher and waits for its first worker.
  std::pair<pid_t, pid_t> startDaemon(std::vector<std::string> args = {}) {
    RunResult r = launch(std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    pid_t sup = waitSupervisor();
    pid_t worker = sup ? waitWorker(sup) : 0;
    // Only a worker logs this, after it has read config.json: a test may change the file now.
    EXPECT_TRUE(
        WaitUntil([&] { return log().find("tarvex start success") != std::string::npos; }, 10s))
        << log();
    return {sup, worker};
  }

  TempDir dir_;
  std::set<pid_t> supervisors_;
  std::set<pid_t> workers_;
};

TEST_F(Daemon, LauncherStartsASupervisorWithItsPidFileAndOneWorker) {
  RunResult r = launch();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  pid_t sup = waitSupervisor();
  ASSERT_GT(sup, 0) << "no pid file naming a live supervisor: " << ReadFile(pidFile());
  EXPECT_EQ(ReadFile(pidFile()), std::to_string(sup)) << "digits only, no line break";
  pid_t worker = waitWorker(sup);
  ASSERT_GT(worker, 0);
  EXPECT_EQ(ChildrenOf(sup).size(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return CountOf(log(), "Starting new task") == 1; }, 5s)) << log();
  // The supervisor: no arguments, exactly its two variables, the launcher's directory.
  EXPECT_EQ(SplitNul(ReadProcFile(sup, "cmdline")), std::vector<std::string>{exe()});
  EXPECT_EQ(SplitNul(ReadProcFile(sup, "environ")),
            (std::vector<std::string>{"_vigrel=g_daemon", "g_args="}));
  EXPECT_EQ(SplitNul(ReadProcFile(worker, "cmdline")), std::vector<std::string>{exe()});
  // The worker: its role, the admin port's socket that the supervisor holds, the request pipe
  // and the session ticket secret that every worker shares.
  auto env = SplitNul(ReadProcFile(worker, "environ"));
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0], "_vigrel=g_dtask");
  EXPECT_TRUE(env[1].starts_with("_vigrel_listen=")) << env[1];
  EXPECT_TRUE(env[2].starts_with("_vigrel_ask=")) << env[2];
  EXPECT_TRUE(env[3].starts_with("_vigrel_tickets=")) << env[3];
  for (pid_t pid : {sup, worker}) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
  }
}

TEST_F(Daemon, AnExecutableWithAnExtensionGetsItsPidFileWithoutIt) {
  launch({"-h"});  // stages the binary beside config.json
  const std::string bin = dir_.path() + "/server.bin";
  fs::copy_file(exe(), bin);
  pid_t launcher = SpawnProgram(bin, {bin}, {}, dir_.path(), "/dev/null", "/dev/null");
  ASSERT_GT(launcher, 0);
  EXPECT_EQ(WaitChild(launcher, 10s), 0);
  pid_t sup = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        sup = std::atoi(ReadFile(dir_.path() + "/server.pid").c_str());
        return sup > 0;
      },
      10s));
  ASSERT_GT(sup, 0);
  supervisors_.insert(sup);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(sup) + "/exe"), bin);
  EXPECT_FALSE(fs::exists(pidFile()));
}

TEST_F(Daemon, LauncherArgumentsReachEveryWorkerSplitAtSemicolons) {
  // An empty -s is no option: a supervisor starts, and the option travels on in g_args.
  auto [sup, worker] = startDaemon({"-s", "", "first;second", "third"});
  ASSERT_GT(worker, 0);
  EXPECT_EQ(SplitNul(ReadProcFile(sup, "environ")),
            (std::vector<std::string>{"_vigrel=g_daemon", "g_args=-s;;first;second;third"}));
  const std::vector<std::string> expected{exe(), "-s", "", "first", "second", "third"};
  EXPECT_EQ(SplitNul(ReadProcFile(worker, "cmdline")), expected);
  kill(worker, SIGKILL);
  pid_t next = waitWorker(sup, worker);
  ASSERT_GT(next, 0);
  EXPECT_EQ(SplitNul(ReadProcFile(next, "cmdline")), expected) << "every worker gets them";
}

TEST_F(Daemon, AWorkerRestartMovesTheRestartCountInTheNextWorkersMetrics) {
  auto [sup, worker] = startDaemon();
  ASSERT_GT(worker, 0);
  const std::string restarts = "tarvex_supervisor_restarts_total";
  ASSERT_TRUE(WaitUntil([&] { return metric(restarts) == 0; }, 10s));
  for (double expected : {1, 2}) {
    kill(worker, SIGKILL);
    pid_t next = waitWorker(sup, worker);
    ASSERT_GT(next, 0);
    worker = next;
    EXPECT_TRUE(WaitUntil([&] { return metric(restarts) == expected; }, 10s))
        << "restart " << expected << ": " << metric(restarts);
  }
}

TEST_F(Daemon, ReopenFromTheLauncherMovesTheWorkersLinesToANewFileAndLosesNone) {
  auto [sup, worker] = startDaemon();
  ASSERT_GT(worker, 0);
  HttpOptions o{.userpwd = "root:pw"};
  const std::string admin = "http://127.0.0.1:" + std::to_string(admin_port_);
  // Access lines fall to the default category here, so each request leaves one in tarvex.log.
  int sent = 0;
  auto request = [&] {
    ASSERT_EQ(HttpRequest(admin + "/api/about", o).status, 200);
    ++sent;
  };
  request();
  ASSERT_TRUE(WaitUntil([&] { return CountOf(log(), "GET /api/about") == 1; }, 5s)) << log();
  fs::rename(dir_.path() + "/tarvex.log", dir_.path() + "/tarvex.log.1");
  RunResult r = launch({"-s", "reopen"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The worker's lines reach the new file once the signal has gone through the supervisor.
  EXPECT_TRUE(WaitUntil(
      [&] {
        request();
        return CountOf(log(), "GET /api/about") > 0;
      },
      10s))
      << log();
  auto total = [&] { return CountOf(log() + log("tarvex.log.1"), "GET /api/about"); };
  EXPECT_TRUE(WaitUntil([&] { return total() == static_cast<size_t>(sent); }, 5s))
      << "sent " << sent << ", logged " << total();
  EXPECT_EQ(ChildrenOf(sup), std::vector<pid_t>{worker}) << "a reopen restarts nothing";
}

TEST_F(Daemon, ASecondLaunchReportsTheRunningSupervisorAndStartsNothing) {
  auto [sup, worker] = startDaemon();
  ASSERT_GT(worker, 0);
  RunResult r = launch();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "daemon is running with pid: " + std::to_string(sup) + "\n");
  EXPECT_EQ(ReadFile(pidFile()), std::to_string(sup));
  EXPECT_EQ(ChildrenOf(sup), std::vector<pid_t>{worker});
  EXPECT_EQ(CountOf(log(), "Starting new task"), 1u);
}

TEST_F(Daemon, AnUnsupportedSignalNameIsRefusedAndNothingIsSent) {
  auto [sup, worker] = startDaemon();
  ASSERT_GT(worker, 0);
  for (const char* value : {"stop", "QUIT", "Reload"}) {
    RunResult r = launch({"-s", value});
    EXPECT_EQ(r.status, 0) << value;
    EXPECT_EQ(r.out, "Not supported signal\n") << value;
  }
  EXPECT_EQ(ChildrenOf(sup), std::vector<pid_t>{worker});
  EXPECT_EQ(log().find("Stop it"), std::string::npos) << log();
}

TEST_F(Daemon, ControlSignalsWithoutASupervisorFindNone) {
  for (const char* value : {"quit", "reload"}) {
    RunResult r = launch({"-s", value});
    EXPECT_EQ(r.status, 0) << value;
    EXPECT_EQ(r.out, "Daemon process not found\n") << value;
  }
  WriteFile(pidFile(), "not a pid");
  EXPECT_EQ(launch({"--s=quit"}).out, "Daemon process not found\n");
  EXPECT_FALSE(fs::exists(dir_.path() + "/tarvex.log") &&
               log().find("Send signal") != std::string::npos);
}

TEST_F(Daemon, HelpAndBadOptionsPrintTheUsageOnStandardError) {
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* in_err;  // besides the usage
  };
  const Row rows[] = {{{"-h"}, 0, ""},
                      {{"-help"}, 0, ""},
                      {{"-x"}, 2, "-x"},
                      {{"-s"}, 2, "-s"},
                      {{"--unknown=1", "-s", "quit"}, 2, "-unknown"}};
  for (const Row& row : rows) {
    RunResult r = launch(row.args);
    EXPECT_EQ(r.status, row.status) << row.args[0];
    EXPECT_EQ(r.out, "") << row.args[0];
    EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("-s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("send signal to daemon. support: reload, quit and reopen"),
              std::string::npos);
    EXPECT_NE(r.err.find(row.in_err), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(pidFile())) << "no option problem starts a supervisor";
}

TEST_F(Daemon, ReloadStartsAWorkerThatRereadsTheConfigThenQuitEndsBoth) {
  auto [sup, first] = startDaemon();
  ASSERT_GT(first, 0);
  // The new worker can only know of reloaded.log by reading config.json again.
  writeConfig("reloaded.log");
  RunResult r = launch({"-s", "reload"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  pid_t second = waitWorker(sup, first);
  ASSERT_GT(second, 0) << log();
  EXPECT_TRUE(WaitUntil([&] { return !Alive(first); }, 5s));
  // The launcher reads the new file too, but only a worker logs its start.
  EXPECT_TRUE(WaitUntil(
      [&] { return log("reloaded.log").find("tarvex start success") != std::string::npos; }, 5s))
      << log("reloaded.log");
  EXPECT_NE(log("reloaded.log").find("Send signal:" + std::to_string(sup) + " hangup"),
            std::string::npos)
      << "the launcher logs what it sends";
  std::string before = log();
  EXPECT_NE(before.find("Stop it"), std::string::npos) << before;
  EXPECT_NE(before.find("Server : info - Exit"), std::string::npos) << "the old worker ended";
  EXPECT_EQ(CountOf(before, "Starting new task"), 2u) << before;

  r = launch({"-s=quit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(WaitChild(sup, 10s), 0) << "the supervisor ends with status 0";
  supervisors_.erase(sup);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(second); }, 5s));
  std::string after = log();
  EXPECT_NE(after.find("daemon is stopped, exit now"), std::string::npos) << after;
  EXPECT_EQ(CountOf(after, "Starting new task"), 2u) << "no worker after the quit";
  EXPECT_NE(log("reloaded.log").find("Exit"), std::string::npos) << "the second worker ended";
  EXPECT_EQ(ReadFile(pidFile()), std::to_string(sup)) << "the pid file is left in place";
  EXPECT_EQ(launch({"-s", "quit"}).out, "Daemon process not found\n");
}

TEST_F(Daemon, ABrokenConfigRefusesReloadAndStartButAQuitStillStopsTheDaemon) {
  auto [sup, worker] = startDaemon();
  ASSERT_GT(worker, 0);
  WriteFile(dir_.path() + "/config.json", "{ broken");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-s", "reload"}, std::vector<std::string>{}}) {
    RunResult r = launch(args);
    EXPECT_EQ(r.status, 1) << "refused: the serving worker is kept";
    EXPECT_NE(r.err.find("config.json"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ChildrenOf(sup), std::vector<pid_t>{worker}) << "nothing was sent";

  RunResult r = launch({"--s=quit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("is not valid JSON"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sending the quit all the same"), std::string::npos) << r.err;
  EXPECT_EQ(WaitChild(sup, 10s), 0) << log();
  supervisors_.erase(sup);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(worker); }, 5s));
  EXPECT_NE(log().find("daemon is stopped, exit now"), std::string::npos) << log();
}

TEST_F(Daemon, AWorkerKilledFromOutsideIsReplaced) {
  auto [sup, worker] = startDaemon();
  ASSERT_GT(worker, 0);
  pid_t last = worker;
  for (int round = 0; round < 2; ++round) {
    kill(last, SIGKILL);
    pid_t next = waitWorker(sup, last);
    ASSERT_GT(next, 0) << "round " << round << "\n" << log();
    last = next;
  }
  EXPECT_TRUE(WaitUntil([&] { return CountOf(log(), "Starting new task") == 3; }, 5s)) << log();
  EXPECT_EQ(log().find("Stop it"), std::string::npos) << "nothing but the new start is logged";
  EXPECT_TRUE(Alive(sup));
}

// SIGTERM sent to the supervisor alone quits: the worker is stopped and logs its end, and the
// supervisor ends with status 0 after it. (SIGINT keeps its default effect on the supervisor; at
// a terminal, Ctrl-C reaches the worker as well, which stops on it.)
TEST_F(Daemon, SigtermToTheSupervisorStopsItsWorkerAndEndsIt) {
  writeConfig("tarvex.log");
  std::filesystem::remove(dir_.path() + "/tarvex.log");
  auto [sup, worker] = startDaemon();
  ASSERT_GT(worker, 0);
  kill(sup, SIGTERM);
  EXPECT_EQ(WaitChild(sup, 10s), 0) << "the supervisor ends by itself, with status 0";
  supervisors_.erase(sup);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(worker); }, 5s)) << "the worker is stopped";
  const std::string l = log();
  EXPECT_EQ(CountOf(l, "Stop it"), 1u) << l;
  EXPECT_EQ(CountOf(l, "Server : info - Exit"), 1u) << l;
  EXPECT_NE(l.find("daemon is stopped, exit now"), std::string::npos) << l;
}

TEST_F(Daemon, APidFileNamingAnotherLiveProcessIsNoSupervisor) {
  // A reused pid: a live process that is not our binary must never be signalled.
  pid_t stranger =
      SpawnProgram("/bin/sleep", {"sleep", "30"}, {}, dir_.path(), "/dev/null", "/dev/null");
  ASSERT_GT(stranger, 0);
  workers_.insert(stranger);
  ASSERT_TRUE(
      WaitUntil([&] { return ReadProcFile(stranger, "cmdline").rfind("sleep", 0) == 0; }, 5s));
  WriteFile(pidFile(), std::to_string(stranger));
  EXPECT_EQ(launch({"-s", "quit"}).out, "Daemon process not found\n");
  EXPECT_EQ(launch({"-s", "reload"}).out, "Daemon process not found\n");
  EXPECT_TRUE(Alive(stranger)) << "the stranger was signalled";
  RunResult r = launch();
  EXPECT_EQ(r.out, "") << "the stranger was reported as the supervisor";
  pid_t sup = waitSupervisor();
  ASSERT_GT(sup, 0);
  EXPECT_NE(sup, stranger);
  EXPECT_GT(waitWorker(sup), 0);
  EXPECT_TRUE(Alive(stranger));
}

TEST_F(Daemon, ASupervisorRunningAReplacedBinaryIsStillFoundAndQuits) {
  auto [sup, worker] = startDaemon();
  ASSERT_GT(worker, 0);
  // An upgrade: a new file renamed over the path that the supervisor runs.
  fs::copy_file(exe(), exe() + ".new");
  fs::rename(exe() + ".new", exe());
  EXPECT_EQ(launch().out, "daemon is running with pid: " + std::to_string(sup) + "\n");
  EXPECT_EQ(launch({"-s", "quit"}).out, "");
  EXPECT_EQ(WaitChild(sup, 10s), 0) << log();
  supervisors_.erase(sup);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(worker); }, 5s));
}

TEST_F(Daemon, ACrashLoopIsSlowedAndAQuitDuringTheDelayEndsItAtOnce) {
  auto [sup, worker] = startDaemon();
  ASSERT_GT(worker, 0);
  // From now on every worker ends at once: it cannot load its configuration.
  WriteFile(dir_.path() + "/config.json", "{ broken");
  auto killed = std::chrono::steady_clock::now();
  kill(worker, SIGKILL);
  // Replacements at +0, +100, +300 and +700 ms at the earliest: 0, 100, 200, 400 ms delays.
  ASSERT_TRUE(WaitUntil([&] { return CountOf(log(), "Starting new task") >= 5; }, 10s)) << log();
  auto elapsed = std::chrono::steady_clock::now() - killed;
  EXPECT_GE(elapsed, 600ms) << "restarted without delay";
  // One more quick end and the pending delay is 1.6 s (3.2 s when the first worker was young).
  ASSERT_TRUE(WaitUntil([&] { return CountOf(log(), "Starting new task") >= 6; }, 15s)) << log();
  ASSERT_TRUE(WaitUntil([&] { return ChildrenOf(sup).empty(); }, 5s));
  auto quit = std::chrono::steady_clock::now();
  kill(sup, SIGTERM);  // the launcher cannot load the broken config either
  EXPECT_EQ(WaitChild(sup, 10s), 0);
  supervisors_.erase(sup);
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 1500ms) << "the quit waited out the delay";
  std::string l = log();
  EXPECT_NE(l.find("daemon is stopped, exit now"), std::string::npos) << l;
  EXPECT_EQ(CountOf(l, "Starting new task"), 6u) << "no start after the quit\n" << l;
}

TEST_F(Daemon, AWorkerThatCannotBeStartedEndsTheSupervisorThroughTheFailureGuard) {
  auto [sup, worker] = startDaemon();
  ASSERT_GT(worker, 0);
  fs::remove(exe());  // the running processes keep their image; the next start fails
  kill(worker, SIGKILL);
  EXPECT_EQ(WaitChild(sup, 10s), 0) << log();
  supervisors_.erase(sup);
  std::string l = log();
  EXPECT_NE(l.find("main : error - panic"), std::string::npos) << l;
  EXPECT_EQ(ReadFile(pidFile()), std::to_string(sup)) << "the pid file stays";
}

}  // namespace
}  // namespace tarvex::test
