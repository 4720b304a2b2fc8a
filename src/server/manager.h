// The server registry and port listeners: servers grouped by port, one listening socket and
// connection multiplexer per port, and the choice of a server for each connection by its host.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "model/model.h"
#include "platform/http/server.h"
#include "platform/net/conn_mux.h"

namespace tarvex::server {

namespace asio = boost::asio;

// One virtual server ready to serve: its configuration record (the object held by
// model::Config) and the HTTP server whose handler is its path multiplexer.
struct Server {
  model::ServerRef Conf;
  std::shared_ptr<platform::http::Server> Server;
};

// One TCP port: its multiplexer and the servers that share it, keyed by configuration name.
//
// Thread safety: AddServer during assembly only (one thread), before Start. Start and Serve once
// each, in that order. ServerCount and the servers table are then only read, from any thread.
class ServerListener final : public std::enable_shared_from_this<ServerListener> {
 public:
  // listening: false when the port could not be opened; the listener then serves nothing.
  ServerListener(int64_t port, std::shared_ptr<platform::net::ConnMux> listener, bool listening);

  // Stores the server under name, replacing any server stored under that name before.
  void AddServer(const std::string& name, std::shared_ptr<struct Server> server);
  int64_t ServerCount() const { return static_cast<int64_t>(servers.size()); }

  // Registers every server's matcher (in name order), then starts one task per server that
  // serves its sub-listener; returns at once. A server whose serving fails logs
  // "Start server error:" with its name and the error.
  void Start();
  // Registers the named server's matcher and serves its sub-listener, plain or TLS; returns
  // only when serving fails ("No named server" for a name not in servers).
  asio::awaitable<boost::system::error_code> StartServer(std::string name);
  // Logs "listen on :<port>" and starts the accept loop (none without a socket); returns at once.
  void Serve();

  int64_t port;
  std::shared_ptr<platform::net::ConnMux> listener;
  std::map<std::string, std::shared_ptr<struct Server>> servers;
  bool listening;

 private:
  asio::awaitable<boost::system::error_code> serve(std::shared_ptr<struct Server> server,
                                                   std::shared_ptr<platform::net::Listener> sub);
};

// ":" + port -> that port's listener. Filled during assembly, only read afterwards.
std::map<std::string, std::shared_ptr<ServerListener>>& ServerManager();

// Registers a server at a port; the port's listener (and listening socket) is made with its
// first server. A server at port 0 (its port missing from the configuration) is not registered:
// it logs "Server has no port, not served:" and its name on category "ServerListener".
void AddServer(const std::string& name, std::shared_ptr<Server> server, int64_t port);

// Listening sockets handed down by the supervisor, by port: NewServerListener takes the one of
// its port instead of opening the port. Start-up only, before the first server is added.
void SetInheritedSockets(std::map<uint16_t, int> fds);

// Closes every port's listening socket, so that connections go to the next worker; connections
// accepted already are still served. Safe from any thread.
void StopListening();
// Accept loops that have not ended yet (each ends soon after StopListening). Any thread.
int AcceptLoopsRunning();

// Opens the port on every local address ("Listen error:" on category "ServerListener" when
// that fails; the listener is still returned, without a socket) and makes its multiplexer.
std::shared_ptr<ServerListener> NewServerListener(int64_t port);

// The matcher of a server named name: alone on its port, every connection without reading a
// byte; otherwise the connections whose first request's host begins with name (case
// included). REQUIRES: listener is owned by a shared_ptr (it is held weakly).
platform::net::Matcher makeMatcher(const std::string& name, ServerListener& listener);

enum class ManagerErrc { kNoNamedServer = 1 };
boost::system::error_code make_error_code(ManagerErrc e);

}  // namespace tarvex::server

namespace boost::system {
template <>
struct is_error_code_enum<tarvex::server::ManagerErrc> : std::true_type {};
}  // namespace boost::system
