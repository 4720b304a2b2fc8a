// Vigrel's supervisor role: the pid file, the worker loop with its restart delay, and the watcher
// of the control signals.
#include <signal.h>

#include <stdexcept>

#include "daemon/pid_file.h"
#include "daemon/restart_backoff.h"
#include "daemon/vigrel.h"
#include "platform/process/process.h"

namespace tarvex::daemon {

namespace proc = platform::process;

namespace {
constexpr const char* kStopped = "stopped";
}  // namespace

void RunningWorker::Set(pid_t pid) {
  std::lock_guard lock(mu_);
  pid_ = pid;
}

void RunningWorker::Clear() { Set(0); }

pid_t RunningWorker::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

boost::system::error_code RunningWorker::Signal(int signo) const {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return {};
  return proc::SendSignal(pid_, signo);
}

Vigrel::~Vigrel() {
  if (sigChan_) sigChan_->Close();
  if (watcher_.joinable()) watcher_.join();
  notifier_.reset();
}

std::string Vigrel::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Vigrel::supervise() {
  (void)WritePidFile(pidFile_, proc::OwnPid());
  sigChan_ = std::make_shared<proc::SignalChannel>(0);
  auto notifier = proc::NotifySignals(sigChan_, {SIGTERM, SIGHUP});
  if (!notifier) {
    throw std::runtime_error("cannot take the control signals: " + notifier.error().message());
  }
  notifier_ = std::move(*notifier);
  watcher_ = std::thread([this] { serveSignal(); });

  RestartBackoff backoff;
  while (startNext()) {
    auto started = std::chrono::steady_clock::now();
    pid_t pid = Running.Pid();
    // Neither the worker's status nor an error of waiting matters: the loop goes on either way.
    (void)proc::WaitForExit(pid);
    Running.Clear();
    (void)proc::Reap(pid);
    if (!pause(backoff.Next(std::chrono::steady_clock::now() - started))) break;
  }
  Logger.Debug("daemon is stopped, exit now");
}

bool Vigrel::startNext() {
  std::lock_guard lock(mu_);
  if (state_ == kStopped) return false;  // a quit that came while no worker ran
  Logger.Debug("Starting new task");
  auto pid = startTask();
  if (!pid) throw std::runtime_error("cannot start a worker: " + pid.error().message());
  Running.Set(*pid);
  state_ = "running";
  return true;
}

bool Vigrel::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  if (state_ == kStopped) return false;
  if (delay.count() > 0) {
    // Any control signal ends the delay: a quit ends the supervisor, a reload starts at once.
    unsigned long seen = controls_;
    changed_.wait_for(lock, delay, [&] { return controls_ != seen; });
  }
  return state_ != kStopped;
}

void Vigrel::serveSignal() {
  while (auto signo = sigChan_->Receive()) {
    {
      std::lock_guard lock(mu_);
      state_ = *signo == SIGTERM ? kStopped : "restart";
      ++controls_;
    }
    changed_.notify_all();
    Logger.Debug("Stop it");
    if (StopFn) StopFn(*this);
  }
}

boost::system::result<pid_t> Vigrel::startTask() const {
  proc::SpawnOptions options;
  options.path = exe_;
  options.argv = {exe_};
  std::string args = proc::GetEnv("g_args").value_or("");
  if (!args.empty()) {
    // Every ";" splits, so empty pieces stay arguments of their own.
    size_t from = 0;
    while (true) {
      size_t semi = args.find(';', from);
      options.argv.push_back(args.substr(from, semi - from));
      if (semi == std::string::npos) break;
      from = semi + 1;
    }
  }
  options.envp = {"_vigrel=g_dtask"};
  return proc::Spawn(options);
}

}  // namespace tarvex::daemon
