// The admin REST API under "/api" of the admin server: liveness text, process status, reading
// one server's configuration and adding or replacing one (which ends the worker so that its
// supervisor starts the next one with the saved configuration).
#pragma once

#include <cstdint>
#include <functional>

#include "server/rest.h"
#include "server/server.h"

namespace tarvex::admin {

// The data of the status reply, written as {"goroutines":N}.
struct RunStatus {
  int64_t Goroutines = 1;
};

// The API's multiplexer: BasicAuth, then GET "/config/:id", GET "/about", POST "/config"
// (with body binding), GET "/status". Built on first use; read-only afterwards.
server::RestMux& AdminServerMux();

// Adds "/api/" to the admin server's multiplexer: the body is read (at most 1 MiB, else 413),
// "/api" is removed from the path, and AdminServerMux answers. Assembly only.
void AttachAdminApi(server::ServerMux& mux);

// Whether the admin record holds both a user name and a password.
bool AdminApiProtected();

// The endpoints, as AdminServerMux calls them (paths without "/api").
void about(server::ResponseWriter& w, server::Request& r);
void getStatus(server::ResponseWriter& w, server::Request& r);
void getServerConfigure(server::ResponseWriter& w, server::Request& r);
void setConfig(server::ResponseWriter& w, server::Request& r);

// What ends the process after a saved change, once its reply has been flushed; by default
// platform::process::Exit (also when hook is empty). Tests replace it. Start-up only.
void SetExitHook(std::function<void(int status)> hook);

// Largest request body the API reads.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

}  // namespace tarvex::admin
