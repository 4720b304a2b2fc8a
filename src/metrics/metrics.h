// The figures an operator graphs and alerts on: requests, durations and bytes by server, open
// connections by port and protocol, requests, errors and durations by upstream, and the file
// cache's hits and misses. Counted per thread, summed when read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::metrics {

// Upper bounds (seconds) of the duration histograms' buckets; a last bucket takes the rest.
inline constexpr std::array<double, 12> kDurationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1,    2.5,   5};
inline constexpr size_t kBuckets = kDurationBounds.size() + 1;

enum class Protocol : uint8_t { kHttp1, kHttp1Tls, kHttp2 };
inline constexpr size_t kProtocols = 3;
enum class UpstreamError : uint8_t { kConnect, kTimeout, kReset };
inline constexpr size_t kUpstreamErrors = 3;

struct Histogram {
  std::array<uint64_t, kBuckets> buckets{};  // per bucket, not cumulative
  uint64_t count = 0;
  double sum_seconds = 0;
};

struct ServerTotals {
  std::string name;
  int port = 0;
  std::array<uint64_t, 5> by_class{};  // 1xx .. 5xx
  Histogram duration;
  uint64_t body_bytes = 0;
  std::array<int64_t, kProtocols> open_connections{};
};

struct UpstreamTotals {
  std::string address;
  uint64_t requests = 0;
  std::array<uint64_t, kUpstreamErrors> errors{};
  Histogram duration;  // to the reply head, or to the failure
};

// Start-up only, before serving: a server or upstream gets its id. An upstream address given
// twice (two paths to the same place) gets the same id.
uint32_t RegisterServer(const std::string& name, int port);
uint32_t RegisterUpstream(const std::string& address);

// The id of a registered upstream address; kNoId when it is not registered. From any thread;
// the last few answers are kept per thread, by the address's storage.
inline constexpr uint32_t kNoId = std::numeric_limits<uint32_t>::max();
uint32_t FindUpstream(std::string_view address);

// From any serving thread.
void CountRequest(uint32_t server, int status, uint64_t body_bytes,
                  std::chrono::steady_clock::duration duration);
void CountConnection(uint32_t server, Protocol protocol, int delta);
void CountUpstream(uint32_t upstream, std::chrono::steady_clock::duration duration);
void CountUpstreamError(uint32_t upstream, UpstreamError error);

// Sums over every thread, in the order of registration. Any thread, while serving goes on.
std::vector<ServerTotals> Servers();
std::vector<UpstreamTotals> Upstreams();

// When this process started, in seconds since the epoch.
double WorkerStartTime();

// How many times the supervisor restarted a worker before this one; set once at start-up and
// kept across Reset.
void SetSupervisorRestarts(uint64_t n);
uint64_t SupervisorRestarts();

// Forgets every registration and count (tests, and a worker before it assembles).
void Reset();

}  // namespace tarvex::metrics
