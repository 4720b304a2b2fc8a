// The server registry, the port listeners and the host matcher of shared ports.
#include "server/manager.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "logging/logger.h"
#include "platform/net/event_loops.h"
#include "platform/net/inherited.h"
#include "platform/net/request_head.h"

namespace tarvex::server {

namespace net = platform::net;
using boost::system::error_code;

namespace {

class ManagerCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "server manager"; }
  std::string message(int ev) const override {
    return ev == static_cast<int>(ManagerErrc::kNoNamedServer) ? "No named server"
                                                               : "server manager error";
  }
};

// A client that never completes its first request head must not hold its task for ever.
constexpr std::chrono::seconds kReadAheadTimeout{30};
constexpr size_t kQueuePerServer = 1024;
constexpr size_t kHeadBuffer = 4096;

std::string portKey(int64_t port) { return ":" + std::to_string(port); }

std::map<uint16_t, int>& inheritedSockets() {
  static auto* fds = new std::map<uint16_t, int>();
  return *fds;
}

std::atomic<int> accept_loops{0};

// A socket handed down for the port is used (once); otherwise the port is opened here.
boost::system::result<asio::ip::tcp::acceptor, net::ListenError> openPort(asio::io_context& ctx,
                                                                          uint16_t port) {
  auto& fds = inheritedSockets();
  if (auto it = fds.find(port); it != fds.end()) {
    int fd = it->second;
    fds.erase(it);
    auto adopted = net::AdoptListener(ctx, fd);
    if (adopted) return std::move(*adopted);
    logging::GetLogger("ServerListener")
        .Warn("inherited socket unusable:", portKey(port), adopted.error());
  }
  return net::Listen(ctx, port);
}

}  // namespace

error_code make_error_code(ManagerErrc e) {
  static const ManagerCategory category;
  return error_code(static_cast<int>(e), category);
}

std::map<std::string, std::shared_ptr<ServerListener>>& ServerManager() {
  static auto* table = new std::map<std::string, std::shared_ptr<ServerListener>>();
  return *table;
}

void AddServer(const std::string& name, std::shared_ptr<Server> server, int64_t port) {
  // A missing port (or one of the wrong type) reads as 0, and port 0 would let the kernel pick
  // one at random that no client can know: such a server gets no socket at all.
  if (port == 0) {
    logging::GetLogger("ServerListener").Error("Server has no port, not served:", name);
    return;
  }
  auto& slot = ServerManager()[portKey(port)];
  if (!slot) slot = NewServerListener(port);
  slot->AddServer(name, std::move(server));
}

std::shared_ptr<ServerListener> NewServerListener(int64_t port) {
  auto& loops = net::EventLoops::Default();
  asio::io_context& ctx = loops.Next();
  boost::system::result<asio::ip::tcp::acceptor, net::ListenError> acceptor =
      net::ListenError{portKey(port), "", error_code(asio::error::invalid_argument)};
  if (port >= 0 && port <= 65535) acceptor = openPort(ctx, static_cast<uint16_t>(port));
  bool listening = acceptor.has_value();
  if (!listening) {
    logging::GetLogger("ServerListener").Error("Listen error:", acceptor.error().message());
    acceptor = asio::ip::tcp::acceptor(ctx);
  }
  net::ConnMuxOptions options;
  options.queue_per_listener = kQueuePerServer;
  options.read_timeout = kReadAheadTimeout;
  auto mux = std::make_shared<net::ConnMux>(std::move(*acceptor), loops, options);
  return std::make_shared<ServerListener>(port, std::move(mux), listening);
}

ServerListener::ServerListener(int64_t p, std::shared_ptr<net::ConnMux> mux, bool open)
    : port(p), listener(std::move(mux)), listening(open) {}

void ServerListener::AddServer(const std::string& name, std::shared_ptr<struct Server> server) {
  servers[name] = std::move(server);
}

void ServerListener::Start() {
  if (!listener) return;
  for (const auto& [name, server] : servers) {
    // Registered here rather than in the task, so that every matcher of the port exists before
    // Serve accepts the first connection (none is closed for want of its server's matcher).
    auto sub = listener->Match(makeMatcher(name, *this));
    asio::co_spawn(net::EventLoops::Default().Next(), serve(server, std::move(sub)),
                   [name = name](std::exception_ptr e, error_code ec) {
                     auto log = logging::GetLogger("ServerListener");
                     if (e) {
                       // A bug in serving must not end the worker: log it like any failure.
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         log.Error("Start server error:", name, ex);
                       } catch (...) {
                         log.Error("Start server error:", name, "unknown exception");
                       }
                     } else if (ec) {
                       log.Error("Start server error:", name, ec);
                     }
                   });
  }
}

asio::awaitable<error_code> ServerListener::StartServer(std::string name) {
  auto self = shared_from_this();
  auto it = servers.find(name);
  if (it == servers.end()) co_return error_code(ManagerErrc::kNoNamedServer);
  auto server = it->second;
  co_return co_await serve(std::move(server), listener->Match(makeMatcher(name, *this)));
}

asio::awaitable<error_code> ServerListener::serve(std::shared_ptr<struct Server> server,
                                                  std::shared_ptr<net::Listener> sub) {
  auto self = shared_from_this();
  const auto& conf = *server->Conf;
  error_code ec;
  // TLS needs both files; with either missing the server speaks plain HTTP.
  if (!conf.CertFile.empty() && !conf.KeyFile.empty()) {
    ec = co_await server->Server->ServeTLS(*sub, conf.CertFile, conf.KeyFile);
  } else {
    ec = co_await server->Server->Serve(*sub);
  }
  // A server that no longer serves closes its sub-listener, so that the connections the
  // multiplexer hands it are closed at once instead of waiting unserved in its queue.
  sub->Close();
  co_return ec;
}

void ServerListener::Serve() {
  logging::GetLogger("Listener").Debug("listen on :", port);
  if (!listening) return;
  net::EventLoops::Default().Start();
  accept_loops.fetch_add(1);
  asio::co_spawn(listener->Executor(), listener->Serve(),
                 [](std::exception_ptr, error_code) { accept_loops.fetch_sub(1); });
}

void SetInheritedSockets(std::map<uint16_t, int> fds) { inheritedSockets() = std::move(fds); }

void StopListening() {
  for (auto& [key, l] : ServerManager()) {
    if (l->listener) l->listener->StopAccepting();
  }
}

int AcceptLoopsRunning() { return accept_loops.load(); }

net::Matcher makeMatcher(const std::string& name, ServerListener& listener) {
  // Weak: the listener owns its multiplexer, which owns this matcher.
  std::weak_ptr<ServerListener> weak = listener.weak_from_this();
  return [name, weak](net::PeekReader& r) -> asio::awaitable<bool> {
    auto l = weak.lock();
    if (!l) co_return false;
    if (l->ServerCount() == 1) co_return true;
    auto head = co_await net::ReadRequestHead(r, kHeadBuffer);
    if (!head) co_return false;
    co_return head->host.starts_with(name);
  };
}

}  // namespace tarvex::server
