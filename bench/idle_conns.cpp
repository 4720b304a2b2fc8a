// Benchmark client: opens N keep-alive connections to 127.0.0.1:PORT, plain or over TLS, sends
// one request on each and reads its response, then holds them idle. Prints "ready N" once all
// are open, and closes them when its standard input ends.
// Usage: idle_conns PORT N [plain|tls] [PATH].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One connection's byte stream: the socket itself, or TLS over it.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  ssize_t Recv(char* buf, size_t n) {
    if (!ssl) return ::recv(fd, buf, n, 0);
    int got = SSL_read(ssl, buf, static_cast<int>(n));
    return got > 0 ? got : -1;
  }
  bool Send(const std::string& s) {
    if (!ssl) return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
};

// Reads one response head and its Content-Length body; false on failure.
bool readResponse(Conn& c) {
  std::string got;
  char buf[16384];
  size_t need = std::string::npos;
  while (need == std::string::npos || got.size() < need) {
    ssize_t n = c.Recv(buf, sizeof(buf));
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    if (need == std::string::npos) {
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = got.find("ontent-Length: ");
      if (cl == std::string::npos) cl = got.find("ontent-length: ");
      size_t len = cl == std::string::npos ? 0 : std::strtoul(got.c_str() + cl + 15, nullptr, 10);
      need = end + 4 + len;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5 ||
      (argc >= 4 && std::strcmp(argv[3], "plain") != 0 && std::strcmp(argv[3], "tls") != 0)) {
    std::fprintf(stderr, "usage: %s PORT N [plain|tls] [PATH]\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  bool tls = argc >= 4 && std::strcmp(argv[3], "tls") == 0;
  const std::string path = argc >= 5 ? argv[4] : "/";
  rlimit lim;
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  SSL_CTX* ctx = nullptr;
  if (tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<Conn> conns;
  conns.reserve(count);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    Conn c;
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    bool ok = c.fd >= 0 && ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (ok && tls) {
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, c.fd);
      ok = SSL_connect(c.ssl) == 1;
    }
    if (!ok || !c.Send(request) || !readResponse(c)) {
      std::fprintf(stderr, "connection %d failed: %s\n", i, std::strerror(errno));
      ERR_print_errors_fp(stderr);
      return 1;
    }
    conns.push_back(c);
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  char ch;
  while (::read(0, &ch, 1) > 0) {
  }
  for (Conn& c : conns) {
    if (c.ssl) SSL_free(c.ssl);
    ::close(c.fd);
  }
  return 0;
}
