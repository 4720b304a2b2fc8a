// Request objects are reused from one request to the next (per-thread pools, a connection's
// own exchange): a request that carried headers, a body, trailers, form and context values
// must leave none of them to the request served after it, over HTTP/1 pipelining, over
// HTTP/2 streams of one connection, and across connections sharing a loop's pool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proxy_test_support.h"

namespace tarvex::test {
namespace {

using namespace proxye2e;
using namespace std::chrono_literals;

struct ReuseKey {
  const char* value;
};

// "/first" takes in everything a request can carry; "/dump" describes what its request holds
// besides what its own client sent, one line per part.
http::HandlerPtr reuseHandler() {
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    auto body = co_await http::ReadAll(*r.body, 1 << 20);
    if (r.url.path == "/first") {
      r.SetValue(ReuseKey{"k"}, std::string("from the first request"));
      r.form.emplace("f", "v");
      r.multipart_form = std::make_shared<http::MultipartForm>();
      w.Write("first:" + (body ? *body : std::string("?")));
      co_return;
    }
    std::string out;
    out += "target " + r.target + "\n";
    out += "query " + r.url.raw_query + "\n";
    out += "host " + r.host + "\n";
    out += "remote " + r.remote_addr + "\n";
    out += "length " + std::to_string(r.content_length) + "\n";
    out += "body " + (body ? *body : std::string("?")) + "\n";
    for (const auto& f : r.header.Fields()) out += "header " + f.first + "\n";
    for (const auto& f : r.trailer.Fields()) out += "trailer " + f.first + "\n";
    out += r.Value(ReuseKey{"k"}) ? "value\n" : "";
    out += r.form.empty() ? "" : "form\n";
    out += r.multipart_form ? "multipart\n" : "";
    w.Write(out);
  });
}

// What "/dump" must answer for a request with no body from a client at remote.
void expectClean(const std::string& dump, const std::string& host, const std::string& remote) {
  EXPECT_NE(dump.find("target /dump\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("query \n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("host " + host + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("remote " + remote + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("body \n"), std::string::npos) << dump;
  for (const char* leftover : {"X-Secret", "Cookie", "Content-Type", "X-Sum", "trailer ", "value\n",
                               "form\n", "multipart\n", "length 11"}) {
    EXPECT_EQ(dump.find(leftover), std::string::npos) << leftover << " in:\n" << dump;
  }
}

std::string localAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Reads until `count` replies ended with "\r\n0\r\n\r\n" or a Content-Length body is whole
// (the handlers' replies are small and complete: Content-Length), or the socket's bound ends.
std::string readReplies(int fd, size_t count) {
  std::string got;
  char tmp[4096];
  auto replies = [&] {
    size_t n = 0, at = 0;
    for (;;) {
      size_t head_end = got.find("\r\n\r\n", at);
      if (head_end == std::string::npos) return n;
      size_t cl = got.find("Content-Length: ", at);
      if (cl == std::string::npos || cl > head_end) return n;
      size_t len = std::stoul(got.substr(cl + 16));
      if (got.size() < head_end + 4 + len) return n;
      ++n;
      at = head_end + 4 + len;
    }
  };
  while (replies() < count) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    got.append(tmp, static_cast<size_t>(n));
  }
  return got;
}

const std::string kFirst =
    "POST /first?secret=1 HTTP/1.1\r\nHost: first.example\r\nX-Secret: s1\r\n"
    "Cookie: a=b\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
    "b\r\nhello=world\r\n0\r\nX-Sum: 1\r\n\r\n";

TEST(RequestReuseE2E, PipelinedRequestSeesNothingOfThePreviousOne) {
  TestServer f(Protocol::kHttp1, reuseHandler());
  int fd = rawConnect(f.port());
  ASSERT_GE(fd, 0);
  // Both in one write: the second request is parsed into the exchange the first one used.
  ASSERT_TRUE(sendAll(fd, kFirst + "GET /dump HTTP/1.1\r\nHost: second.example\r\n\r\n"));
  std::string replies = readReplies(fd, 2);
  EXPECT_NE(replies.find("first:hello=world"), std::string::npos) << replies;
  size_t second = replies.find("target ");
  ASSERT_NE(second, std::string::npos) << replies;
  expectClean(replies.substr(second), "second.example", localAddress(fd));
  ::close(fd);
}

TEST(RequestReuseE2E, NextConnectionOnTheLoopGetsItsOwnRequest) {
  TestServer f(Protocol::kHttp1, reuseHandler());
  // Connections spread over the front's two loops: with several in turn, pooled exchanges go
  // from one connection to the next on each loop.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    int first = rawConnect(f.port());
    ASSERT_GE(first, 0);
    ASSERT_TRUE(sendAll(first, kFirst));
    EXPECT_NE(readReplies(first, 1).find("first:hello=world"), std::string::npos);
    ::close(first);
    int next = rawConnect(f.port());
    ASSERT_GE(next, 0);
    ASSERT_TRUE(sendAll(next, "GET /dump HTTP/1.1\r\nHost: next.example\r\n\r\n"));
    std::string reply = readReplies(next, 1);
    size_t at = reply.find("target ");
    ASSERT_NE(at, std::string::npos) << reply;
    expectClean(reply.substr(at), "next.example", localAddress(next));
    ::close(next);
  }
}

TEST(RequestReuseE2E, Http2StreamSeesNothingOfThePreviousOne) {
  TestServer server(Protocol::kHttp2, reuseHandler());
  RawH2Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  int32_t first = client.Request("POST", "/first?secret=1",
                                 {{"x-secret", "s1"},
                                  {"cookie", "a=b"},
                                  {"content-type", "application/x-www-form-urlencoded"}},
                                 false, "first.example");
  ASSERT_GT(first, 0);
  client.SendData(first, "hello=world", false);
  client.SendTrailers(first, {{"x-sum", "1"}});
  ASSERT_TRUE(client.WaitStreamClosed(first));
  EXPECT_EQ(client.stream(first).body, "first:hello=world");
  int32_t next = client.Request("GET", "/dump", {}, true, "second.example");
  ASSERT_GT(next, 0);
  ASSERT_TRUE(client.WaitStreamClosed(next));
  const std::string& dump = client.stream(next).body;
  // One connection: its remote address is the one both streams saw.
  size_t at = dump.find("remote 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << dump;
  std::string remote = dump.substr(at + 7, dump.find('\n', at) - at - 7);
  EXPECT_GT(remote.size(), std::string("127.0.0.1:").size()) << dump;
  expectClean(dump, "second.example", remote);
}

}  // namespace
}  // namespace tarvex::test
