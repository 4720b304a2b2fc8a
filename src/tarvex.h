// Loading the configuration at start, and the worker's application object that assembles and
// starts every configured server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "model/model.h"
#include "platform/http/handler.h"

namespace tarvex {

// Loads config.json beside the executable into model::Config, makes its relative paths
// absolute, configures logging and logs "Load config success". Returns false with a one-line
// message naming config.json and the reason (for JSON errors, the line and column) when the
// file cannot be read, is not JSON, or has no "admin" object; the caller reports it and ends.
// Start-up only, on the main thread before any other thread exists.
bool LoadConfig(std::string& error_message);

// Makes a server record's non-empty roots, certificate and key file absolute (relative ones
// are taken from the executable's directory); empty values stay empty.
void normalizeServer(const model::ServerRef& server);

// The ports config.json names now (the admin server's and every server's), read quietly: no
// logging is configured and nothing is logged. nullopt when the file does not load.
std::optional<std::vector<int64_t>> ConfiguredPorts();

// The worker's application: built and started once on the worker's main thread.
class Tarvex {
 public:
  // Builds every server's path multiplexer and HTTP server, registers them by port and starts
  // every port listener; returns once they serve (on the event-loop threads). Sets ready.
  void Start();
  // Ends serving without losing a response: closes every listening socket, lets the requests
  // in flight finish and their connections close, and returns when none is left or after
  // bound, whichever comes first.
  void Drain(std::chrono::milliseconds bound);

  // Every port listens and every TLS server's certificate and key load: the worker serves the
  // whole configuration. False means a successor would serve less than it should.
  bool ready = false;
  // Pairs a configuration record with an HTTP server over handler and registers it.
  void makeServer(const model::ServerRef& conf, platform::http::HandlerPtr handler);

  logging::Logger logger;
};

}  // namespace tarvex
