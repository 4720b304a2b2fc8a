// Vigrel: role selection and the launcher (start a supervisor, report it, or signal it).
#include "daemon/vigrel.h"

#include <signal.h>

#include <cstdio>

#include "daemon/pid_file.h"
#include "platform/process/descriptors.h"
#include "platform/process/exec_path.h"
#include "platform/process/options.h"
#include "platform/process/process.h"

namespace tarvex::daemon {

namespace proc = platform::process;

namespace {

constexpr const char* kRoleVar = "_vigrel";
constexpr const char* kSupervisorRole = "g_daemon";
constexpr const char* kOptionHelp = "send signal to daemon. support: reload, quit and reopen";

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ';';
    out += args[i];
  }
  return out;
}

std::vector<std::string> launcherArgs() {
  const auto& all = proc::Args();
  if (all.empty()) return {};
  return std::vector<std::string>(all.begin() + 1, all.end());
}

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

bool IsMaster() { return proc::GetEnv(kRoleVar).value_or("").empty(); }

bool IsDaemon() { return proc::GetEnv(kRoleVar).value_or("") == kSupervisorRole; }

bool IsQuitRequest() {
  if (!IsMaster()) return false;
  // A set of its own: the process-wide one is parsed, and its faults told, by the launcher.
  proc::OptionSet options("");
  const std::string& flag = options.String("s", "", kOptionHelp);
  return options.Parse(launcherArgs()) == proc::ParseOutcome::kOk && flag == "quit";
}

std::unique_ptr<Vigrel> NewVigrel(VigrelCallback start, VigrelCallback stop) {
  return std::make_unique<Vigrel>(std::move(start), std::move(stop));
}

Vigrel::Vigrel(VigrelCallback start, VigrelCallback stop)
    : Logger(logging::GetLogger("daemon")), StartFn(std::move(start)), StopFn(std::move(stop)) {
  // Without its own path the process could not have loaded config.json; an empty path is only
  // possible in a test, and then the pid file is looked for (and not found) as ".pid".
  if (auto exe = proc::ExecutablePath()) exe_ = *exe;
  pidFile_ = PidFilePath(exe_);
}

void Vigrel::Start() {
  if (flag_ == nullptr) {
    auto& options = proc::CommandLine();
    flag_ = options.Find("s");
    if (flag_ == nullptr) flag_ = &options.String("s", "", kOptionHelp);
  }
  if (IsMaster()) {
    launch();
  } else if (IsDaemon()) {
    supervise();
  } else if (StartFn) {
    StartFn(*this);
  }
}

pid_t Vigrel::GetPid() const { return ReadPidFile(pidFile_); }

void Vigrel::launch() {
  auto& options = proc::CommandLine();
  switch (options.Parse(launcherArgs())) {
    case proc::ParseOutcome::kOk:
      break;
    case proc::ParseOutcome::kHelp:
      std::fputs(options.Usage().c_str(), stderr);
      proc::Exit(0);
    case proc::ParseOutcome::kError:
      std::fputs((options.error() + "\n" + options.Usage()).c_str(), stderr);
      proc::Exit(2);
  }
  if (flag_->empty()) {
    startDaemon();
    return;
  }
  int signo = 0;
  if (*flag_ == "reload") {
    signo = SIGHUP;
  } else if (*flag_ == "quit") {
    signo = SIGTERM;
  } else if (*flag_ == "reopen") {
    signo = SIGUSR1;  // log files reopen by their paths (log rotation)
  } else {
    printLine("Not supported signal");
    return;
  }
  pid_t pid = getDaemonProcess();
  if (pid == 0) {
    printLine("Daemon process not found");
    return;
  }
  Logger.Debug("Send signal:", pid, logging::Signal{signo});
  (void)proc::SendSignal(pid, signo);
}

pid_t Vigrel::getDaemonProcess() const {
  pid_t pid = GetPid();
  // Our own pid in the file can only be a stale file whose number we reused.
  if (pid == 0 || pid == proc::OwnPid()) return 0;
  if (proc::SendSignal(pid, 0)) return 0;
  // A live process under a reused pid is not our supervisor unless it runs this executable; a
  // process we may not inspect is no supervisor of ours either. One that runs an earlier file at
  // our path (replaced by an upgrade since) is ours: the kernel marks that link " (deleted)".
  auto exe = proc::ExecutableOf(pid);
  if (!exe || exe_.empty()) return 0;
  if (*exe != exe_ && *exe != exe_ + " (deleted)") return 0;
  return pid;
}

void Vigrel::startDaemon() {
  if (pid_t pid = getDaemonProcess()) {
    printLine("daemon is running with pid: " + std::to_string(pid));
    return;
  }
  // The supervisor holds the pid file's lock for its life: one that holds it runs, even if its
  // pid is not written yet. (Of two launchers that look at the same moment, both may start
  // one; the second supervisor finds the lock held and leaves.)
  if (auto lock = proc::FileLock::TryLock(pidFile_);
      !lock && lock.error() == boost::system::errc::operation_would_block) {
    reportRunning();
    return;
  }  // a lock taken here is let go before the supervisor takes it
  proc::SpawnOptions options;
  options.path = exe_;
  options.argv = {exe_};
  options.envp = {"_vigrel=g_daemon", "g_args=" + joinArgs(launcherArgs())};
  (void)proc::Spawn(options);
}

void Vigrel::reportRunning() {
  // The supervisor (or the launcher that started it) writes its pid right after the lock.
  constexpr auto kStep = std::chrono::milliseconds(10);
  for (int i = 0; i < 200; ++i) {
    if (pid_t pid = GetPid()) {
      printLine("daemon is running with pid: " + std::to_string(pid));
      return;
    }
    std::this_thread::sleep_for(kStep);
  }
}

}  // namespace tarvex::daemon
