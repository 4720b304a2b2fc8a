// Signal channels and their watcher, and the process services beside them: spawning with exact
// argv/envp and a clean signal state, waiting, signalling, thread count, executable links.
#include "platform/process/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "platform/process/exec_path.h"
#include "platform/process/process.h"

namespace tarvex::platform::process {
namespace {

using namespace std::chrono_literals;
using test::ReadProcFile;
using test::SplitNul;

// Polls about once a millisecond. The last check after the deadline catches a condition that came
// true during the final sleep.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// For the key "SigBlk" the value starts seven characters after the match, past the colon, and runs
// to the end of the line; the leading tab is then cut off. A missing key gives an empty string.
std::string statusField(pid_t pid, const std::string& key) {
  std::string status = ReadProcFile(pid, "status");
  size_t at = status.find(key + ":");
  if (at == std::string::npos) return "";
  size_t end = status.find('\n', at);
  std::string value = status.substr(at + key.size() + 1, end - at - key.size() - 1);
  return value.substr(value.find_first_not_of(" \t"));
}

TEST(SignalChannel, CapacityZeroHandsOverOnlyToAWaitingReceiver) {
  SignalChannel ch(0);
  EXPECT_FALSE(ch.TrySend(SIGHUP)) << "nobody waits: dropped";
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Receive(); });
  // The send must not start before the receiver is blocked, or it would be dropped like the first
  // one and Receive would wait on.
  ASSERT_TRUE(waitUntil([&] { return ch.Waiting() == 1; }));
  EXPECT_TRUE(ch.TrySend(SIGTERM));
  EXPECT_FALSE(ch.TrySend(SIGHUP)) << "the one waiting receiver is already served";
  // The join comes before `got` is read, since the other thread writes it without a lock.
  receiver.join();
  EXPECT_EQ(got, SIGTERM);
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt) << "the dropped signal was not queued";
}

TEST(SignalChannel, CapacityOneHoldsOneSignalAndDropsTheRest) {
  SignalChannel ch(1);
  EXPECT_TRUE(ch.TrySend(SIGTERM));
  EXPECT_FALSE(ch.TrySend(SIGINT));
  EXPECT_EQ(ch.Receive(), SIGTERM);
  // Taking SIGTERM frees the slot, but SIGINT was refused for good and does not move up into it.
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);
}

TEST(SignalChannel, CloseWakesReceiversAndRefusesLaterSends) {
  SignalChannel ch(0);
  // Starts with a value, so an empty result can only have come from Receive.
  std::optional<int> got = 1;
  std::thread receiver([&] { got = ch.Receive(); });
  ASSERT_TRUE(waitUntil([&] { return ch.Waiting() == 1; }));
  ch.Close();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(ch.TrySend(SIGTERM));
}

TEST(NotifySignals, RefusesAnEmptyListAnInvalidSignalAndANullChannel) {
  auto ch = std::make_shared<SignalChannel>(1);
  EXPECT_FALSE(NotifySignals(ch, {}));
  // 12345 is far beyond the highest signal number.
  EXPECT_FALSE(NotifySignals(ch, {12345}));
  EXPECT_FALSE(NotifySignals(nullptr, {SIGUSR1}));
}

// The worker's `waiter`: a signal that comes before anyone receives is held; a second is dropped.
TEST(NotifySignals, CapacityOneHoldsTheFirstSignalUntilReceived) {
  auto ch = std::make_shared<SignalChannel>(1);
  auto n = NotifySignals(ch, {SIGUSR1, SIGUSR2});
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  // Each signal is waited for before the next is sent: if both were pending at once, either could
  // be taken first. The second wait also shows that Taken counts signals the full channel then
  // drops.
  ASSERT_TRUE(waitUntil([&] { return (*n)->Taken() == 1; }));
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  ASSERT_TRUE(waitUntil([&] { return (*n)->Taken() == 2; }));
  EXPECT_EQ(ch->Receive(), SIGUSR1);
  EXPECT_EQ(ch->ReceiveFor(10ms), std::nullopt);
}

// The supervisor's `sigChan`: a signal that finds the watcher busy is dropped, not kept.
TEST(NotifySignals, CapacityZeroDropsASignalThatFindsNoReceiver) {
  auto ch = std::make_shared<SignalChannel>(0);
  auto n = NotifySignals(ch, {SIGUSR1, SIGUSR2});
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  // Without this wait SIGUSR1 could still be pending when the receiver starts, and would reach it
  // in place of SIGUSR2.
  ASSERT_TRUE(waitUntil([&] { return (*n)->Taken() == 1; }));
  std::optional<int> got;
  std::thread receiver([&] { got = ch->Receive(); });
  ASSERT_TRUE(waitUntil([&] { return ch->Waiting() == 1; }));
  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  receiver.join();
  EXPECT_EQ(got, SIGUSR2);
}

TEST(NotifySignals, ThreadsStartedLaterKeepTheSignalsBlocked) {
  auto ch = std::make_shared<SignalChannel>(1);
  auto n = NotifySignals(ch, {SIGUSR1});
  ASSERT_TRUE(n);
  bool blocked = false;
  std::thread later([&] {
    sigset_t mask;
    // With a null set the call changes nothing and only reads the mask, which a new thread
    // inherits from the one that creates it.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked = sigismember(&mask, SIGUSR1) == 1;
  });
  later.join();
  EXPECT_TRUE(blocked) << "a later thread could take SIGUSR1 and die of its default action";
}

// The thread count before a test starts threads of its own. Under ThreadSanitizer the runtime
// starts a thread of its own with the first one the program makes: that happens first here, so
// a test run alone counts as one run after others. A joined thread still counts until the kernel
// has reaped it (join returns when the thread clears its id, a little before that), so wait for
// its task entry to go.
int settledThreadCount() {
  pid_t tid = 0;
  std::thread([&] { tid = gettid(); }).join();
  auto task = "/proc/self/task/" + std::to_string(tid);
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(task); }));
  return ThreadCount();
}

TEST(NotifySignals, DestroyingTheNotifierStopsItsThread) {
  int before = settledThreadCount();
  {
    auto n = NotifySignals(std::make_shared<SignalChannel>(1), {SIGUSR1});
    ASSERT_TRUE(n);
    EXPECT_EQ(ThreadCount(), before + 1);
  }
  // The watcher is joined; the kernel reaps it a moment later.
  EXPECT_TRUE(waitUntil([&] { return ThreadCount() == before; })) << ThreadCount();
}

// pids_ holds the children not yet reaped, and TearDown kills and reaps them so that no sleeper or
// zombie outlives a test. A test that reaps a child itself must call forget, because the system
// may give the freed pid to another process, which would then get the SIGKILL.
class Spawned : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      (void)Wait(pid);
    }
  }
  pid_t spawn(const SpawnOptions& o) {
    auto pid = Spawn(o);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().message());
    // The failed expectation does not end the test, so callers check for a pid above 0. The -1
    // must not get into pids_: kill(-1, ...) signals every process the caller may signal.
    if (!pid) return -1;
    pids_.push_back(*pid);
    return *pid;
  }
  void forget(pid_t pid) { std::erase(pids_, pid); }
  std::vector<pid_t> pids_;
};

TEST_F(Spawned, ChildGetsExactArgvEnvCwdAndNullStdio) {
  auto dir = std::filesystem::temp_directory_path();
  // argv[0] differs from the program's path, so the check shows that argv is passed as given. "B="
  // checks that an empty value is kept, and 30 seconds keep the child alive while /proc is read.
  SpawnOptions o{"/bin/sleep", {"sleeper", "30"}, {"A=1", "B=", "C=x;y"}, dir.string()};
  pid_t pid = spawn(o);
  ASSERT_GT(pid, 0);
  // /proc shows the new image only after exec; wait for the argv to change over.
  ASSERT_TRUE(waitUntil([&] { return SplitNul(ReadProcFile(pid, "cmdline")) == o.argv; }))
      << ReadProcFile(pid, "cmdline");
  EXPECT_EQ(SplitNul(ReadProcFile(pid, "environ")), o.envp);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), dir);
  for (int fd : {0, 1, 2}) {
    auto link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(std::filesystem::read_symlink(link), "/dev/null") << "fd " << fd;
  }
}

TEST_F(Spawned, ChildStartsWithNoBlockedOrIgnoredSignals) {
  // This leaves both signals blocked in the spawning thread. A blocked mask and ignored signals
  // survive exec, so the child starts with neither only if Spawn resets them.
  auto n = NotifySignals(std::make_shared<SignalChannel>(1), {SIGUSR1, SIGHUP});
  ASSERT_TRUE(n);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  pid_t pid = spawn({"/bin/sleep", {"/bin/sleep", "30"}, {}, ""});
  // Restored before the first assertion, since a failed ASSERT returns at once and would leave
  // SIGPIPE ignored for later tests.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitUntil([&] { return ReadProcFile(pid, "cmdline").rfind("/bin/sleep", 0) == 0; }));
  EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
  // The C library keeps its own signals 32 and 33 out of reach; the standard ones
  // must all be back at their default action.
  uint64_t ignored = std::stoull(statusField(pid, "SigIgn"), nullptr, 16);
  // Signal n is bit n-1, so the mask keeps signals 1 to 31. An inherited SIGPIPE, 13, would show
  // as 0x1000.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << statusField(pid, "SigIgn");
}

// Signals asked to be blocked are the only ones, and one sent before the child takes them
// waits (pending) instead of ending it.
TEST_F(Spawned, ChildStartsWithTheAskedSignalsBlockedAndTheirSignalsWait) {
  SpawnOptions o{"/bin/sleep", {"/bin/sleep", "30"}, {}, ""};
  o.blocked = {SIGUSR1, SIGUSR2};
  pid_t pid = spawn(o);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitUntil([&] { return ReadProcFile(pid, "cmdline").rfind("/bin/sleep", 0) == 0; }));
  const uint64_t bits = (1u << (SIGUSR1 - 1)) | (1u << (SIGUSR2 - 1));
  EXPECT_EQ(std::stoull(statusField(pid, "SigBlk"), nullptr, 16), bits);
  ASSERT_EQ(kill(pid, SIGUSR1), 0);
  EXPECT_TRUE(waitUntil([&] { return std::stoull(statusField(pid, "ShdPnd"), nullptr, 16) != 0; }));
  EXPECT_NE(statusField(pid, "State").substr(0, 1), "Z") << "still running";
}

TEST_F(Spawned, WaitGivesTheExitStatusOr128PlusTheSignal) {
  pid_t three = spawn({"/bin/sh", {"sh", "-c", "exit 3"}, {}, ""});
  ASSERT_GT(three, 0);
  EXPECT_EQ(Wait(three).value(), 3);
  forget(three);
  pid_t sleeper = spawn({"/bin/sleep", {"sleep", "30"}, {}, ""});
  ASSERT_GT(sleeper, 0);
  // SendSignal gives back an error, so false means the signal was sent. SIGTERM is 15, hence a
  // status of 143 below.
  EXPECT_FALSE(SendSignal(sleeper, SIGTERM));
  EXPECT_EQ(Wait(sleeper).value(), 128 + SIGTERM);
  forget(sleeper);
  // Signal 0 delivers nothing and only asks whether the pid exists.
  EXPECT_TRUE(SendSignal(sleeper, 0)) << "reaped: gone";
}

TEST_F(Spawned, WaitForExitKeepsThePidTakenUntilReaped) {
  pid_t pid = spawn({"/bin/sh", {"sh", "-c", "exit 0"}, {}, ""});
  ASSERT_GT(pid, 0);
  // Waits for the end but leaves the child as a zombie, so its pid cannot pass to another process
  // until Reap collects the status.
  ASSERT_FALSE(WaitForExit(pid));
  EXPECT_FALSE(SendSignal(pid, 0)) << "an unreaped child still holds its pid";
  EXPECT_EQ(Reap(pid).value(), 0);
  forget(pid);
  EXPECT_TRUE(SendSignal(pid, 0));
  EXPECT_TRUE(WaitForExit(pid)) << "not our child any more";
}

// A missing program or working directory comes back as an error from Spawn itself, not as a child
// that starts and exits with a failure status.
TEST(Spawn, FailuresAreReportedNotHidden) {
  EXPECT_FALSE(Spawn({"/nonexistent/program", {"x"}, {}, ""}));
  EXPECT_FALSE(Spawn({"/bin/sleep", {}, {}, ""})) << "argv needs at least argv[0]";
  EXPECT_FALSE(Spawn({"/bin/sleep", {"sleep", "1"}, {}, "/nonexistent/dir"}));
}

TEST(ProcessInfo, ThreadCountFollowsLiveThreads) {
  int before = settledThreadCount();
  ASSERT_GE(before, 1);
  std::atomic<bool> release{false};
  std::thread t([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
  // ends the whole program. `release` must also be set before the join, or the loop would never
  // end.
  EXPECT_TRUE(waitUntil([&] { return ThreadCount() == before + 1; }));
  release = true;
  t.join();
  EXPECT_TRUE(waitUntil([&] { return ThreadCount() == before; }));
}

TEST(ProcessInfo, ExecutableOfNamesOurOwnBinaryAndFailsForNoProcess) {
  auto own = ExecutablePath();
  ASSERT_TRUE(own);
  auto exe = ExecutableOf(OwnPid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, *own);
  // About 1.07 billion, above the largest pid Linux hands out (4194304), so no process can have
  // it.
  EXPECT_FALSE(ExecutableOf(0x3fffffff));
  EXPECT_EQ(OwnPid(), getpid());
}

TEST(ProcessInfo, ArgsAndEnvironment) {
  char a0[] = "prog", a1[] = "-s", a2[] = "";
  char* argv[] = {a0, a1, a2};
  // The array has no null pointer at its end, so the count alone bounds it. The empty third
  // argument must be kept.
  InitArgs(3, argv);
  EXPECT_EQ(Args(), (std::vector<std::string>{"prog", "-s", ""}));
  ::setenv("TARVEX_TEST_VAR", "", 1);
  // A variable set to nothing is an empty string, distinct from an unset one, which gives no
  // value.
  EXPECT_EQ(GetEnv("TARVEX_TEST_VAR"), "");
  ::unsetenv("TARVEX_TEST_VAR");
  EXPECT_EQ(GetEnv("TARVEX_TEST_VAR"), std::nullopt);
}

}  // namespace
}  // namespace tarvex::platform::process
