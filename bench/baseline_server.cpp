// The benchmarks' yardstick: a trivial epoll server that answers every request with a fixed
// 1 KiB body without parsing it (it only counts blank lines), one thread and SO_REUSEPORT socket
// per CPU. It shows what the machine and the kernel allow, so Tarvex's figures can be read as
// a fraction of it. Usage: baseline_server PORT [THREADS]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

std::string makeResponse() {
  std::string body(1024, 'x');
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" + body;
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

// Per connection: how far a "\r\n\r\n" has been matched across reads.
void serveLoop(int port, const std::string& response) {
  int lfd = listenOn(port);
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, int> matched;
  std::vector<epoll_event> events(512);
  std::vector<char> buf(65536);
  std::string out;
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
          matched[c] = 0;
        }
        continue;
      }
      ssize_t got = read(fd, buf.data(), buf.size());
      if (got <= 0) {
        matched.erase(fd);
        close(fd);
        continue;
      }
      int& m = matched[fd];
      static constexpr char kEnd[] = "\r\n\r\n";
      out.clear();
      for (ssize_t k = 0; k < got; ++k) {
        m = buf[k] == kEnd[m] ? m + 1 : (buf[k] == '\r' ? 1 : 0);
        if (m == 4) {
          out += response;
          m = 0;
        }
      }
      if (!out.empty() && write(fd, out.data(), out.size()) < 0) {
        matched.erase(fd);
        close(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int port = std::atoi(argv[1]);
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  const int threads = argc > 2 ? std::atoi(argv[2]) : CPU_COUNT(&set);
  const std::string response = makeResponse();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(serveLoop, port, std::cref(response));
  for (auto& t : pool) t.join();
}
