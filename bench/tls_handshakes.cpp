// Benchmark client: TLS handshakes per second against 127.0.0.1:PORT, one HTTP/1.1 GET of PATH
// per connection. THREADS threads each run one connection after another (connect, handshake,
// request, response, close) for SECONDS. "full" never offers a session; "resumed" offers the
// session its thread was given last (a TLS 1.3 ticket or a TLS 1.2 ticket or id: whatever the
// server hands out by default), so a server that resumes does so on every connection but the
// first of each thread. Prints one line:
//   connections N resumed R failed F seconds S
// Usage: tls_handshakes PORT SECONDS THREADS full|resumed [PATH].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
  std::atomic<long> connections{0};
  std::atomic<long> resumed{0};
  std::atomic<long> failed{0};
};

// Reads one response head and its Content-Length body; false on failure.
bool readResponse(SSL* ssl) {
  std::string got;
  char buf[16384];
  size_t need = std::string::npos;
  while (need == std::string::npos || got.size() < need) {
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (got.compare(0, 12, "HTTP/1.1 200") != 0) return false;
      size_t cl = got.find("ontent-Length: ");
      if (cl == std::string::npos) cl = got.find("ontent-length: ");
      size_t len = cl == std::string::npos ? 0 : std::strtoul(got.c_str() + cl + 15, nullptr, 10);
      need = end + 4 + len;
    }
  }
  return true;
}

// One connection: true when the response came whole. *session is offered, and replaced by the
// one this connection was given when resume is set.
bool once(SSL_CTX* ctx, const sockaddr_in& addr, const std::string& request, bool resume,
          SSL_SESSION** session, bool* reused) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  SSL* ssl = ok ? SSL_new(ctx) : nullptr;
  if (ssl) {
    SSL_set_fd(ssl, fd);
    if (resume && *session) SSL_set_session(ssl, *session);
    ok = SSL_connect(ssl) == 1 &&
         SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
             static_cast<int>(request.size()) &&
         readResponse(ssl);
    *reused = ok && SSL_session_reused(ssl);
    if (ok && resume) {
      // Read after the response, so that a TLS 1.3 ticket sent before it is in.
      SSL_SESSION* got = SSL_get1_session(ssl);
      if (got && SSL_SESSION_is_resumable(got)) {
        if (*session) SSL_SESSION_free(*session);
        *session = got;
      } else if (got) {
        SSL_SESSION_free(got);
      }
    }
    // Marked as shut down (without a close_notify: the server may be gone already), so that
    // freeing the connection does not make its session unusable.
    SSL_set_quiet_shutdown(ssl, 1);
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  ::close(fd);
  return ok && ssl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6 ||
      (std::strcmp(argv[4], "full") != 0 && std::strcmp(argv[4], "resumed") != 0)) {
    std::fprintf(stderr, "usage: %s PORT SECONDS THREADS full|resumed [PATH]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  double seconds = std::atof(argv[2]);
  int threads = std::atoi(argv[3]);
  bool resume = std::strcmp(argv[4], "resumed") == 0;
  std::string path = argc == 6 ? argv[5] : "/";
  if (port <= 0 || seconds <= 0 || threads <= 0) {
    std::fprintf(stderr, "%s: PORT, SECONDS and THREADS must be positive\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);  // each thread keeps its own
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  Totals totals;
  auto start = Clock::now();
  auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      SSL_SESSION* session = nullptr;
      long n = 0, resumed = 0, failed = 0;
      while (Clock::now() < end) {
        bool reused = false;
        if (once(ctx, addr, request, resume, &session, &reused)) {
          ++n;
          resumed += reused;
        } else {
          ++failed;
        }
      }
      if (session) SSL_SESSION_free(session);
      totals.connections += n;
      totals.resumed += resumed;
      totals.failed += failed;
    });
  }
  for (auto& t : pool) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("connections %ld resumed %ld failed %ld seconds %.3f\n", totals.connections.load(),
              totals.resumed.load(), totals.failed.load(), took);
  SSL_CTX_free(ctx);
  return 0;
}
