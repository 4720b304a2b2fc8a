// The server registry and the host matcher of shared ports: grouping by port, replacing by name,
// the port that cannot be opened, and which connections each server's matcher takes.
#include "server/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "logging/logger.h"

namespace tarvex::server {
namespace {

using boost::system::error_code;
namespace net = platform::net;

// Every line logged on the categories the registry logs on. One capture for the whole suite,
// never destroyed: a listener's loop may still log after its test.
test::LogCapture& capture() {
  // A static local is built once, on the first call, so later callers share one capture and one
  // list of lines.
  static auto* capture = new test::LogCapture({{"ServerListener", "debug"}, {"Listener", "debug"}});
  return *capture;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Builds the capture before the suite's first test, so that test's lines are caught too.
  static void SetUpTestSuite() { capture(); }
  // The capture is shared, so without this a test that compares the whole of Lines() would also
  // see what earlier tests logged.
  void SetUp() override { capture().Clear(); }
};

// Builds a server record whose configuration holds just a name and, where given, TLS file names.
// Its Port is not set here: the tests pass the port to AddServer or to the listener instead.
std::shared_ptr<Server> makeServer(const std::string& name, std::string cert = "",
                                   std::string key = "") {
  auto conf = std::make_shared<model::HttpServerConfig>();
  conf->Name = name;
  conf->CertFile = std::move(cert);
  conf->KeyFile = std::move(key);
  return std::make_shared<Server>(Server{conf, nullptr});
}

// A port number nobody listens on and that the test then holds.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    // With V6ONLY off the socket also covers IPv4, so the port is taken for listeners of both
    // families.
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    // The zeroed address leaves sin6_port at 0, which asks the kernel for a free port at bind.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 1);
    // The number the kernel chose is known only after bind and is read back from the socket, in
    // network byte order.
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ManagerTest, ServersOfOnePortShareOneListenerAndALaterServerReplacesItsName) {
  const int64_t port = HeldPort().port();  // free again once the holder is gone
  // The table is keyed by the address text, such as ":8080", not by the number.
  const std::string key = ":" + std::to_string(port);
  auto first = makeServer("a.example");
  auto second = makeServer("b.example");
  auto replacement = makeServer("a.example");
  AddServer("a.example", first, port);
  AddServer("b.example", second, port);
  // Same name and port as the first call: the entry is replaced, so ServerCount() below is 2 after
  // three calls.
  AddServer("a.example", replacement, port);
  auto& table = ServerManager();
  // Must stop the test on failure, since at() below throws for a missing key.
  ASSERT_EQ(table.count(key), 1u);
  auto listener = table.at(key);
  EXPECT_TRUE(listener->listening);
  EXPECT_EQ(listener->port, port);
  EXPECT_EQ(listener->ServerCount(), 2);
  EXPECT_EQ(listener->servers.at("a.example"), replacement);
  EXPECT_EQ(listener->servers.at("b.example"), second);
  // The table outlives this test, so the entry is taken out again to leave later tests without it.
  table.erase(key);
}

// Port 0 stands for a port missing from the configuration: the kernel would pick one at random.
TEST_F(ManagerTest, ServerWithoutAPortGetsNoListenerAndIsLogged) {
  AddServer("portless", makeServer("portless"), 0);
  // Nothing may be filed under the key that port 0 would give either.
  EXPECT_EQ(ServerManager().count(":0"), 0u);
  EXPECT_EQ(capture().Lines(),
            (std::vector<test::LoggedLine>{
                {"ServerListener", logging::kError, "Server has no port, not served:portless"}}));
}

TEST_F(ManagerTest, PortThatCannotBeOpenedLogsListenErrorNamingTheAddress) {
  // Stays alive for the whole test, so the bind of the first case meets a port in use.
  HeldPort held;
  const std::string busy = std::to_string(held.port());
  // The first port is valid but taken, so the failure comes from bind. The other two lie outside 0
  // to 65535 and are refused as arguments. Cut to 16 bits they would become 4464 and 65535, both
  // usable ports, so the number has to be checked before it is narrowed.
  const struct {
    int64_t port;
    std::string line;
  } cases[] = {
      {held.port(), "listen tcp :" + busy + ": bind: address already in use"},
      {70000, "listen tcp :70000: invalid argument"},
      {-1, "listen tcp :-1: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    capture().Clear();
    auto listener = NewServerListener(c.port);
    // A failed open still yields an object that keeps the requested port. Callers have to look at
    // listening, not at the pointer, to learn whether the port is open.
    ASSERT_TRUE(listener);
    EXPECT_FALSE(listener->listening);
    EXPECT_EQ(listener->port, c.port);
    EXPECT_EQ(capture().Lines(), (std::vector<test::LoggedLine>{{"ServerListener", logging::kError,
                                                                 "Listen error:" + c.line}}));
    // Serving such a listener logs its port and accepts nothing.
    capture().Clear();
    listener->Serve();
    EXPECT_EQ(capture().Lines(),
              (std::vector<test::LoggedLine>{
                  {"Listener", logging::kDebug, "listen on :" + std::to_string(c.port)}}));
  }
}

TEST_F(ManagerTest, StartServerWithAnUnknownNameFails) {
  auto listener = NewServerListener(0);
  listener->AddServer("a", makeServer("a"));
  asio::io_context ctx;
  // Stays empty if the coroutine ends without storing a result, for example through an exception,
  // which detached discards. That keeps "no answer" apart from "no error".
  std::optional<error_code> got;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { got = co_await listener->StartServer("b"); },
      asio::detached);
  // Returns when no work is left, so the coroutine has finished before the locals it refers to are
  // read or destroyed.
  ctx.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ManagerErrc::kNoNamedServer);
  EXPECT_EQ(got->message(), "No named server");
}

// Hands out fixed bytes and counts the reads.
class BytesReader final : public net::PeekReader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  // Returns 0 once all bytes are handed out, which is how a matcher sees the end of the
  // connection.
  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    // Counted before the copy, so a read that finds nothing counts as well.
    ++reads_;
    // buffer_copy stops at the smaller of the two sizes, and adding pos_ to the source buffer
    // cannot go past its end. A short buffer therefore gets the bytes in pieces over several
    // reads.
    size_t n = asio::buffer_copy(buf, asio::buffer(bytes_) + pos_);
    pos_ += n;
    co_return n;
  }
  size_t reads() const { return reads_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

// Runs one matcher to its end on a private context and returns its verdict. The result stays false
// if the coroutine throws, so a failing matcher counts as one that does not take the connection.
bool runMatcher(const net::Matcher& m, net::PeekReader& r) {
  asio::io_context ctx;
  bool won = false;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { won = co_await m(r); }, asio::detached);
  ctx.run();
  return won;
}

std::string get(const std::string& host) { return "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; }

TEST_F(ManagerTest, ServerAloneOnItsPortTakesEveryConnectionWithoutReading) {
  auto listener = std::make_shared<ServerListener>(0, nullptr, false);
  listener->AddServer("a.example", makeServer("a.example"));
  auto m = makeMatcher("a.example", *listener);
  // A foreign host and the start of a TLS record: neither would pass a host comparison. The length
  // 5 is needed because the fourth byte is zero, where a plain C string would end.
  for (std::string bytes : {get("other.example"), std::string("\x16\x03\x01\x00\x05", 5)}) {
    BytesReader r(bytes);
    EXPECT_TRUE(runMatcher(m, r));
    // Zero reads shows that the verdict comes from the server being alone, not from the bytes.
    EXPECT_EQ(r.reads(), 0u);
  }
}

TEST_F(ManagerTest, SharedPortMatchesByHostPrefix) {
  struct Case {
    std::string bytes;
    bool a, b, empty;  // does the matcher of "a.example", "b.example", "" take it
    const char* why;
  };
  // The explicit length keeps the zero bytes; without it the string would end after four bytes.
  const std::string tls("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  // The name has to be a prefix of the host: "b.example:8080" starts with "b.example", while
  // "example" is too short for either name. The empty name is a prefix of any host and even takes
  // a request without one, but not input that is malformed, cut off or TLS.
  const Case cases[] = {
      {get("b.example:8080"), false, true, true, "port after the name"},
      {get("a.example.org"), true, false, true, "the name is a prefix of the host"},
      {get("c.example"), false, false, true, "no server's name"},
      {get("A.EXAMPLE"), false, false, true, "case-sensitive"},
      {get("example"), false, false, true, "host shorter than the name"},
      {"GET http://b.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n", false, true, true,
       "absolute target's host wins over the Host field"},
      {"GET / HTTP/1.0\r\n\r\n", false, false, true, "no host at all"},
      {"GET / HTTP/1.1\r\nHost: a.example\r\nHost: a.example\r\n\r\n", false, false, false,
       "two Host fields"},
      {tls, false, false, false, "TLS on a shared port"},
      {"GET / HTTP/1.1\r\nHost: a.exa", false, false, false, "connection ends inside the head"},
      {"", false, false, false, "connection ends at once"},
  };
  // Three servers make this port shared; with one, its matcher would take everything unread.
  auto listener = std::make_shared<ServerListener>(0, nullptr, false);
  for (const char* name : {"a.example", "b.example", ""})
    listener->AddServer(name, makeServer(name));
  auto ma = makeMatcher("a.example", *listener);
  auto mb = makeMatcher("b.example", *listener);
  auto me = makeMatcher("", *listener);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Reading moves a reader's position, so each matcher gets its own and starts at the first
    // byte.
    BytesReader ra(c.bytes), rb(c.bytes), re(c.bytes);
    EXPECT_EQ(runMatcher(ma, ra), c.a);
    EXPECT_EQ(runMatcher(mb, rb), c.b);
    EXPECT_EQ(runMatcher(me, re), c.empty);
  }
}

TEST_F(ManagerTest, MatcherOfAListenerThatIsGoneTakesNothing) {
  // Declared outside the block so that it outlives the listener it was made from.
  net::Matcher m;
  {
    auto listener = std::make_shared<ServerListener>(0, nullptr, false);
    // The server is alone and its name fits the request, so a living listener would take it. The
    // refusal below can only come from the listener being gone.
    listener->AddServer("a", makeServer("a"));
    m = makeMatcher("a", *listener);
  }
  BytesReader r(get("a"));
  EXPECT_FALSE(runMatcher(m, r));
}

}  // namespace
}  // namespace tarvex::server
