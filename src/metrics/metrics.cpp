// Per-thread counting and summing of the serving figures.
#include "metrics/metrics.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/base/per_thread.h"

namespace tarvex::metrics {
using platform::base::Counter;
using platform::base::PerThreadSlots;

namespace {

// The bucket bounds in whole microseconds (each bound is a whole number of them), so that a
// duration is placed by integer compares.
constexpr std::array<int64_t, kDurationBounds.size()> kBoundMicros = [] {
  std::array<int64_t, kDurationBounds.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    // The added half rounds to the nearest whole number before the cast cuts the fraction: a
    // product of 2499.9999 becomes 2500, not 2499.
    out[i] = static_cast<int64_t>(kDurationBounds[i] * 1e6 + 0.5);
  }
  return out;
}();

// One thread's share of a histogram. Each duration lands in exactly one bucket, so the buckets are
// not cumulative.
struct HistogramSlot {
  std::array<Counter, kBuckets> buckets;
  Counter micros;  // sum of durations, in microseconds

  void Add(std::chrono::steady_clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // Ends at the first bound not below the duration: with bounds 1000 and 5000, 1000 goes to
    // bucket 0, 1001 to bucket 1 and 5001 to bucket 2. The index can equal the number of bounds,
    // so kBuckets must be larger than that number.
    size_t i = 0;
    while (i < kBoundMicros.size() && us > kBoundMicros[i]) ++i;
    buckets[i].Add(1);
    // A negative duration has already gone into bucket 0; here it adds nothing, since the cast to
    // unsigned would turn it into a huge sum.
    micros.Add(static_cast<uint64_t>(std::max<int64_t>(us, 0)));
  }
  // Adds to h without clearing it, so that calls for several threads' slots accumulate. The count
  // comes from the same bucket reads and so matches the buckets even while a thread is counting.
  void SumInto(Histogram& h) const {
    for (size_t i = 0; i < kBuckets; ++i) {
      const uint64_t n = buckets[i].Get();
      h.buckets[i] += n;
      h.count += n;
    }
    h.sum_seconds += static_cast<double>(micros.Get()) / 1e6;
  }
};

struct ServerSlot {
  std::array<Counter, 5> by_class;
  HistogramSlot duration;
  Counter body_bytes;
  // Two counters that only grow, instead of one that goes up and down; Servers subtracts them.
  std::array<Counter, kProtocols> opened, closed;
};

struct UpstreamSlot {
  Counter requests;
  std::array<Counter, kUpstreamErrors> errors;
  HistogramSlot duration;
};

// A name's position in its list is its id, which also selects its slots in the tables. Entries are
// therefore only appended, until Reset empties both lists.
struct Names {
  std::mutex mu;
  std::vector<std::pair<std::string, int>> servers;
  std::vector<std::string> upstreams;
};

// Never destroyed: serving threads may count while the process ends.
Names& names() {
  static Names* n = new Names;
  return *n;
}
using ServerTable = PerThreadSlots<ServerSlot>;
using UpstreamTable = PerThreadSlots<UpstreamSlot>;
std::atomic<ServerTable*> serverTable{new ServerTable};
std::atomic<UpstreamTable*> upstreamTable{new UpstreamTable};

const std::chrono::system_clock::time_point processStart = std::chrono::system_clock::now();

}  // namespace

double WorkerStartTime() {
  return std::chrono::duration<double>(processStart.time_since_epoch()).count();
}

namespace {
// Relaxed access is enough, as no other data is published through this number.
std::atomic<uint64_t> supervisorRestarts{0};
}  // namespace

void SetSupervisorRestarts(uint64_t n) { supervisorRestarts.store(n, std::memory_order_relaxed); }
uint64_t SupervisorRestarts() { return supervisorRestarts.load(std::memory_order_relaxed); }

// The thread's small cache compares the pointer and length, not the characters, so a hit takes no
// lock. This needs an address text that stays in place unchanged between calls.
uint32_t FindUpstream(std::string_view address) {
  struct Seen {
    const char* data;
    size_t size;
    uint32_t id;
  };
  thread_local std::array<Seen, 8> seen{};
  thread_local size_t next = 0;
  for (const Seen& s : seen) {
    if (s.data == address.data() && s.size == address.size()) return s.id;
  }
  uint32_t id = kNoId;
  {
    Names& n = names();
    std::lock_guard lock(n.mu);
    for (size_t i = 0; i < n.upstreams.size(); ++i) {
      if (n.upstreams[i] == address) id = static_cast<uint32_t>(i);
    }
  }
  // Entries are replaced in turn: the ninth miss overwrites the first. An unknown address is kept
  // too, with kNoId.
  seen[next++ % seen.size()] = Seen{address.data(), address.size(), id};
  return id;
}

// Does not look for duplicates: registering the same name and port twice gives two ids.
uint32_t RegisterServer(const std::string& name, int port) {
  Names& n = names();
  std::lock_guard lock(n.mu);
  n.servers.emplace_back(name, port);
  // Servers beyond the table's capacity share the last id: if kMaxIds were 4, the fifth server
  // would get 3, like the fourth.
  return static_cast<uint32_t>(std::min(n.servers.size() - 1, ServerTable::kMaxIds - 1));
}

// An address already listed gets its earlier id back: registering a, b, a gives 0, 1, 0.
uint32_t RegisterUpstream(const std::string& address) {
  Names& n = names();
  std::lock_guard lock(n.mu);
  auto it = std::find(n.upstreams.begin(), n.upstreams.end(), address);
  if (it == n.upstreams.end()) it = n.upstreams.insert(n.upstreams.end(), address);
  return static_cast<uint32_t>(
      std::min<size_t>(it - n.upstreams.begin(), UpstreamTable::kMaxIds - 1));
}

void CountRequest(uint32_t server, int status, uint64_t body_bytes,
                  std::chrono::steady_clock::duration duration) {
  // A thread counts mostly for one server after another of the same: its slot is kept.
  struct Last {
    const ServerTable* table = nullptr;
    uint32_t id = 0;
    ServerSlot* slot = nullptr;
  };
  thread_local Last last;
  ServerTable* table = serverTable.load(std::memory_order_relaxed);
  // The table is compared as well as the id, because after Reset the same id belongs to a slot in
  // another table. The null initial table makes a thread's first call fetch its slot, even for
  // server 0.
  if (last.table != table || last.id != server) {
    last = {table, server, &table->Local(server)};
  }
  ServerSlot& s = *last.slot;
  // Statuses outside the five classes go to the nearest one: 204 gives class 2 and index 1, 0
  // gives class 1, 750 gives class 5.
  const int cls = std::clamp(status / 100, 1, 5);
  s.by_class[cls - 1].Add(1);
  s.duration.Add(duration);
  s.body_bytes.Add(body_bytes);
}

// Only the sign of delta matters: a positive value counts one opening, whatever its size.
void CountConnection(uint32_t server, Protocol protocol, int delta) {
  ServerSlot& s = serverTable.load(std::memory_order_relaxed)->Local(server);
  const auto p = static_cast<size_t>(protocol);
  if (delta > 0) {
    s.opened[p].Add(1);
  } else {
    s.closed[p].Add(1);
  }
}

void CountUpstream(uint32_t upstream, std::chrono::steady_clock::duration duration) {
  UpstreamSlot& s = upstreamTable.load(std::memory_order_relaxed)->Local(upstream);
  s.requests.Add(1);
  s.duration.Add(duration);
}

// Leaves the request count and the duration alone; those change only through CountUpstream.
void CountUpstreamError(uint32_t upstream, UpstreamError error) {
  UpstreamSlot& s = upstreamTable.load(std::memory_order_relaxed)->Local(upstream);
  s.errors[static_cast<size_t>(error)].Add(1);
}

std::vector<ServerTotals> Servers() {
  std::vector<std::pair<std::string, int>> list;
  {
    // The names are copied so that the summing below runs without the lock and does not hold up
    // registration.
    std::lock_guard lock(names().mu);
    list = names().servers;
  }
  std::vector<ServerTotals> out;
  const ServerTable& table = *serverTable.load();
  // Servers past the table's capacity get no entry of their own; their figures are part of the
  // last id's totals.
  for (size_t id = 0; id < list.size() && id < ServerTable::kMaxIds; ++id) {
    ServerTotals t;
    t.name = list[id].first;
    t.port = list[id].second;
    table.ForEach(id, [&](const ServerSlot& s) {
      for (size_t c = 0; c < 5; ++c) t.by_class[c] += s.by_class[c].Get();
      s.duration.SumInto(t.duration);
      t.body_bytes += s.body_bytes.Get();
      for (size_t p = 0; p < kProtocols; ++p) {
        // Opened and closed on the same thread: the difference of sums is the open count.
        t.open_connections[p] +=
            static_cast<int64_t>(s.opened[p].Get()) - static_cast<int64_t>(s.closed[p].Get());
      }
    });
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<UpstreamTotals> Upstreams() {
  std::vector<std::string> list;
  {
    std::lock_guard lock(names().mu);
    list = names().upstreams;
  }
  std::vector<UpstreamTotals> out;
  const UpstreamTable& table = *upstreamTable.load();
  for (size_t id = 0; id < list.size() && id < UpstreamTable::kMaxIds; ++id) {
    UpstreamTotals t;
    t.address = list[id];
    table.ForEach(id, [&](const UpstreamSlot& s) {
      t.requests += s.requests.Get();
      for (size_t e = 0; e < kUpstreamErrors; ++e) t.errors[e] += s.errors[e].Get();
      s.duration.SumInto(t.duration);
    });
    out.push_back(std::move(t));
  }
  return out;
}

// Ids start from 0 again afterwards, so servers and upstreams have to be registered anew.
void Reset() {
  std::lock_guard lock(names().mu);
  names().servers.clear();
  names().upstreams.clear();
  // The old tables stay allocated, and reachable from here, since a thread may still hold a
  // slot of theirs.
  static auto* retired = new std::vector<std::pair<ServerTable*, UpstreamTable*>>;
  // As a retired table is never freed, a new one cannot get its address, which is what makes the
  // pointer comparison in CountRequest reliable. The lock held here also guards the retired list.
  retired->emplace_back(serverTable.exchange(new ServerTable),
                        upstreamTable.exchange(new UpstreamTable));
}

}  // namespace tarvex::metrics
