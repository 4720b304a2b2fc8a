// Loading and normalising the configuration, and the worker's application start.
#include "tarvex.h"

#include <boost/json/string.hpp>
#include <boost/system/system_error.hpp>
#include <thread>

#include "admin/admin.h"
#include "platform/http/drain.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/net/conn_mux.h"
#include "platform/net/listener.h"
#include "platform/process/whole_file.h"
#include "server/access_log.h"
#include "server/manager.h"
#include "server/server.h"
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

void normalizeServer(const model::ServerRef& server) { model::NormalizeServerPaths(server); }

namespace {

// A TLS server whose certificate or key does not load serves nothing on its port.
bool tlsFilesLoad(const server::ServerListener& listener) {
  for (const auto& [name, server] : listener.servers) {
    const auto& conf = *server->Conf;
    if (conf.CertFile.empty() || conf.KeyFile.empty()) continue;
    if (!platform::http::NewServerTlsContext(conf.CertFile, conf.KeyFile)) return false;
  }
  return true;
}

bool loadConfig(std::string& error_message) {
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

}  // namespace

bool LoadConfig(std::string& error_message) {
  // Every relative path is taken from the executable's directory: without it nothing loads.
  try {
    return loadConfig(error_message);
  } catch (const boost::system::system_error& e) {
    error_message = std::string("cannot locate config.json: ") + e.what();
    return false;
  }
}

// Every port is opened while its first server is registered (the admin server's first), and no
// connection is served before every server of every port is in the registry.
void Tarvex::Start() {
  logger = logging::GetLogger("Server");
  logger.Info("start tarvex");
  if (!admin::AdminApiProtected())
    logger.Warn("admin API is not protected: the admin server has no username or no password");

  auto admin_mux = server::NewServeMux(model::Config.Admin);
  admin::AttachAdminApi(*admin_mux);
  makeServer(model::Config.Admin, admin_mux);
  if (model::Config.Servers)
    for (const auto& conf : *model::Config.Servers) makeServer(conf, server::NewServeMux(conf));

  ready = true;
  for (auto& [key, listener] : server::ServerManager()) {
    ready = ready && listener->listening && tlsFilesLoad(*listener);
    listener->Start();
    listener->Serve();
  }
  logger.Info("tarvex start success");
}

void Tarvex::Drain(std::chrono::milliseconds bound) {
  server::StopListening();
  platform::http::StartDrain(platform::net::EventLoops::Default());
  const auto began = std::chrono::steady_clock::now();
  auto deadline = began + bound;
  // The accept loops first: a connection accepted as its socket closed is then counted. Then
  // those still being matched or queued, then those being served. A connection on a shared
  // port that has sent nothing yet gets the grace of an idle one, then counts no longer.
  auto busy = [&] {
    if (server::AcceptLoopsRunning() > 0) return true;
    // Accepted before silent: one that sends its first byte in between still counts.
    int64_t accepted = platform::net::AcceptedConnections();
    if (std::chrono::steady_clock::now() - began >= platform::http::kDrainIdleGrace)
      accepted -= platform::net::SilentConnections();
    return accepted > 0 || platform::http::LiveConnections() > 0;
  };
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<std::vector<int64_t>> ConfiguredPorts() {
  auto text = platform::process::ReadWholeFile(model::ConfigPath());
  if (!text) return std::nullopt;
  model::TarvexConfig config;
  if (model::FromJson(*text, config, nullptr) || !config.Admin) return std::nullopt;
  std::vector<int64_t> ports = {config.Admin->Port};
  if (config.Servers)
    for (const auto& server : *config.Servers)
      if (server) ports.push_back(server->Port);
  return ports;
}

void Tarvex::makeServer(const model::ServerRef& conf, platform::http::HandlerPtr handler) {
  platform::http::ServerOptions options;
  options.on_error = [](std::string_view line) { logging::GetLogger("Server").Error(line); };
  // Every request of the server gets its access line and its counts.
  options.observer = server::NewServerWatch(conf->Name, static_cast<int>(conf->Port));
  auto http_server = std::make_shared<platform::http::Server>(std::move(handler), options);
  auto record = std::make_shared<server::Server>(server::Server{conf, std::move(http_server)});
  server::AddServer(conf->Name, std::move(record), conf->Port);
}

}  // namespace tarvex
