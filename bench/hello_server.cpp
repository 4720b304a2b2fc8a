// Benchmark server: a Tarvex handler answering every request with the same 1 KiB body, over
// plain HTTP/1.1 and, given a certificate and key, over TLS (HTTP/2 and HTTP/1.1 by ALPN).
// Usage: hello_server PORT [TLS_PORT CERT KEY]. Ends on SIGTERM or SIGINT.
// Built as hello_server_counted, it counts the process's allocations: GET /allocs answers with
// the count so far, and GET /trace/N prints the call stacks of the next N allocations.
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef TARVEX_COUNT_ALLOCS
#include "alloc_count.h"
#endif
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/net/conn_mux.h"
#include "platform/net/event_loops.h"

namespace http = tarvex::platform::http;
namespace net = tarvex::platform::net;
namespace asio = boost::asio;

namespace {

const std::string kBody(1024, 'x');

bool serve(http::Server& server, uint16_t port, const char* cert, const char* key) {
  auto& loops = net::EventLoops::Default();
  auto acceptor = net::Listen(loops.Next(), port);
  if (!acceptor) {
    std::fprintf(stderr, "listen on %u: %s\n", port, acceptor.error().message().c_str());
    return false;
  }
  auto ex = acceptor->get_executor();
  auto listener = net::NewTcpListener(std::move(*acceptor), loops);
  auto run = [&server, listener, cert = std::string(cert ? cert : ""),
              key = std::string(key ? key : "")]() -> asio::awaitable<void> {
    // Not "?:" around co_await: GCC 12 evaluates both operands.
    boost::system::error_code ec;
    if (cert.empty()) {
      ec = co_await server.Serve(*listener);
    } else {
      ec = co_await server.ServeTLS(*listener, cert, key);
    }
    std::fprintf(stderr, "serving ended: %s\n", ec.message().c_str());
  };
  asio::co_spawn(ex, run, asio::detached);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: %s PORT [TLS_PORT CERT KEY]\n", argv[0]);
    return 2;
  }
  // The loop threads inherit this mask, so only the main thread takes the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  http::Server server(
      http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
#ifdef TARVEX_COUNT_ALLOCS
        if (r.url.path == "/allocs") {
          w.Write(std::to_string(AllocationCount()));
          co_return;
        }
        if (r.url.path.starts_with("/trace/")) {
          TraceAllocations(std::atoll(r.url.path.c_str() + 7));
          co_return;
        }
#else
        (void)r;
#endif
        w.GetHeader().Set("Content-Type", "text/plain");
        w.Write(kBody);
        co_return;
      }));
  if (!serve(server, static_cast<uint16_t>(std::atoi(argv[1])), nullptr, nullptr)) return 1;
  if (argc == 5 && !serve(server, static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4]))
    return 1;
  net::EventLoops::Default().Start();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::_Exit(0);
}
