// Time of one /api/metrics exposition, server side: 10 servers and 20 upstreams with counts in
// every series, rendered many times; prints the median and the 99th percentile of a render.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "admin/metrics.h"
#include "metrics/metrics.h"

// Fills the process's metrics once with synthetic traffic, then times repeated RenderMetrics()
// calls over those unchanged counts and sorts the samples to read the percentiles by index.
int main(int argc, char** argv) {
  namespace metrics = tarvex::metrics;
  // Text that atoi reads as 0 becomes 1 round, so the sample vector is never empty when it is
  // indexed below.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  metrics::Reset();
  std::vector<uint32_t> servers, upstreams;
  for (int i = 0; i < 10; ++i)
    servers.push_back(metrics::RegisterServer("server-" + std::to_string(i), 8000 + i % 4));
  for (int i = 0; i < 20; ++i)
    upstreams.push_back(metrics::RegisterUpstream("http://127.0.0.1:" + std::to_string(9000 + i)));
  // Statuses cycle through 200, 300, 400 and 500, while durations climb from 11 to 36974 us,
  // spreading the samples widely.
  for (int n = 0; n < 1000; ++n) {
    const auto d = std::chrono::microseconds(37 * n + 11);
    for (uint32_t s : servers) metrics::CountRequest(s, 200 + (n % 4) * 100, 512 + n, d);
    for (uint32_t u : upstreams) metrics::CountUpstream(u, d);
  }
  for (uint32_t s : servers) metrics::CountConnection(s, metrics::Protocol::kHttp2, 1);
  for (uint32_t u : upstreams) metrics::CountUpstreamError(u, metrics::UpstreamError::kReset);

  // This first render stays out of the samples, so one-time costs don't count.
  size_t bytes = tarvex::admin::RenderMetrics().size();
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // Freed only after t1 is taken, so releasing the text is not timed.
    std::string out = tarvex::admin::RenderMetrics();
    const auto t1 = std::chrono::steady_clock::now();
    bytes = out.size();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 2000 rounds these are us[1000] and us[1980]; both indexes stay below the size for any
  // count.
  std::printf(
      "metrics render: 10 servers, 20 upstreams, %zu bytes: median %.1f us, p99 %.1f us "
      "(%d renders)\n",
      bytes, us[us.size() / 2], us[us.size() * 99 / 100], rounds);
  return 0;
}
