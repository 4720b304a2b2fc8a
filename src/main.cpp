// The entry point of every role (launcher, supervisor, worker), and the worker's start and stop
// callbacks that the supervisor record calls.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "admin/admin.h"
#include "daemon/handover.h"
#include "daemon/vigrel.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "server/manager.h"
#include "tarvex.h"

namespace {

namespace proc = tarvex::platform::process;
using tarvex::daemon::Vigrel;

// The longest a stopped worker waits for its requests in flight (a long download, a proxied
// WebSocket) before it ends and cuts them.
constexpr std::chrono::seconds kDrainBound{10};

// The worker's whole life: take SIGTERM and SIGINT before anything starts (so a stop request
// during start-up waits in `waiter`), assemble the servers, and wait for one of the signals.
void start(Vigrel&) {
  tarvex::daemon::TakeHandedDown();
  auto waiter = std::make_shared<proc::SignalChannel>(1);
  auto notifier =
      proc::NotifySignals(waiter, {SIGTERM, SIGINT, SIGUSR1, tarvex::daemon::kServeOnSignal});
  if (!notifier) {
    throw std::runtime_error("cannot take SIGTERM and SIGINT: " + notifier.error().message());
  }
  // Under a supervisor, a saved change asks it for a successor: this worker serves on until
  // the successor is ready and then drains. Without one, the worker ends after the reply.
  static std::atomic<bool> replaced{false};
  tarvex::admin::SetExitHook([](int status) {
    // Set before the ask: the supervisor may answer that the successor failed at once.
    replaced = true;
    if (tarvex::daemon::AskForSuccessor()) return;
    replaced = false;
    tarvex::logging::FlushAppenders();
    proc::Exit(status);
  });
  tarvex::server::SetInheritedSockets(tarvex::daemon::InheritedListeners());
  tarvex::daemon::AdoptTicketSecret();
  tarvex::metrics::SetSupervisorRestarts(tarvex::daemon::RestartsFromEnv());
  // Serving threads keep running until the process ends, so the application is never destroyed.
  static std::optional<tarvex::Tarvex> app;
  app.emplace();
  app->Start();
  tarvex::daemon::ReportReady(app->ready);
  // From the supervisor: SIGUSR1 (log rotation) reopens the log files, kServeOnSignal says the
  // successor this worker asked for failed, so it serves on. The others stop.
  for (;;) {
    const auto signo = waiter->Receive();
    if (signo == SIGUSR1) {
      tarvex::logging::ReopenAppenders();
    } else if (signo == tarvex::daemon::kServeOnSignal) {
      replaced = false;
    } else {
      break;
    }
  }
  // A draining worker still follows log rotation: its last lines go to the new file. (The
  // thread ends with the process.)
  std::thread([waiter] {
    while (auto signo = waiter->Receive())
      if (*signo == SIGUSR1) tarvex::logging::ReopenAppenders();
  }).detach();
  // A worker that asked for its successor ends as one that ends after a save always did.
  if (!replaced) app->logger.Info("Exit");
  app->Drain(kDrainBound);
  tarvex::logging::FlushAppenders();
}

// Runs on the supervisor's watcher thread. A worker that has already ended is no error.
void stop(Vigrel& vigrel) { (void)vigrel.Running.Signal(SIGTERM); }

}  // namespace

int main(int argc, char** argv) {
  proc::InitArgs(argc, argv);
  std::string error;
  if (!tarvex::LoadConfig(error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    // A broken file must not keep a running daemon from being stopped; a reload (or a start)
    // with it is refused, so that the serving worker is kept.
    if (!tarvex::daemon::IsQuitRequest()) return 1;
    std::fputs("the configuration is broken; sending the quit all the same\n", stderr);
  }
  tarvex::logging::Logger logger = tarvex::logging::GetLogger("main");
  try {
    auto vigrel = tarvex::daemon::NewVigrel(start, stop);
    vigrel->ConfiguredPorts = tarvex::ConfiguredPorts;
    vigrel->Start();
  } catch (const std::exception& e) {
    logger.Error("panic", e);
  } catch (...) {
    logger.Error("panic", "unknown failure");
  }
  // Ends without static destructors: a worker's serving threads may still be running.
  proc::Exit(0);
}
