// Loading and normalising the configuration, and the worker's application start.
#include "tarvex.h"

#include <boost/json/string.hpp>

#include "platform/process/whole_file.h"
#include "utils/util.h"

namespace tarvex {
namespace {

// A "file" option that is a text becomes absolute; any other appender, and an option that is
// missing or not a text, is left alone (the file appender then uses its own default).
void normalizeFileAppenders(logging::LoggersConfig& logging) {
  for (auto& [name, appender] : logging.Appenders) {
    if (appender.Type != "file") continue;
    auto it = appender.Options.find("file");
    if (it == appender.Options.end() || !it->second.is_string()) continue;
    const std::string normalized = utils::NormalizePath(it->second.get_string());
    it->second = boost::json::string(normalized);
  }
}

}  // namespace

void normalizeServer(const model::ServerRef& server) {
  if (!server) return;
  if (server->Paths) {
    for (auto& path : *server->Paths)
      if (!path.Root.empty()) path.Root = utils::NormalizePath(path.Root);
  }
  if (!server->CertFile.empty()) server->CertFile = utils::NormalizePath(server->CertFile);
  if (!server->KeyFile.empty()) server->KeyFile = utils::NormalizePath(server->KeyFile);
}

bool LoadConfig(std::string& error_message) {
  const std::string path = model::ConfigPath();
  model::Config = {};
  auto text = platform::process::ReadWholeFile(path);
  if (!text) {
    error_message = "cannot read config.json (" + path + "): " + text.error().message();
    return false;
  }
  std::string json_error;
  if (model::FromJson(*text, model::Config, &json_error)) {
    error_message = "config.json (" + path + ") is not valid JSON: " + json_error;
    return false;
  }
  if (!model::Config.Admin) {
    error_message = "config.json (" + path + ") has no \"admin\" object";
    return false;
  }
  normalizeFileAppenders(model::Config.Logging);
  normalizeServer(model::Config.Admin);
  if (model::Config.Servers)
    for (const auto& server : *model::Config.Servers) normalizeServer(server);
  logging::Configure(model::Config.Logging);
  logging::GetLogger("Server").Info("Load config success");
  return true;
}

// The assembly of every configured server; until it lands, the worker starts and serves nothing.
void Tarvex::Start() {
  logger.Info("start tarvex");
  logger.Info("tarvex start success");
}

}  // namespace tarvex
