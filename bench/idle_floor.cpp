// Benchmark yardstick for memory per idle keep-alive connection: a minimal responder on our event
// loops that keeps an idle connection either in a coroutine waiting for readability
// ("coroutine") or parked in a plain callback wait, its coroutine started per request
// ("parked"). Shows the floor of each design. Usage: idle_floor PORT coroutine|parked
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/net/conn_mux.h"
#include "platform/net/event_loops.h"

namespace asio = boost::asio;
namespace net = tarvex::platform::net;
using asio::ip::tcp;

namespace {

const std::string kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr size_t kBuffer = 4096;

// One request: a buffer only while it is read, then the answer. False when the peer is gone.
asio::awaitable<bool> answerOne(tcp::socket& s) {
  auto buf = std::make_unique<char[]>(kBuffer);
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.get(), kBuffer),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec || n == 0) co_return false;
  buf.reset();
  auto [wec, m] =
      co_await asio::async_write(s, asio::buffer(kResponse), asio::as_tuple(asio::use_awaitable));
  co_return !wec;
}

// GCC 12 miscompiles co_await inside a condition: every result is taken into a variable first.
asio::awaitable<void> coroutineConn(tcp::socket s) {
  for (;;) {
    auto [ec] = co_await s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    bool more = co_await answerOne(s);
    if (!more) co_return;
  }
}

void park(std::unique_ptr<tcp::socket> s);

asio::awaitable<void> parkedRequest(std::unique_ptr<tcp::socket> s) {
  bool more = co_await answerOne(*s);
  if (more) park(std::move(s));
}

void park(std::unique_ptr<tcp::socket> s) {
  tcp::socket& ref = *s;
  ref.async_wait(tcp::socket::wait_read, [s = std::move(s)](boost::system::error_code ec) mutable {
    if (ec) return;
    auto ex = s->get_executor();
    asio::co_spawn(ex, parkedRequest(std::move(s)), asio::detached);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT coroutine|parked\n", argv[0]);
    return 2;
  }
  const bool parked = std::string(argv[2]) == "parked";
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto& loops = net::EventLoops::Default();
  auto acceptor = net::Listen(loops.Next(), static_cast<uint16_t>(std::atoi(argv[1])));
  if (!acceptor) {
    std::fprintf(stderr, "listen: %s\n", acceptor.error().message().c_str());
    return 1;
  }
  auto ex = acceptor->get_executor();
  auto listener = net::NewTcpListener(std::move(*acceptor), loops);
  auto accept = [listener, parked]() -> asio::awaitable<void> {
    for (;;) {
      auto conn = co_await listener->Accept();
      if (!conn) co_return;
      auto cex = conn->socket.get_executor();
      if (parked) {
        auto s = std::make_unique<tcp::socket>(std::move(conn->socket));
        asio::post(cex, [s = std::move(s)]() mutable { park(std::move(s)); });
      } else {
        asio::co_spawn(cex, coroutineConn(std::move(conn->socket)), asio::detached);
      }
    }
  };
  asio::co_spawn(ex, accept, asio::detached);
  loops.Start();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  std::_Exit(0);
}
