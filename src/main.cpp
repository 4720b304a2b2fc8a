// The entry point of every role (launcher, supervisor, worker), and the worker's start and stop
// callbacks that the supervisor record calls.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "daemon/vigrel.h"
#include "logging/logger.h"
#include "platform/process/process.h"
#include "platform/process/signals.h"
#include "tarvex.h"

namespace {

namespace proc = tarvex::platform::process;
using tarvex::daemon::Vigrel;

// The worker's whole life: take SIGTERM and SIGINT before anything starts (so a stop request
// during start-up waits in `waiter`), assemble the servers, and wait for one of the signals.
void start(Vigrel&) {
  auto waiter = std::make_shared<proc::SignalChannel>(1);
  auto notifier = proc::NotifySignals(waiter, {SIGTERM, SIGINT});
  if (!notifier) {
    throw std::runtime_error("cannot take SIGTERM and SIGINT: " + notifier.error().message());
  }
  // Serving threads keep running until the process ends, so the application is never destroyed.
  static std::optional<tarvex::Tarvex> app;
  app.emplace();
  app->Start();
  (void)waiter->Receive();
  app->logger.Info("Exit");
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
    vigrel->Start();
  } catch (const std::exception& e) {
    logger.Error("panic", e);
  } catch (...) {
    logger.Error("panic", "unknown failure");
  }
  // Ends without static destructors: a worker's serving threads may still be running.
  proc::Exit(0);
}
