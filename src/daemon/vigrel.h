// The supervisor record: decides a process's role (launcher, supervisor or worker) from its
// environment and plays it; the supervisor keeps one worker running until told to quit.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/held_sockets.h"
#include "logging/logger.h"
#include "platform/process/descriptors.h"
#include "platform/process/signals.h"

namespace tarvex::daemon {

// Every worker the supervisor started and has not reaped: the running one, a successor that is
// starting, those draining after a hand-over. Each leaves before it is reaped, so a signal can
// never reach a process that reused its pid. Safe from any thread.
class LiveWorkers final {
 public:
  void Add(pid_t pid);
  void Remove(pid_t pid);
  void SignalAll(int signo) const;

 private:
  mutable std::mutex mu_;
  std::vector<pid_t> pids_;
};

class Vigrel;
// The worker's start callback and the stop callback both take the record.
using VigrelCallback = std::function<void(Vigrel&)>;

// The supervisor's current worker. Set and cleared by the supervisor's loop, signalled from the
// watcher thread; all under one lock, and cleared before the ended worker is reaped, so a signal
// can never reach a process that reused the worker's pid.
class RunningWorker final {
 public:
  void Set(pid_t pid);
  void Clear();
  pid_t Pid() const;  // 0 when none runs
  // Sends `signo` to the worker; nothing (and no error) when none runs.
  boost::system::error_code Signal(int signo) const;

 private:
  mutable std::mutex mu_;
  pid_t pid_ = 0;
};

// One per process, built by main. Start runs on the main thread; the supervisor adds a watcher
// thread that takes the control signals (SIGTERM quit, SIGHUP reload) and calls StopFn.
class Vigrel final {
 public:
  Vigrel(VigrelCallback start, VigrelCallback stop);
  ~Vigrel();
  Vigrel(const Vigrel&) = delete;
  Vigrel& operator=(const Vigrel&) = delete;

  // Plays this process's role and returns when its work is over. Called once.
  void Start();
  // The pid in the pid file; 0 when the file is missing or does not hold exactly a pid.
  pid_t GetPid() const;
  const std::string& PidFile() const { return pidFile_; }
  // "", "running", "restart" or "stopped".
  std::string State() const;

  logging::Logger Logger;  // category "daemon"
  RunningWorker Running;
  LiveWorkers Live;
  VigrelCallback StartFn;
  VigrelCallback StopFn;
  // The ports config.json names now, read afresh before each worker starts; nullopt when the
  // file does not load (the held sockets then stay as they are). Set by main; may be empty.
  std::function<std::optional<std::vector<int64_t>>()> ConfiguredPorts;

 private:
  struct Worker;
  void launch();
  void supervise();
  void serveSignal();
  // Starts the next worker unless a quit came; false when the loop is to end.
  bool startNext(Worker& current);
  // Serves the current worker until it ends, handing over to a successor on a reload or when
  // the worker asks for one.
  void watch(Worker& current);
  // Starts a successor and, once it reports ready, stops the current worker; with a successor
  // that fails, the current one serves on and the failure is logged.
  void handOver(Worker& current);
  // Waits out the restart delay; false when a quit came meanwhile.
  bool pause(std::chrono::milliseconds delay);
  // Takes the control events the watcher and the workers sent; true when a successor is wanted.
  bool takeEvents();
  void reapRetired(bool wait_all);
  pid_t getDaemonProcess() const;
  void startDaemon();
  // Reports the supervisor that holds the pid file's lock (waiting a moment for its pid).
  void reportRunning();
  boost::system::result<pid_t> startTask(int ready_fd);

  std::string exe_;
  std::string pidFile_;
  std::string* flag_ = nullptr;
  std::shared_ptr<platform::process::SignalChannel> sigChan_;
  std::unique_ptr<platform::process::SignalNotifier> notifier_;
  std::thread watcher_;

  // Guards state_ and reload_; the loop holds it from the quit check to "running" (and from the
  // check to the switch of a hand-over), and the watcher while it stops the worker, so that a
  // quit is either seen before a worker starts or finds that worker in Running.
  mutable std::mutex mu_;
  std::string state_;
  bool reload_ = false;  // a reload came that the loop has not acted on

  std::unique_ptr<platform::process::FileLock> lock_;
  std::unique_ptr<HeldSockets> sockets_;
  // The ports the last started worker read (nullopt: unknown); their sockets are kept once it
  // is the only one serving, the others closed.
  std::optional<std::vector<int64_t>> nextPorts_;
  platform::process::Pipe events_;  // watcher -> loop: a control signal came
  platform::process::Pipe asks_;    // workers -> loop: a worker asks for its successor
  // Handed to every worker (kTicketSecretVar): one for the supervisor's life, never on disk.
  std::string ticket_secret_;
  std::atomic<uint64_t> restarts_{0};  // workers started again after one ended
  // Workers being stopped after a hand-over (or a failed successor), reaped as they end.
  std::vector<std::pair<pid_t, platform::process::Fd>> retired_;
};

std::unique_ptr<Vigrel> NewVigrel(VigrelCallback start, VigrelCallback stop);

// Launcher: "_vigrel" unset or empty.
bool IsMaster();
// Supervisor: "_vigrel" exactly "g_daemon".
bool IsDaemon();
// Launcher asked to quit (-s quit, in any spelling the option parser takes). A quit needs only
// the pid file, so it is let through when config.json cannot be loaded.
bool IsQuitRequest();

}  // namespace tarvex::daemon
