// Draining: a server process that is to end stops taking new work and lets every connection
// finish what it began. Connections join the registry of their own event loop while they live,
// and each is told once when the drain begins.
#pragma once

#include <chrono>

#include "platform/net/event_loops.h"

namespace tarvex::platform::http {

namespace asio = boost::asio;

// How long a connection that waits for its next request may still send one once a drain began:
// a client that had its request on the way when the drain started is still answered.
inline constexpr std::chrono::milliseconds kDrainIdleGrace{50};

// True once StartDrain was called; from then on every HTTP/1 response carries
// `Connection: close`. Safe from any thread.
bool Draining();

// Starts the drain: sets Draining() and tells, on its own loop, every connection of every loop
// of `loops`: each DrainHook, and each armed base::Deadline (Deadline::TellDrain). Idempotent.
// Safe from any thread.
void StartDrain(net::EventLoops& loops);

// A connection that wants to hear of the drain. Join on the connection's own loop thread; the
// hook leaves the registry when destroyed, which must happen on that thread too. OnDrain runs on
// that thread, at most once, and must not destroy any hook.
struct DrainRegistry;

class DrainHook {
 public:
  DrainHook() = default;
  virtual ~DrainHook();
  DrainHook(const DrainHook&) = delete;
  DrainHook& operator=(const DrainHook&) = delete;

  // Joins the registry of the calling thread; idempotent. Returns Draining(), so a connection
  // that starts after the drain began sees it at once.
  bool JoinDrain();

 protected:
  virtual void OnDrain() = 0;

 private:
  friend struct DrainRegistry;
  DrainRegistry* registry_ = nullptr;  // of the thread that joined
  DrainHook* prev_ = nullptr;
  DrainHook* next_ = nullptr;
};

}  // namespace tarvex::platform::http
