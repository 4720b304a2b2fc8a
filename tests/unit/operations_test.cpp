// The access line's fields and escaping, the failed-authentication table, changed-field
// detection for the audit, and summing per-thread counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "admin/audit.h"
#include "admin/auth_guard.h"
#include "metrics/metrics.h"
#include "server/access_log.h"

namespace tarvex {
namespace {

namespace http = platform::http;

// Checks what an operator relies on: the text of the access line, the table of failed logins per
// address, the audit's list of changed fields, and the metrics counters. Time is passed in and
// never waited for: AuthGuard takes time points and the counters take durations. The metrics
// figures are shared by the whole process, so each of those tests calls Reset before it registers
// a server, counts through the ids it got back, and resets again at the end.
TEST(AccessLine, FieldsAndEscaping) {
  struct Case {
    const char* why;
    std::string remote, method, target, proto, user_agent, note;
    int status;
    uint64_t bytes;
    int millis;
    std::string expected_after_time;  // the line after "] "
  } cases[] = {
      {"plain", "10.0.0.1:5555", "GET", "/a?b=1", "HTTP/1.1", "curl", "", 200, 12, 3,
       R"("GET /a?b=1 HTTP/1.1" 200 12 "-" "curl" 0.003 web)"},
      {"quotes, backslash and a line break in values", "10.0.0.1:1", "GET", "/x\"y", "HTTP/1.1",
       "a\"b\\c\nd", "", 404, 0, 1500,
       R"("GET /x\x22y HTTP/1.1" 404 0 "-" "a\x22b\x5Cc\nd" 1.500 web)"},
      {"IPv6 client and an upstream", "[::1]:80", "POST", "/p", "HTTP/2.0", "", "http://u:1", 502,
       7, 0, R"("POST /p HTTP/2.0" 502 7 "-" "-" 0.000 web http://u:1)"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.remote_addr = c.remote;
    r.method = c.method;
    r.target = c.target;
    r.proto = c.proto;
    // Left unset when empty, to show that a missing User-Agent is written as "-".
    if (!c.user_agent.empty()) r.header.Set("User-Agent", c.user_agent);
    // The note comes last on the line and leaves no trace when empty: the first two rows end at
    // the server name.
    r.note = c.note;
    http::RequestDone done;
    done.status = c.status;
    done.body_bytes = c.bytes;
    // Written as seconds with three decimals: 3 gives 0.003 and 1500 gives 1.500.
    done.duration = std::chrono::milliseconds(c.millis);
    std::string line;
    server::AppendAccessLine(line, r, done, "web");
    // The timestamp ends at the first "] ". An IPv6 client does not disturb this, as its address
    // is written without brackets.
    const size_t close = line.find("] ");
    ASSERT_NE(close, std::string::npos) << line;
    EXPECT_EQ(line.substr(close + 2), c.expected_after_time) << c.why;
    // A raw line break in a value would split one request over two log lines.
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.why;
    // Cuts the port off at the first colon. That would not work for the bracketed IPv6 address,
    // which is why its expected text is spelled out.
    const std::string ip =
        c.remote.starts_with('[') ? "::1" : c.remote.substr(0, c.remote.find(':'));
    // rfind from position 0 matches only at the start, so this is a prefix test. The second "-"
    // stands for the absent user.
    EXPECT_EQ(line.rfind(ip + " - - [", 0), 0u) << line;
  }
}

TEST(AccessLine, BasicUserIsShownWithSpacesEscaped) {
  http::Request r;
  r.remote_addr = "1.2.3.4:5";
  r.method = "GET";
  r.target = "/";
  r.header.Set("Authorization", "Basic YSBiOnNlY3JldA==");  // "a b:secret"
  std::string line;
  server::AppendAccessLine(line, r, {}, "s");
  // Fields are separated by spaces, so one inside the user name has to be escaped or it would
  // shift the fields after it.
  EXPECT_EQ(line.rfind("1.2.3.4 - a\\x20b [", 0), 0u) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST(AuthGuard, TenFailuresInAMinuteBlockThatAddressUntilTheMinuteHasPassed) {
  admin::AuthGuard guard;
  const auto t0 = admin::AuthGuard::Clock::now();
  // Nine failures, at seconds 0 to 8, stay one short of the block.
  for (int i = 0; i < 9; ++i) guard.Failed("a", t0 + std::chrono::seconds(i));
  EXPECT_EQ(guard.RetryAfter("a", t0 + std::chrono::seconds(9)), 0);
  guard.Failed("a", t0 + std::chrono::seconds(9));
  // The minute runs from the first failure at t0, not from the tenth at 9 s: 60 - 10 leaves 50
  // seconds.
  EXPECT_EQ(guard.RetryAfter("a", t0 + std::chrono::seconds(10)), 50);
  EXPECT_EQ(guard.RetryAfter("b", t0 + std::chrono::seconds(10)), 0) << "others are not slowed";
  EXPECT_EQ(guard.RetryAfter("a", t0 + std::chrono::seconds(60)), 0) << "the minute has passed";
}

TEST(AuthGuard, FailuresAreLoggedAtMostOnceASecondPerAddress) {
  admin::AuthGuard guard;
  const auto t0 = admin::AuthGuard::Clock::now();
  // The result says whether this failure should be logged, not whether the address is blocked.
  EXPECT_TRUE(guard.Failed("a", t0));
  EXPECT_FALSE(guard.Failed("a", t0 + std::chrono::milliseconds(500)));
  EXPECT_TRUE(guard.Failed("b", t0 + std::chrono::milliseconds(500)));
  // Exactly one second after the last logged failure is enough. The unlogged one at 500 ms does
  // not push the next line back to 1500 ms.
  EXPECT_TRUE(guard.Failed("a", t0 + std::chrono::milliseconds(1000)));
}

TEST(AuthGuard, TheTableIsBoundedAndTheOldestLeavesFirst) {
  admin::AuthGuard guard;
  const auto t0 = admin::AuthGuard::Clock::now();
  // Ten failures block "first", so its later removal shows as RetryAfter falling to 0.
  for (int i = 0; i < 10; ++i) guard.Failed("first", t0);
  // Starts at 1 because "first" already holds one place, which fills the table exactly. All
  // failures carry the same time, so only the order of entry can tell which is oldest.
  for (size_t i = 1; i < admin::AuthGuard::kMaxAddresses; ++i) guard.Failed(std::to_string(i), t0);
  EXPECT_EQ(guard.Size(), admin::AuthGuard::kMaxAddresses);
  EXPECT_GT(guard.RetryAfter("first", t0), 0);
  guard.Failed("one more", t0);
  EXPECT_EQ(guard.Size(), admin::AuthGuard::kMaxAddresses);
  EXPECT_EQ(guard.RetryAfter("first", t0), 0) << "the oldest entry went";
}

TEST(Audit, ChangedFieldsNameFieldsNeverValues) {
  model::HttpServerConfig before{
      .Name = "web",
      .Port = 80,
      .Password = "old",
  };
  model::HttpServerConfig after = before;
  after.Port = 81;
  after.Password = "new";
  const std::vector<std::string> changed = admin::ChangedFields(&before, after);
  // Fields are reported in lower case, unlike the members Port and Password. A changed password is
  // listed by its name alone.
  EXPECT_NE(std::find(changed.begin(), changed.end(), "port"), changed.end());
  EXPECT_NE(std::find(changed.begin(), changed.end(), "password"), changed.end());
  EXPECT_EQ(std::find(changed.begin(), changed.end(), "name"), changed.end());
  EXPECT_FALSE(admin::ChangedFields(nullptr, after).empty()) << "a new server: every field";
  EXPECT_TRUE(admin::ChangedFields(&after, after).empty());
}

TEST(Metrics, CountsOfManyThreadsAreSummed) {
  metrics::Reset();
  const uint32_t web = metrics::RegisterServer("web", 80);
  const uint32_t up = metrics::RegisterUpstream("http://u:1");
  EXPECT_EQ(metrics::RegisterUpstream("http://u:1"), up) << "one id per address";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing by reference is fine here, since the ids outlive the threads, which are joined
    // below.
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // Odd i counts a 200 and even i a 404: 500 of each per thread, 2000 of each over four
        // threads, and 4000 * 10 = 40000 body bytes.
        metrics::CountRequest(web, i % 2 ? 200 : 404, 10, std::chrono::milliseconds(2));
        metrics::CountUpstream(up, std::chrono::milliseconds(30));
      }
      metrics::CountConnection(web, metrics::Protocol::kHttp1, 1);
    });
  }
  // Joining first makes the totals final. The threads have ended by the time the figures are read,
  // so their counts must outlast them.
  for (auto& th : threads) th.join();
  const auto servers = metrics::Servers();
  ASSERT_EQ(servers.size(), 1u);
  // The index is the status class less one: 1 holds the 2xx answers and 3 the 4xx ones.
  EXPECT_EQ(servers[0].by_class[1], 2000u);
  EXPECT_EQ(servers[0].by_class[3], 2000u);
  EXPECT_EQ(servers[0].body_bytes, 40000u);
  EXPECT_EQ(servers[0].duration.count, 4000u);
  EXPECT_EQ(servers[0].duration.buckets[1], 4000u) << "2 ms falls in the 2.5 ms bucket";
  // Each of the four threads added one connection and none took it away.
  EXPECT_EQ(servers[0].open_connections[0], 4);
  const auto upstreams = metrics::Upstreams();
  ASSERT_EQ(upstreams.size(), 1u);
  EXPECT_EQ(upstreams[0].requests, 4000u);
  EXPECT_EQ(metrics::FindUpstream("http://u:1"), up);
  EXPECT_EQ(metrics::FindUpstream("http://other"), metrics::kNoId);
  metrics::Reset();
}

// One thread counting for servers in turn, and again after the figures were reset: each
// count lands with its own server, in the figures of now.
TEST(Metrics, CountsOfOneThreadGoToTheServerTheyNameAfterAReset) {
  // The second round runs on a thread that has already counted, so anything it kept from before
  // the reset would show up as wrong figures.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    metrics::Reset();
    const uint32_t a = metrics::RegisterServer("a", 80);
    const uint32_t b = metrics::RegisterServer("b", 81);
    // The sizes 1, 10 and 100 make a misplaced count visible in the sums: server a must hold 3 * 1
    // + 100 = 103 bytes and b just 10. Going from a to b and back checks that the thread follows
    // the id each time.
    for (int i = 0; i < 3; ++i) metrics::CountRequest(a, 200, 1, std::chrono::milliseconds(1));
    metrics::CountRequest(b, 500, 10, std::chrono::milliseconds(1));
    metrics::CountRequest(a, 404, 100, std::chrono::milliseconds(1));
    const auto servers = metrics::Servers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].by_class[1], 3u);
    EXPECT_EQ(servers[0].by_class[3], 1u);
    EXPECT_EQ(servers[0].body_bytes, 103u);
    EXPECT_EQ(servers[1].by_class[4], 1u);
    EXPECT_EQ(servers[1].body_bytes, 10u);
    EXPECT_EQ(servers[1].duration.count, 1u);
  }
  metrics::Reset();
}

// A bucket's bound is inclusive (Prometheus "le"): a duration equal to a bound is counted in
// that bound's bucket, one a microsecond longer in the next; past the last bound, the overflow.
TEST(Metrics, DurationsFallInTheBucketOfTheFirstBoundNotBelowThem) {
  using std::chrono::microseconds;
  const struct {
    microseconds duration;
    size_t bucket;
  } cases[] = {
      {microseconds(-5), 0},       {microseconds(0), 0},        {microseconds(1000), 0},
      {microseconds(1001), 1},     {microseconds(2500), 1},     {microseconds(2501), 2},
      {microseconds(100000), 6},   {microseconds(100001), 7},   {microseconds(1000000), 9},
      {microseconds(5000000), 11}, {microseconds(5000001), 12}, {microseconds(3600000000), 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration.count());
    // With a reset per case there is a single count to find, so one bucket must hold 1 and the
    // others 0. The buckets are therefore separate counts, not running totals.
    metrics::Reset();
    const uint32_t web = metrics::RegisterServer("web", 80);
    metrics::CountRequest(web, 200, 0, c.duration);
    const auto servers = metrics::Servers();
    ASSERT_EQ(servers.size(), 1u);
    for (size_t b = 0; b < metrics::kBuckets; ++b) {
      EXPECT_EQ(servers[0].duration.buckets[b], b == c.bucket ? 1u : 0u) << "bucket " << b;
    }
    // A negative duration adds nothing to the sum, though it is still counted in bucket 0. One in
    // the overflow bucket adds its full length, 3600 seconds in the last case.
    EXPECT_DOUBLE_EQ(servers[0].duration.sum_seconds,
                     std::max<double>(0, static_cast<double>(c.duration.count()) / 1e6));
  }
  metrics::Reset();
}

}  // namespace
}  // namespace tarvex
