// The connection multiplexer over a real loopback socket: matcher order, replay of the bytes the
// matchers read, unmatched connections, registration while accepting, closing, accept errors.
#include "platform/net/conn_mux.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/accept.h"

namespace tarvex::platform::net {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

constexpr auto kWait = 5s;  // bound for anything that should happen promptly

// A blocking loopback client; every receive is bounded by kWait.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(kWait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
  }

  uint16_t LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // Up to n bytes, fewer when the connection ends or kWait passes first.
  std::string Recv(size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
      ssize_t r = ::recv(fd_, got.data() + have, n - have, 0);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    got.resize(have);
    return got;
  }

  // True when the server closed the connection (EOF or reset) without sending anything.
  bool ClosedUnanswered() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// What a server saw of one connection it accepted.
struct Accepted {
  std::string preread;
  std::string all;  // preread, then from the socket until `want` bytes in total
};

// Accepts one connection from l and reads it up to want bytes.
asio::awaitable<boost::system::result<Accepted>> acceptAndRead(std::shared_ptr<Listener> l,
                                                               size_t want) {
  auto conn = co_await l->Accept();
  if (!conn) co_return conn.error();
  Accepted a{conn->preread, conn->preread};
  if (a.all.size() < want) {
    std::string rest(want - a.all.size(), '\0');
    auto [ec, n] = co_await asio::async_read(conn->socket, asio::buffer(rest),
                                             asio::as_tuple(asio::use_awaitable));
    a.all += rest.substr(0, n);
  }
  co_return a;
}

// Reads exactly n bytes through the reader (fewer at the end of the stream).
asio::awaitable<std::string> readN(PeekReader& r, size_t n) {
  std::string out;
  while (out.size() < n) {
    std::string chunk(n - out.size(), '\0');
    auto got = co_await r.Read(asio::buffer(chunk));
    if (!got || *got == 0) break;
    out += chunk.substr(0, *got);
  }
  co_return out;
}

// Records which matchers ran, in order, and what each read.
struct Trace {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// A matcher that reads n bytes, records "name:bytes" and answers whether they equal `want`
// (or always `answer` when want is empty).
Matcher reading(Trace& trace, std::string name, size_t n, std::string want, bool answer = false) {
  return [&trace, name, n, want, answer](PeekReader& r) -> asio::awaitable<bool> {
    std::string got = co_await readN(r, n);
    trace.Add(name + ":" + got);
    co_return want.empty() ? answer : got == want;
  };
}

class ConnMuxTest : public ::testing::Test {
 protected:
  void SetUp() override { loops_.Start(); }
  void TearDown() override {
    if (mux_) mux_->Close();
    if (serve_.valid()) {
      EXPECT_EQ(serve_.wait_for(kWait), std::future_status::ready);
    }
  }

  void Make(ConnMuxOptions options = {}) {
    auto acceptor = Listen(loops_.At(0), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    port_ = acceptor->local_endpoint().port();
    mux_ = std::make_shared<ConnMux>(std::move(*acceptor), loops_, options);
  }
  void StartServing() {
    serve_ = asio::co_spawn(mux_->Executor(), mux_->Serve(), asio::use_future);
  }
  // A sub-listener that takes every connection after its first byte, counting them.
  std::shared_ptr<Listener> MatchCounting(std::atomic<int>& matched) {
    return mux_->Match([&matched](PeekReader& r) -> asio::awaitable<bool> {
      co_await readN(r, 1);
      ++matched;
      co_return true;
    });
  }
  std::future<boost::system::result<Accepted>> AcceptOn(std::shared_ptr<Listener> l, size_t want) {
    return asio::co_spawn(loops_.At(1), acceptAndRead(std::move(l), want), asio::use_future);
  }

  EventLoops loops_{3};
  std::shared_ptr<ConnMux> mux_;
  std::future<error_code> serve_;
  uint16_t port_ = 0;
};

TEST_F(ConnMuxTest, FirstTrueMatcherInRegistrationOrderWinsAndLaterOnesAreNotAsked) {
  Make();
  Trace trace;
  auto a = mux_->Match(reading(trace, "a", 3, "PUT"));
  auto b = mux_->Match(reading(trace, "b", 3, "GET"));
  auto c = mux_->Match(reading(trace, "c", 1, "", true));
  StartServing();
  auto got = AcceptOn(b, 9);
  Client client(port_);
  client.Send("GET /x\r\n\r");
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  auto accepted = got.get();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->all, "GET /x\r\n\r");
  EXPECT_EQ(trace.Get(), (std::vector<std::string>{"a:GET", "b:GET"}));
}

// Whatever the matchers read, more or less than the winner, the winner's server reads the
// connection from its first byte, with nothing lost or repeated.
TEST_F(ConnMuxTest, WinnerReadsEveryByteWhateverTheMatchersRead) {
  struct Case {
    size_t loser_reads, winner_reads;
    const char* why;
  };
  const Case cases[] = {
      {0, 0, "nothing read at all"},
      {12, 2, "a loser read more than the winner"},
      {2, 12, "the winner read more than the loser"},
      {20, 20, "both read the whole message"},
  };
  const std::string message = "0123456789abcdefghij";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Make();
    Trace trace;
    mux_->Match(reading(trace, "loser", c.loser_reads, "", false));
    auto winner = mux_->Match(reading(trace, "winner", c.winner_reads, "", true));
    StartServing();
    auto got = AcceptOn(winner, message.size());
    Client client(port_);
    client.Send(message.substr(0, 7));  // split so that some reads see part of it
    client.Send(message.substr(7));
    ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
    auto accepted = got.get();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->all, message);
    EXPECT_EQ(accepted->preread, message.substr(0, std::max(c.loser_reads, c.winner_reads)));
    // Both matchers read from the first byte.
    EXPECT_EQ(trace.Get(),
              (std::vector<std::string>{"loser:" + message.substr(0, c.loser_reads),
                                        "winner:" + message.substr(0, c.winner_reads)}));
    TearDown();
    serve_ = {};
  }
}

// A matcher that answers without reading must cost no read: the client here sends nothing, so
// any read would hold the connection back.
TEST_F(ConnMuxTest, ConnectionHandedOverBeforeTheClientSendsWhenNoMatcherReads) {
  Make();
  auto l = mux_->Match([](PeekReader&) -> asio::awaitable<bool> { co_return true; });
  StartServing();
  auto conn = AcceptOn(l, 0);
  Client client(port_);
  ASSERT_EQ(conn.wait_for(kWait), std::future_status::ready);  // the client sent nothing
  auto c = conn.get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->preread, "");
}

TEST_F(ConnMuxTest, UnmatchedConnectionIsClosedAndTheLoopGoesOn) {
  Make();
  auto l = mux_->Match(
      [](PeekReader& r) -> asio::awaitable<bool> { co_return co_await readN(r, 4) == "keep"; });
  StartServing();
  {
    Client refused(port_);
    refused.Send("drop");
    EXPECT_TRUE(refused.ClosedUnanswered());
  }
  {
    Client early_eof(port_);  // ends its side before the matcher has its bytes
    early_eof.Send("ke");
    early_eof.ShutdownWrite();
    EXPECT_TRUE(early_eof.ClosedUnanswered());
  }
  auto got = AcceptOn(l, 4);
  Client kept(port_);
  kept.Send("keep");
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(got.get());
}

// Every loop accepts on the shared socket, and the first to wake could drain a whole burst of
// waiting connections: they still end up spread evenly over the loops, and one handed to
// another loop arrives whole there: its first bytes, its client's address, and a socket that
// answers.
TEST_F(ConnMuxTest, ABurstOfConnectionsIsSpreadOverTheLoops) {
  Make();
  std::mutex mu;
  std::map<std::thread::id, int> per_loop;
  int seen = 0;
  auto l = mux_->Match([&](PeekReader& r) -> asio::awaitable<bool> {
    std::string tag = co_await readN(r, 2);
    std::lock_guard lock(mu);
    ++per_loop[std::this_thread::get_id()];  // the matcher runs on the connection's loop
    ++seen;
    co_return tag.size() == 2;
  });
  constexpr int kPerLoop = 4;
  const size_t count = kPerLoop * loops_.Size();
  std::vector<std::unique_ptr<Client>> clients;
  std::map<uint16_t, std::string> tag_of_port;
  // All waiting in the backlog before anyone accepts.
  for (size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    std::string tag = {static_cast<char>('a' + i), static_cast<char>('A' + i)};
    clients.back()->Send(tag);
    tag_of_port[clients.back()->LocalPort()] = tag;
  }
  // The server's side: each connection's tag and client port, its tag echoed back. (A named
  // closure: the coroutine refers to its captures until it ends.)
  auto serve = [&]() -> asio::awaitable<std::map<uint16_t, std::string>> {
    std::map<uint16_t, std::string> got;
    std::vector<Conn> keep;
    for (size_t i = 0; i < count; ++i) {
      auto conn = co_await l->Accept();
      if (!conn) break;
      got[conn->peer.port()] = conn->preread;
      error_code ec;
      conn->socket.send(asio::buffer(conn->preread), 0, ec);
      keep.push_back(std::move(*conn));
    }
    co_return got;
  };
  auto served = asio::co_spawn(loops_.At(1), serve(), asio::use_future);
  StartServing();
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(served.get(), tag_of_port);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(clients[i]->Recv(2), tag_of_port[clients[i]->LocalPort()]) << "client " << i;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen, static_cast<int>(count));
  EXPECT_EQ(per_loop.size(), loops_.Size());
  // Two loops choosing at the same moment may both take one: never more than that apart.
  for (const auto& [thread, n] : per_loop) EXPECT_NEAR(n, kPerLoop, 1);
}

TEST_F(ConnMuxTest, NoMatcherAtAllClosesTheConnection) {
  Make();
  StartServing();
  Client client(port_);
  client.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.ClosedUnanswered());
}

// A connection whose offering began before a matcher existed is not offered to it; a later
// one is. The slow first client must not hold up the registration either.
TEST_F(ConnMuxTest, RegistrationWhileServingIsNotBlockedBySlowClientAndAppliesToLaterConns) {
  Make();
  Trace trace;
  std::promise<void> slow_reading;
  auto slow_reading_f = slow_reading.get_future();
  std::atomic<int> calls{0};
  mux_->Match([&](PeekReader& r) -> asio::awaitable<bool> {
    if (calls++ == 0) slow_reading.set_value();
    std::string got = co_await readN(r, 1);
    trace.Add("first:" + got);
    co_return false;
  });
  StartServing();

  Client slow(port_);  // sends nothing yet: its matcher waits for a byte
  ASSERT_EQ(slow_reading_f.wait_for(kWait), std::future_status::ready);
  auto registered = std::async(std::launch::async,
                               [&] { return mux_->Match(reading(trace, "second", 1, "", true)); });
  ASSERT_EQ(registered.wait_for(kWait), std::future_status::ready);
  auto second = registered.get();

  auto got = AcceptOn(second, 1);
  Client later(port_);
  later.Send("y");
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(got.get());

  slow.Send("x");  // the slow connection knows only the first matcher: refused, closed
  EXPECT_TRUE(slow.ClosedUnanswered());
  auto calls_seen = trace.Get();
  EXPECT_EQ(std::count(calls_seen.begin(), calls_seen.end(), "second:x"), 0);
}

// A sub-listener nobody accepts from keeps its connections (up to its queue) rather than
// losing them; the hand-over of the next waits until there is room.
TEST_F(ConnMuxTest, FullQueueMakesTheHandOverWaitAndLosesNothing) {
  ConnMuxOptions options{.queue_per_listener = 1};
  Make(options);
  auto l = mux_->Match([](PeekReader& r) -> asio::awaitable<bool> {
    co_await readN(r, 1);
    co_return true;
  });
  StartServing();
  std::vector<std::unique_ptr<Client>> clients;
  for (char c : std::string("abc")) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->Send(std::string(1, c));
  }
  std::string seen;
  for (int i = 0; i < 3; ++i) {
    auto got = AcceptOn(l, 1);
    ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
    auto accepted = got.get();
    ASSERT_TRUE(accepted);
    seen += accepted->all;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, "abc");
}

// Closing a sub-listener nobody accepts from closes what it queued and what waited to be
// queued: no connection is left open and unserved.
TEST_F(ConnMuxTest, ClosingASubListenerClosesItsQueuedAndWaitingConnections) {
  ConnMuxOptions options{.queue_per_listener = 1};
  Make(options);
  std::atomic<int> matched{0};
  auto l = MatchCounting(matched);
  StartServing();
  Client queued(port_), waiting(port_);
  queued.Send("q");
  waiting.Send("w");
  // Both offered: one sits in the queue, the other's hand-over waits for room.
  auto both = [&] { return matched.load() == 2; };
  for (auto end = std::chrono::steady_clock::now() + kWait;
       !both() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(both());
  l->Close();
  EXPECT_TRUE(queued.ClosedUnanswered());
  EXPECT_TRUE(waiting.ClosedUnanswered());
  auto after = AcceptOn(l, 0);
  ASSERT_EQ(after.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(after.get());
}

TEST_F(ConnMuxTest, CloseEndsServeAndEverySubListenerReportsClosed) {
  Make();
  auto before = mux_->Match([](PeekReader&) -> asio::awaitable<bool> { co_return true; });
  StartServing();
  auto pending = AcceptOn(before, 0);
  mux_->Close();
  ASSERT_EQ(serve_.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(pending.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(pending.get());

  auto after = mux_->Match([](PeekReader&) -> asio::awaitable<bool> { co_return true; });
  auto late = AcceptOn(after, 0);
  ASSERT_EQ(late.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(late.get());
}

TEST_F(ConnMuxTest, ServeOnAClosedSocketReturnsAtOnceAndClosesSubListeners) {
  mux_ = std::make_shared<ConnMux>(asio::ip::tcp::acceptor(loops_.At(0)), loops_);
  auto l = mux_->Match([](PeekReader&) -> asio::awaitable<bool> { co_return true; });
  StartServing();
  ASSERT_EQ(serve_.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(serve_.get());
  serve_ = {};
  auto c = AcceptOn(l, 0);
  ASSERT_EQ(c.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(c.get());
}

TEST_F(ConnMuxTest, ReadTimeoutClosesAClientThatNeverSends) {
  ConnMuxOptions options{.read_timeout = 50ms};
  Make(options);
  std::promise<error_code> seen;
  auto l = mux_->Match([&seen](PeekReader& r) -> asio::awaitable<bool> {
    char c;
    auto got = co_await r.Read(asio::buffer(&c, 1));
    seen.set_value(got ? error_code{} : got.error());
    co_return true;  // a "yes" after a failed read must not hand over a dead connection
  });
  StartServing();
  Client client(port_);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), asio::error::timed_out);
  EXPECT_TRUE(client.ClosedUnanswered());
}

// What ServeEach's start saw of the connections it was given.
struct Started {
  std::mutex mu;
  std::vector<std::string> preread;
  int off_own_loop = 0;  // started on another thread than the socket's loop
  size_t Count() {
    std::lock_guard lock(mu);
    return preread.size();
  }
};

// Waits (bounded) until pred holds.
template <class Pred>
bool Eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + kWait;
       !pred() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Connections handed over once a server serves the sub-listener are started on the loop that
// accepted and matched them; one queued before is started too; the close ends the serving.
TEST_F(ConnMuxTest, ServeEachStartsEachConnectionOnItsOwnLoopAlsoOnesQueuedBefore) {
  Make();
  std::atomic<int> matched{0};
  auto l = MatchCounting(matched);
  StartServing();
  Client early(port_);
  early.Send("q");
  ASSERT_TRUE(Eventually([&] { return matched.load() == 1; }));

  Started started;
  auto start = [&started](Conn conn) {
    std::lock_guard lock(started.mu);
    started.preread.push_back(conn.preread);
  };
  auto serving = asio::co_spawn(loops_.At(1), l->ServeEach(start), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return started.Count() == 1; }));

  mux_->Close();
  ASSERT_EQ(serving.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(serving.get(), asio::error::operation_aborted);
  ASSERT_EQ(serve_.wait_for(kWait), std::future_status::ready);
  serve_ = {};
  mux_.reset();

  // A fresh multiplexer whose server serves before any connection comes.
  auto on_own_loop = [&started](Conn conn) {
    std::lock_guard lock(started.mu);
    if (!conn.socket.get_executor().running_in_this_thread()) ++started.off_own_loop;
    started.preread.push_back(conn.preread);
  };
  Make();
  l = mux_->Match([](PeekReader& r) -> asio::awaitable<bool> {
    co_await readN(r, 1);
    co_return true;
  });
  serving = asio::co_spawn(loops_.At(1), l->ServeEach(on_own_loop), asio::use_future);
  // Posted after it on the same loop: once this ran, ServeEach has taken over the sub-listener.
  asio::post(loops_.At(1), asio::use_future).wait();
  StartServing();
  std::vector<std::unique_ptr<Client>> clients;
  for (char c : std::string("abcdef")) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->Send(std::string(1, c));
  }
  ASSERT_TRUE(Eventually([&] { return started.Count() == 7; }));
  std::vector<std::string> seen;
  {
    std::lock_guard lock(started.mu);
    seen = started.preread;
    EXPECT_EQ(started.off_own_loop, 0);
  }
  std::sort(seen.begin() + 1, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"q", "a", "b", "c", "d", "e", "f"}));
  mux_->Close();
  ASSERT_EQ(serving.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(serving.get(), asio::error::operation_aborted);
}

// Stopping the accepting closes the listening socket on every loop (a new client is refused),
// while the sub-listeners stay open for what was accepted before.
TEST_F(ConnMuxTest, StopAcceptingClosesThePortOnEveryLoopAndKeepsTheSubListeners) {
  Make();
  auto l = mux_->Match([](PeekReader&) -> asio::awaitable<bool> { co_return true; });
  Started started;
  auto serving = asio::co_spawn(loops_.At(1), l->ServeEach([&started](Conn conn) {
    std::lock_guard lock(started.mu);
    started.preread.push_back(conn.preread);
  }),
                                asio::use_future);
  StartServing();
  Client before(port_);
  ASSERT_TRUE(Eventually([&] { return started.Count() == 1; }));
  mux_->StopAccepting();
  ASSERT_EQ(serve_.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(serve_.get(), asio::error::operation_aborted);
  serve_ = {};
  Client after(port_);
  EXPECT_FALSE(after.connected());
  EXPECT_EQ(serving.wait_for(50ms), std::future_status::timeout);
  l->Close();
  ASSERT_EQ(serving.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(serving.get(), asio::error::operation_aborted);
}

// sendfile and other raw writes to a peer that has gone raise SIGPIPE, which would end the
// process: on a loop thread they fail with EPIPE instead.
TEST(EventLoopsTest, WriteToAClosedPeerOnALoopFailsInsteadOfEndingTheProcess) {
  EventLoops loops(1);
  loops.Start();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  std::promise<int> err;
  asio::post(loops.At(0), [&] {
    char c = 'x';
    ssize_t n = ::write(fds[0], &c, 1);
    err.set_value(n < 0 ? errno : 0);
  });
  auto f = err.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), EPIPE);
  ::close(fds[0]);
}

TEST(EventLoopsTest, NextGoesRoundTheLoops) {
  EventLoops loops(3);
  EXPECT_EQ(loops.Size(), 3u);
  std::vector<asio::io_context*> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(&loops.Next());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i], &loops.At(i));
    EXPECT_EQ(seen[i + 3], &loops.At(i));
  }
  EXPECT_GE(EventLoops().Size(), 1u);  // sized by the affinity mask
}

// Balance keeps a connection on the loop that accepted it unless that loop is ahead of
// another; whoever accepts, the loops are given connections in turn.
TEST(EventLoopsTest, BalanceKeepsOwnUnlessAhead) {
  struct Case {
    const char* why;
    std::vector<size_t> accepted_on;  // the loop that accepted each connection
    std::vector<size_t> want;         // the loop given each one
  } cases[] = {
      {"loops accepting in turn keep their own", {0, 1, 2, 2, 1, 0}, {0, 1, 2, 2, 1, 0}},
      {"one loop draining a burst", {0, 0, 0, 0, 0, 0}, {0, 1, 2, 0, 1, 2}},
      {"a loop ahead gives to those behind", {1, 1, 2, 0, 0}, {1, 0, 2, 0, 1}},
  };
  for (const Case& c : cases) {
    EventLoops loops(3);
    for (size_t i = 0; i < c.accepted_on.size(); ++i) {
      EXPECT_EQ(&loops.Balance(loops.At(c.accepted_on[i])), &loops.At(c.want[i]))
          << c.why << ", connection " << i;
    }
  }
}

// The accept step on its own: a listener survives running out of descriptors.
TEST(AcceptTest, ErrorsAreClassified) {
  struct Case {
    int err;
    AcceptErrorKind kind;
  };
  const Case cases[] = {
      {EMFILE, AcceptErrorKind::kPauseThenRetry},
      {ENFILE, AcceptErrorKind::kPauseThenRetry},
      {ENOBUFS, AcceptErrorKind::kPauseThenRetry},
      {ENOMEM, AcceptErrorKind::kPauseThenRetry},
      {ECONNABORTED, AcceptErrorKind::kRetryNow},
      {EPROTO, AcceptErrorKind::kRetryNow},
      {EPERM, AcceptErrorKind::kRetryNow},
      {EINTR, AcceptErrorKind::kRetryNow},
      {EBADF, AcceptErrorKind::kFatal},
      {EINVAL, AcceptErrorKind::kFatal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyAcceptError(error_code(c.err, boost::system::system_category())), c.kind)
        << c.err;
  }
  EXPECT_EQ(ClassifyAcceptError(asio::error::operation_aborted), AcceptErrorKind::kFatal);
}

// In a child process (the descriptor limit is process-wide): with every descriptor taken, accept
// fails with EMFILE; once one is free again, the same Accept call returns the connection.
TEST(AcceptTest, ListenerSurvivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // With every descriptor taken, the sanitizer runtime itself misreports (it needs descriptors
  // to symbolise); the plain build runs this, and the end-to-end descriptor test runs everywhere.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 10;
    {
      EventLoops loops(1);
      loops.Start();
      auto acceptor = Listen(loops.At(0), 0);
      if (!acceptor) ::_exit(11);
      uint16_t port = acceptor->local_endpoint().port();
      auto listener = NewTcpListener(std::move(*acceptor), loops);
      int client = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(12);
      // Take every remaining descriptor under a low limit.
      rlimit lim{64, 64};
      ::setrlimit(RLIMIT_NOFILE, &lim);
      std::vector<int> hogs;
      for (int fd; (fd = ::dup(client)) >= 0;) hogs.push_back(fd);
      auto accepted = asio::co_spawn(loops.At(0), acceptAndRead(listener, 0), asio::use_future);
      // Give the loop the chance to meet EMFILE; the outcome below holds either way.
      bool early = accepted.wait_for(100ms) == std::future_status::ready;
      for (int fd : hogs) ::close(fd);
      if (!early && accepted.wait_for(kWait) == std::future_status::ready && accepted.get())
        code = 0;
      // Leave at once: the forked child has no business tearing the loops down.
      ::_exit(code);
    }
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 2 * kWait;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "child did not finish";
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvex::platform::net
