// Vigrel's supervisor role: the pid file and its lock, the held listening sockets, the worker
// loop with its restart delay, the hand-over to a successor, and the watcher of the control
// signals.
#include <signal.h>

#include <stdexcept>

#include "daemon/handover.h"
#include "daemon/pid_file.h"
#include "daemon/restart_backoff.h"
#include "daemon/vigrel.h"
#include "platform/http/tls_tickets.h"
#include "platform/net/inherited.h"
#include "platform/process/process.h"

namespace tarvex::daemon {

namespace proc = platform::process;

namespace {
constexpr const char* kStopped = "stopped";

// "NAME=value", appended in place (GCC 12 misreads `std::string(name) + "="` as out of bounds).
std::string envEntry(std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  entry += value;
  return entry;
}
// How long a successor may take to start every listener before it counts as failed.
constexpr std::chrono::seconds kReadyBound{10};
constexpr const char* kQuitFirst = "a quit came first";
}  // namespace

// The worker the loop serves: its pid and the descriptor that becomes readable when it ends.
struct Vigrel::Worker {
  pid_t pid = 0;
  proc::Fd ended;
  std::chrono::steady_clock::time_point started;
};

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

void LiveWorkers::Add(pid_t pid) {
  std::lock_guard lock(mu_);
  pids_.push_back(pid);
}

void LiveWorkers::Remove(pid_t pid) {
  std::lock_guard lock(mu_);
  std::erase(pids_, pid);
}

void LiveWorkers::SignalAll(int signo) const {
  std::lock_guard lock(mu_);
  for (pid_t pid : pids_) (void)proc::SendSignal(pid, signo);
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
  // A supervisor that finds the lock held is the second of two started at once: it leaves.
  // One that cannot lock for another reason (a read-only directory, say) runs unlocked.
  if (auto lock = proc::FileLock::TryLock(pidFile_)) {
    lock_ = std::make_unique<proc::FileLock>(std::move(*lock));
  } else if (lock.error() == boost::system::errc::operation_would_block) {
    return;
  }
  if (lock_) {
    (void)lock_->Write(std::to_string(proc::OwnPid()));
  } else {
    (void)WritePidFile(pidFile_, proc::OwnPid());
  }
  auto events = proc::MakePipe();
  auto asks = proc::MakePipe();
  if (!events || !asks) throw std::runtime_error("cannot make the supervisor's pipes");
  events_ = std::move(*events);
  asks_ = std::move(*asks);
  sockets_ = std::make_unique<HeldSockets>();

  sigChan_ = std::make_shared<proc::SignalChannel>(0);
  auto notifier = proc::NotifySignals(sigChan_, {SIGTERM, SIGHUP, SIGUSR1});
  if (!notifier) {
    throw std::runtime_error("cannot take the control signals: " + notifier.error().message());
  }
  notifier_ = std::move(*notifier);
  watcher_ = std::thread([this] { serveSignal(); });

  RestartBackoff backoff;
  Worker current;
  while (startNext(current)) {
    watch(current);
    Running.Clear();
    Live.Remove(current.pid);
    // Neither the worker's status nor an error of reaping matters: the loop goes on either way.
    (void)proc::Reap(current.pid);
    current.ended.Reset();
    if (!pause(backoff.Next(std::chrono::steady_clock::now() - current.started))) break;
    ++restarts_;  // the next worker is a restart
  }
  reapRetired(true);
  Logger.Debug("daemon is stopped, exit now");
}

bool Vigrel::startNext(Worker& current) {
  std::lock_guard lock(mu_);
  if (state_ == kStopped) return false;  // a quit that came while no worker ran
  reload_ = false;
  Logger.Debug("Starting new task");
  auto pid = startTask(-1);
  if (!pid) throw std::runtime_error("cannot start a worker: " + pid.error().message());
  Live.Add(*pid);
  current.pid = *pid;
  current.started = std::chrono::steady_clock::now();
  auto ended = proc::OpenPidFd(*pid);
  if (!ended) throw std::runtime_error("cannot watch the worker: " + ended.error().message());
  current.ended = std::move(*ended);
  Running.Set(*pid);
  state_ = "running";
  if (nextPorts_) sockets_->Prune(*nextPorts_);  // no other worker serves what it does not
  return true;
}

void Vigrel::watch(Worker& current) {
  for (;;) {
    std::vector<int> fds = {current.ended.Get(), events_.read.Get(), asks_.read.Get()};
    for (const auto& [pid, fd] : retired_) fds.push_back(fd.Get());
    auto ready = proc::WaitReadable(fds, std::nullopt);
    if (!ready) throw std::runtime_error("cannot wait for the worker: " + ready.error().message());
    reapRetired(false);
    if ((*ready)[0]) return;
    if (takeEvents()) handOver(current);
  }
}

bool Vigrel::takeEvents() {
  bool successor = false;
  for (int fd : {events_.read.Get(), asks_.read.Get()}) {
    auto ready = proc::WaitReadable({fd}, std::chrono::milliseconds(0));
    if (!ready || !(*ready)[0]) continue;
    auto got = proc::ReadSome(fd);
    if (got && !got->empty() && fd == asks_.read.Get()) successor = true;
  }
  std::lock_guard lock(mu_);
  if (reload_) successor = true;
  reload_ = false;
  return successor && state_ != kStopped;
}

void Vigrel::handOver(Worker& current) {
  auto ready = proc::MakePipe();
  if (!ready) {
    Logger.Error("cannot start a new worker, the running one serves on:", ready.error());
    return;
  }
  Logger.Debug("Starting new task");
  auto pid = startTask(ready->write.Get());
  ready->write.Reset();  // the successor holds the only write end: its end is seen as EOF
  if (!pid) {
    Logger.Error("cannot start a new worker, the running one serves on:", pid.error());
    return;
  }
  Live.Add(*pid);
  auto ended = proc::OpenPidFd(*pid);
  std::string failure;
  if (!ended) failure = "cannot watch it: " + ended.error().message();
  auto deadline = std::chrono::steady_clock::now() + kReadyBound;
  while (failure.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failure = "it did not report ready within 10 s";
      break;
    }
    auto woke = proc::WaitReadable({ready->read.Get(), ended->Get(), events_.read.Get()}, left);
    if (!woke) {
      failure = woke.error().message();
    } else if ((*woke)[0]) {
      auto got = proc::ReadSome(ready->read.Get());
      if (got && *got == "1") break;
      failure = "it could not start every listener";
    } else if ((*woke)[1]) {
      failure = "it ended before it was ready";
    } else if ((*woke)[2]) {
      (void)proc::ReadSome(events_.read.Get());
      if (State() == kStopped) failure = kQuitFirst;
    }
  }
  {
    std::lock_guard lock(mu_);
    if (failure.empty() && state_ == kStopped) failure = kQuitFirst;
    if (failure.empty()) {
      // The old worker drains and ends on its own; it is reaped as a retired one.
      if (StopFn) StopFn(*this);
      Running.Set(*pid);
      retired_.emplace_back(current.pid, std::move(current.ended));
      current.pid = *pid;
      current.ended = std::move(*ended);
      current.started = std::chrono::steady_clock::now();
      state_ = "running";
      // The old worker closed its listeners as it began to drain.
      if (nextPorts_) sockets_->Prune(*nextPorts_);
      return;
    }
  }
  // A quit stops everything anyway: the successor's end is no failure to report.
  if (failure != kQuitFirst) {
    Logger.Error("new worker failed, the running one serves on:", failure);
    // One that asked for this successor is no longer being replaced: its end is logged again.
    (void)Running.Signal(kServeOnSignal);
  }
  (void)proc::SendSignal(*pid, SIGTERM);  // not reaped yet: the pid cannot have been reused
  if (ended) {
    retired_.emplace_back(*pid, std::move(*ended));
  } else {
    (void)proc::WaitForExit(*pid);
    Live.Remove(*pid);
    (void)proc::Reap(*pid);
  }
}

void Vigrel::reapRetired(bool wait_all) {
  for (auto it = retired_.begin(); it != retired_.end();) {
    auto ended = proc::WaitReadable({it->second.Get()}, std::chrono::milliseconds(0));
    if (!wait_all && (!ended || !(*ended)[0])) {
      ++it;
      continue;
    }
    (void)proc::WaitForExit(it->first);
    Live.Remove(it->first);
    (void)proc::Reap(it->first);
    it = retired_.erase(it);
  }
}

bool Vigrel::pause(std::chrono::milliseconds delay) {
  if (State() == kStopped) return false;
  if (delay.count() > 0) {
    // Any control signal ends the delay: a quit ends the supervisor, a reload starts at once.
    auto woke = proc::WaitReadable({events_.read.Get()}, delay);
    if (woke && (*woke)[0]) (void)proc::ReadSome(events_.read.Get());
  }
  return State() != kStopped;
}

void Vigrel::serveSignal() {
  while (auto signo = sigChan_->Receive()) {
    if (*signo == SIGUSR1) {
      // Log rotation: this process's files and every worker's reopen (a draining one's too, and
      // a successor's that is starting); nothing restarts.
      logging::ReopenAppenders();
      Live.SignalAll(SIGUSR1);
      continue;
    }
    Logger.Debug("Stop it");
    {
      std::lock_guard lock(mu_);
      if (*signo == SIGTERM) {
        state_ = kStopped;
        // A quit stops the worker at once; a reload lets the loop hand over first.
        if (StopFn) StopFn(*this);
      } else {
        state_ = "restart";
        reload_ = true;
      }
    }
    (void)proc::WriteAll(events_.write.Get(), *signo == SIGTERM ? "q" : "h");
  }
}

boost::system::result<pid_t> Vigrel::startTask(int ready_fd) {
  // The ports the new worker will read from config.json: their sockets go to it. Without them
  // (the file does not load: the worker will refuse to start) it gets every held one.
  std::optional<std::vector<int64_t>> ports;
  if (ConfiguredPorts) ports = ConfiguredPorts();
  nextPorts_ = ports;
  std::map<uint16_t, int> fds = ports ? sockets_->Open(*ports) : sockets_->Fds();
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
  // A worker takes these once it runs; sent earlier, they wait for it instead of ending it.
  options.blocked = {SIGUSR1, kServeOnSignal};
  if (!fds.empty()) {
    options.envp.push_back(envEntry(kListenVar, platform::net::FormatListenFds(fds)));
    for (const auto& [port, fd] : fds) options.inherit.push_back(fd);
  }
  options.envp.push_back(envEntry(kAskVar, std::to_string(asks_.write.Get())));
  if (ticket_secret_.empty()) ticket_secret_ = platform::http::NewTicketSecretHex();
  if (!ticket_secret_.empty()) {
    options.envp.push_back(envEntry(kTicketSecretVar, ticket_secret_));
  }
  options.inherit.push_back(asks_.write.Get());
  if (const uint64_t restarts = restarts_.load(); restarts > 0) {
    options.envp.push_back(envEntry(kRestartsVar, std::to_string(restarts)));
  }
  if (ready_fd >= 0) {
    options.envp.push_back(envEntry(kReadyVar, std::to_string(ready_fd)));
    options.inherit.push_back(ready_fd);
  }
  return proc::Spawn(options);
}

}  // namespace tarvex::daemon
