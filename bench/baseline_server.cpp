// The benchmarks' yardstick: a trivial epoll server that answers every request with a fixed
// body (1 KiB unless told) without parsing it (it only counts blank lines), one thread and
// SO_REUSEPORT socket per CPU. It shows what the machine and the kernel allow, so Tarvex's
// figures can be read as a fraction of it. Usage: baseline_server PORT [THREADS [BODY_BYTES]]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

std::string makeResponse(size_t bytes) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(bytes) +
         "\r\n\r\n" + std::string(bytes, 'x');
}

int listenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// Per connection: how far a "\r\n\r\n" has been matched across reads, and the replies owed
// that the socket did not take yet (large bodies).
struct Conn {
  int matched = 0;
  std::string pending;
  size_t sent = 0;
  bool waiting = false;  // registered for EPOLLOUT
};

void watchFor(int ep, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
}

// Writes what c owes; false when the connection is gone. Waits for EPOLLOUT when the socket
// is full, and only then pays for re-registering.
bool flush(int ep, int fd, Conn& c) {
  while (c.sent < c.pending.size()) {
    ssize_t n = write(fd, c.pending.data() + c.sent, c.pending.size() - c.sent);
    if (n < 0 && errno == EAGAIN) {
      if (!c.waiting) watchFor(ep, fd, EPOLLIN | EPOLLOUT);
      c.waiting = true;
      return true;
    }
    if (n <= 0) return false;
    c.sent += static_cast<size_t>(n);
  }
  c.pending.clear();
  c.sent = 0;
  if (c.waiting) watchFor(ep, fd, EPOLLIN);
  c.waiting = false;
  return true;
}

void serveLoop(int port, const std::string& response) {
  int lfd = listenOn(port);
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, Conn> conns;
  std::vector<epoll_event> events(512);
  std::vector<char> buf(65536);
  auto drop = [&](int fd) {
    conns.erase(fd);
    close(fd);
  };
  for (;;) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c] = Conn{};
        }
        continue;
      }
      Conn& c = conns[fd];
      if ((events[i].events & EPOLLOUT) != 0 && !flush(ep, fd, c)) {
        drop(fd);
        continue;
      }
      if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) continue;
      ssize_t got = read(fd, buf.data(), buf.size());
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        drop(fd);
        continue;
      }
      static constexpr char kEnd[] = "\r\n\r\n";
      bool owed = false;
      for (ssize_t k = 0; k < got; ++k) {
        c.matched = buf[k] == kEnd[c.matched] ? c.matched + 1 : (buf[k] == '\r' ? 1 : 0);
        if (c.matched == 4) {
          c.pending += response;
          c.matched = 0;
          owed = true;
        }
      }
      if (owed && !c.waiting && !flush(ep, fd, c)) drop(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS [BODY_BYTES]]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int port = std::atoi(argv[1]);
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  const int threads = argc > 2 ? std::atoi(argv[2]) : CPU_COUNT(&set);
  const std::string response =
      makeResponse(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : size_t{1024});
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(serveLoop, port, std::cref(response));
  for (auto& t : pool) t.join();
}
