// The admin REST API under "/api" of the admin server: liveness text, process status, reading
// one server's configuration and adding or replacing one (which ends the worker so that its
// supervisor starts the next one with the saved configuration).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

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

// Adds "/api/" to the admin server's multiplexer: "/api" is removed from the path, the
// credentials are checked (a crypt(3) hash on the check pool, never on the event loop), and
// only then is the body read (at most 1 MiB, else 413) and AdminServerMux answers. Assembly only.
void AttachAdminApi(server::ServerMux& mux);

// A few threads of their own for password-hash checks: at most `threads` run at once and at
// most `queue` wait; beyond that TrySubmit refuses, and the API answers 503 with Retry-After.
// Thread safe. The destructor lets the waiting jobs run, then joins the threads.
class CheckPool final {
 public:
  CheckPool(size_t threads, size_t queue);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Queues job; false (job dropped) when the queue is full.
  bool TrySubmit(std::function<void()> job);
  size_t Waiting() const;  // queued, not yet started
  size_t Running() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The pool the attachment uses (threads start with its first job). Replacing it is for
// start-up and tests, while no check is under way.
inline constexpr size_t kCheckThreads = 2;
inline constexpr size_t kCheckQueue = 32;
CheckPool& ApiCheckPool();
void SetApiCheckPool(size_t threads, size_t queue);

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
