// The configuration records read from and written to config.json, the process-wide
// configuration instance, and looking up and saving one server.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace tarvex::model {

// Lists are optional so that an absent list (written as null) and an empty one ([]) differ.
struct HttpPath {
  std::string Path;
  std::string Root;
  std::string Default;
  std::optional<std::vector<std::string>> Upstreams;
  std::string Directives;
};

struct HttpServerConfig {
  std::string Name;
  std::string ServerName;
  int64_t Port = 0;
  std::string Host;
  std::optional<std::vector<HttpPath>> Paths;
  std::string Username;
  std::string Password;
  std::string CertFile;
  std::string KeyFile;
  std::optional<std::vector<std::string>> Directives;
};
using ServerRef = std::shared_ptr<HttpServerConfig>;

struct TarvexConfig {
  logging::LoggersConfig Logging;
  ServerRef Admin;  // never null once LoadConfig has returned
  std::optional<std::vector<ServerRef>> Servers;
};

// The single process-wide configuration.
extern TarvexConfig Config;

// The lock over Config.Servers: held by GetServerConfig, SetServerConfig and by any reader
// that walks the list while requests are served.
std::mutex& ConfigMutex();

// The file that LoadConfig reads and SetServerConfig writes: config.json beside the
// executable, unless a test has pointed it elsewhere with SetConfigPath ("" restores it).
std::string ConfigPath();
void SetConfigPath(std::string path);

// Makes a server record's non-empty roots, certificate and key file absolute (relative ones
// are taken from the executable's directory); empty values stay empty.
void NormalizeServerPaths(const ServerRef& server);

// Replaces Config.Servers with the servers config.json holds now (their paths made absolute), so
// that a change saved by another worker (the one that hands over to this one, or the other way
// round) is not lost by the next save here. Nothing changes when the file does not load. Takes
// ConfigMutex itself.
boost::system::error_code RefreshServersFromFile();

// Finds the first server of Config.Servers with that name (the admin server is not searched).
// Takes ConfigMutex itself.
ServerRef GetServerConfig(const std::string& name);

// Adds or replaces (by name, first match, same position) one server and saves the whole
// configuration crash-safely to config.json beside the executable. Takes ConfigMutex itself.
boost::system::error_code SetServerConfig(ServerRef server);

// JSON forms of the records, as written to config.json (compact, fixed field order, "<", ">"
// and "&" escaped).
std::string ToJson(const HttpServerConfig& server);
std::string ToJson(const TarvexConfig& config);
// Reads a record from JSON text: keys without regard to case, unknown keys ignored, a value
// of the wrong type leaves its field unset. Fails on text that is not JSON, with the parser's
// message (line and column).
boost::system::error_code FromJson(std::string_view text, HttpServerConfig& out,
                                   std::string* error_text = nullptr);
boost::system::error_code FromJson(std::string_view text, TarvexConfig& out,
                                   std::string* error_text = nullptr);
// Decodes a server record sent as a request body, where a fault must be told rather than
// skipped: besides text that is not JSON, a value that is not an object and a member of the
// wrong type fail too, with a decoder's message naming the field and both types ("json: cannot
// decode string into field port of type integer"). out is changed only on success.
boost::system::error_code DecodeJson(std::string_view text, HttpServerConfig& out,
                                     std::string& error_text);

}  // namespace tarvex::model
