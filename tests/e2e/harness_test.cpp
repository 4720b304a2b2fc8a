// The end-to-end harness's own promises that the other tests lean on: a port it hands out stays
// ours until our server takes it.
#include "support/harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace tarvex::test {
namespace {

// A TCP socket bound to addr:port (IPv4 loopback, or IPv6 any taking IPv4 too), with or without
// SO_REUSEADDR; -1 when the bind fails.
int bound(int port, bool ipv6_any, bool reuse) {
  const int fd = socket(ipv6_any ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = reuse ? 1 : 0, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (ipv6_any) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Another program's socket (no SO_REUSEADDR) cannot take a port handed out, and a bind to port 0
// is never given it; a server that binds it as ours do (IPv6 any, SO_REUSEADDR) listens there.
TEST(FreePort, APortHandedOutIsHeldUntilOurServerBindsIt) {
  std::set<int> ports;
  for (int i = 0; i < 8; ++i) ports.insert(FreePort());
  EXPECT_EQ(ports.size(), 8u) << "a port handed out twice";
  ASSERT_FALSE(ports.contains(-1));
  for (int port : ports) {
    SCOPED_TRACE(port);
    EXPECT_EQ(bound(port, false, false), -1) << "taken by another socket";
    EXPECT_EQ(WaitForPort(port, std::chrono::milliseconds(0)), false) << "something listens";
  }
  for (int i = 0; i < 2000; ++i) {
    const int fd = bound(0, false, i % 2 == 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(ports.contains(boundPort(fd))) << "given to a bind to port 0";
    close(fd);
  }
  const int port = *ports.begin();
  const int server = bound(port, true, true);
  ASSERT_GE(server, 0) << "our server cannot bind it: " << errno;
  ASSERT_EQ(listen(server, 4), 0);
  EXPECT_TRUE(WaitForPort(port, std::chrono::milliseconds(1000)));
  close(server);
}

}  // namespace
}  // namespace tarvex::test
