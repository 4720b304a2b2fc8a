// The per-thread free list, the pool of coroutine frames, the read-ahead policy, the per-loop
// deadlines and the read/write bounds on them of platform/base.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/frame_pool.h"
#include "platform/base/free_list.h"
#include "platform/base/io_deadline.h"
#include "platform/base/read_ahead.h"

namespace tarvex::platform::base {
namespace {

// ---- PerThreadFreeList ---------------------------------------------------------------------

struct Thing {
  std::string text;
};

// Keeps things of up to 16 bytes of text, emptied; at most 2 per thread.
struct SmallThings {
  static constexpr size_t kCap = 2;
  static bool Keep(Thing& t) {
    if (t.text.capacity() > 16) return false;
    t.text.clear();
    return true;
  }
};
using Things = PerThreadFreeList<Thing, SmallThings>;

void Drain() {
  while (Things::Take()) {
  }
}

TEST(PerThreadFreeListTest, AKeptObjectComesBackReadiedByTheKeepRule) {
  Drain();
  auto t = Things::TakeOrMake();
  t->text = "used";
  Thing* where = t.get();
  Things::Give(std::move(t));
  EXPECT_EQ(Things::Kept(), 1u);

  auto again = Things::TakeOrMake();
  EXPECT_EQ(again.get(), where);  // the same storage, reused
  EXPECT_EQ(again->text, "");
  EXPECT_EQ(Things::Kept(), 0u);
  EXPECT_EQ(Things::Take(), nullptr);  // nothing more kept: Take makes nothing
}

TEST(PerThreadFreeListTest, TheCapAndTheKeepRuleBoundWhatIsKept) {
  Drain();
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // the text capacity of each object given back, in order
    size_t kept;
  };
  const Case cases[] = {
      {.name = "within the cap", .sizes = {1, 2}, .kept = 2},
      {.name = "past the cap", .sizes = {1, 2, 3, 4}, .kept = 2},
      {.name = "grown too large", .sizes = {64, 1000}, .kept = 0},
      {.name = "large ones skipped, small kept", .sizes = {64, 1, 1000, 2}, .kept = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drain();
    for (size_t size : c.sizes) {
      auto t = std::make_unique<Thing>();
      t->text.reserve(size);
      Things::Give(std::move(t));
    }
    EXPECT_EQ(Things::Kept(), c.kept);
    Things::Give(nullptr);  // a null is ignored, not kept
    EXPECT_EQ(Things::Kept(), c.kept);
  }
  Drain();
}

TEST(PerThreadFreeListTest, EachThreadKeepsItsOwn) {
  Drain();
  Things::Give(std::make_unique<Thing>());
  size_t seen_there = 99;
  std::thread([&] {
    seen_there = Things::Kept();
    Things::Give(std::make_unique<Thing>());
    Things::Give(std::make_unique<Thing>());
  }).join();
  EXPECT_EQ(seen_there, 0u);
  EXPECT_EQ(Things::Kept(), 1u);  // the other thread's were freed with it, none came here
  Drain();
}

// An object given back by a thread-local destructor that runs after the thread's list is
// gone is freed, not pushed onto the destroyed list (the sanitizer build sees that as a
// use after free).
TEST(PerThreadFreeListTest, AnObjectGivenBackAfterTheThreadsListIsGoneIsFreed) {
  struct GivesBackLate {
    std::unique_ptr<Thing> held = std::make_unique<Thing>();
    ~GivesBackLate() { Things::Give(std::move(held)); }
  };
  std::thread([] {
    // Made before the list, so destroyed after it.
    thread_local GivesBackLate late;
    (void)late;
    Things::Give(std::make_unique<Thing>());
  }).join();
  SUCCEED();
}

// ---- FramePool -----------------------------------------------------------------------------

// Empties this thread's kept blocks, so that a case starts from nothing kept.
void DrainFrames() {
  std::vector<void*> taken;
  for (size_t size = 1; size <= FramePool::kMaxPooled; size += FramePool::kClassBytes) {
    while (FramePool::KeptBytes() > 0) {
      size_t before = FramePool::KeptBytes();
      taken.push_back(FramePool::Allocate(size));
      if (FramePool::KeptBytes() == before) break;  // this class is empty: the block is fresh
    }
  }
  for (void* p : taken) std::free(p);
}

TEST(FramePoolTest, EachSizeGetsTheCapacityOfItsClassAndAFreedBlockServesItsClassAgain) {
  DrainFrames();
  struct Case {
    size_t size;
    size_t capacity;
  };
  const Case cases[] = {{1, 64},    {64, 64},    {65, 128},   {200, 256},
                        {960, 960}, {961, 1020}, {1020, 1020}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(FramePool::CapacityFor(c.size), c.capacity);
    void* p = FramePool::Allocate(c.size);
    std::memset(p, 0xab, c.size);  // the whole frame is usable
    FramePool::Free(p, c.size);
    EXPECT_EQ(FramePool::KeptBytes(), c.capacity);
    // Any size of the class takes that block; the mark after the frame follows the size.
    size_t other = c.capacity - (c.capacity > 64 ? 1 : 0);
    EXPECT_EQ(FramePool::Allocate(other), p);
    EXPECT_EQ(FramePool::KeptBytes(), 0u);
    FramePool::Free(p, other);
    // A larger class never takes it.
    if (c.capacity < FramePool::kMaxPooled) {
      void* q = FramePool::Allocate(c.capacity + 1);
      EXPECT_NE(q, p);
      FramePool::Free(q, c.capacity + 1);
    }
    DrainFrames();
  }
}

TEST(FramePoolTest, FramesBeyondTheLargestClassAreNeverKept) {
  DrainFrames();
  void* p = FramePool::Allocate(FramePool::kMaxPooled + 1);
  std::memset(p, 0xab, FramePool::kMaxPooled + 1);
  FramePool::Free(p, FramePool::kMaxPooled + 1);
  EXPECT_EQ(FramePool::KeptBytes(), 0u);
}

// A block laid out as asio lays out its recycled ones (capacity + 1 bytes, the capacity in
// four-byte units in the byte after the frame) joins the largest class it can hold, never one
// it is too small for; a unit count below the smallest class is freed.
TEST(FramePoolTest, AnAsioBlockJoinsTheClassItsCapacityHolds) {
  DrainFrames();
  struct Case {
    size_t units;
    size_t kept;
  };
  const Case cases[] = {{15, 0}, {16, 64}, {25, 64}, {32, 128}, {250, 960}, {255, 1020}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    const size_t frame = 40;
    auto* p = static_cast<unsigned char*>(std::aligned_alloc(16, (c.units * 4 + 1 + 15) / 16 * 16));
    p[frame] = static_cast<unsigned char>(c.units);
    FramePool::Free(p, frame);
    EXPECT_EQ(FramePool::KeptBytes(), c.kept);
    if (c.kept > 0) {
      EXPECT_EQ(FramePool::Allocate(c.kept), p);
      FramePool::Free(p, c.kept);
    }
    DrainFrames();
  }
}

TEST(FramePoolTest, AThreadKeepsAsManyFramesAsWereAliveUpToItsBudget) {
  DrainFrames();
  // Far more live frames than asio's own recycling keeps: all come back, then serve again.
  std::vector<void*> live;
  for (int i = 0; i < 500; ++i) live.push_back(FramePool::Allocate(200));
  for (void* p : live) FramePool::Free(p, 200);
  EXPECT_EQ(FramePool::KeptBytes(), 500u * 256);
  std::vector<void*> again;
  for (int i = 0; i < 500; ++i) again.push_back(FramePool::Allocate(200));
  EXPECT_EQ(FramePool::KeptBytes(), 0u);
  std::sort(live.begin(), live.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(live, again);
  for (void* p : again) FramePool::Free(p, 200);
  // Past the budget a freed block goes back to malloc.
  std::vector<void*> large;
  for (size_t i = 0; i < FramePool::kKeptBytes / 1020 + 10; ++i) {
    large.push_back(FramePool::Allocate(1000));
  }
  for (void* p : large) FramePool::Free(p, 1000);
  EXPECT_LE(FramePool::KeptBytes(), FramePool::kKeptBytes);
  EXPECT_GT(FramePool::KeptBytes(), FramePool::kKeptBytes - 1024);
  DrainFrames();
}

TEST(FramePoolTest, AnOperationBoundToTheAllocatorUsesAKeptBlock) {
  DrainFrames();
  asio::io_context io;
  asio::steady_timer timer(io, asio::steady_timer::time_point::max());
  bool fired = false;
  auto arm = [&] {
    timer.async_wait(asio::bind_allocator(FrameAllocator<void>(),
                                          [&](boost::system::error_code) { fired = true; }));
  };
  arm();
  timer.cancel();
  io.run();
  ASSERT_TRUE(fired);
  const size_t kept = FramePool::KeptBytes();
  ASSERT_GT(kept, 0u);  // the finished operation's block
  fired = false;
  arm();
  EXPECT_EQ(FramePool::KeptBytes(), 0u);  // the next operation took it
  timer.cancel();
  io.restart();
  io.run();
  EXPECT_TRUE(fired);
  EXPECT_EQ(FramePool::KeptBytes(), kept);
  DrainFrames();
}

// Frames, and the operations they await (through the handler that resumes them).
TEST(FramePoolTest, AsioCoroutineFramesComeFromThePool) {
  DrainFrames();
  asio::io_context io;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  int done = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    ++done;
  };
  for (int i = 0; i < 300; ++i) asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  gate.cancel();
  io.run();
  ASSERT_EQ(done, 300);
  const size_t kept = FramePool::KeptBytes();
  EXPECT_GT(kept, 300u * 64);  // every waiter's frames came back
  // The next waiters live in those blocks.
  io.restart();
  gate.expires_at(asio::steady_timer::time_point::max());
  for (int i = 0; i < 300; ++i) asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  EXPECT_LT(FramePool::KeptBytes(), kept / 2);
  gate.cancel();
  io.run();
  EXPECT_EQ(done, 600);
  EXPECT_EQ(FramePool::KeptBytes(), kept);
  DrainFrames();
}

// ---- ReadAhead -----------------------------------------------------------------------------

TEST(ReadAheadTest, AnEmptyLookMakesTheNextReadsWaitAtOnce) {
  ReadAhead ra;
  EXPECT_TRUE(ra.Look());
  EXPECT_TRUE(ra.Look());  // looks that found something keep looking
  ra.FoundNothing();
  for (int i = 0; i < ReadAhead::kSkipLooks; ++i) {
    EXPECT_FALSE(ra.Look()) << i;
  }
  EXPECT_TRUE(ra.Look());
  ra.FoundNothing();
  EXPECT_FALSE(ra.Look());
}

TEST(ReadAheadTest, ALoopIsBusyWhenOtherConnectionsBeganBetweenThisOnesRequests) {
  ReadAhead a;
  ReadAhead b;
  a.Begin();
  a.Begin();
  EXPECT_FALSE(a.BusyLoop());  // alone on the loop: back to back
  b.Begin();
  a.Begin();
  EXPECT_TRUE(a.BusyLoop());  // b began in between
  a.Begin();
  EXPECT_FALSE(a.BusyLoop());
  // The count is per thread: requests on another loop thread do not make this one busy.
  std::thread([] {
    ReadAhead other;
    other.Begin();
    other.Begin();
  }).join();
  a.Begin();
  EXPECT_FALSE(a.BusyLoop());
}

// ---- Deadline ------------------------------------------------------------------------------

struct CountingDeadline final : Deadline {
  explicit CountingDeadline(asio::io_context& io) : Deadline(io.get_executor()) {}
  int expired = 0;
  int drained = 0;
  void OnExpired() override { ++expired; }
  void OnDrain() override { ++drained; }
};

// Runs io for limit: the ticker checks every 100 ms.
void runFor(asio::io_context& io, std::chrono::milliseconds limit) {
  asio::steady_timer stop(io, limit);
  stop.async_wait([&](auto) { io.stop(); });
  io.run();
  io.restart();
}

TEST(DeadlineTest, ExpiresOnceArmedAndNotWhenClearedOrNeverArmed) {
  using namespace std::chrono_literals;
  asio::io_context io;
  CountingDeadline armed(io);
  CountingDeadline cleared(io);
  CountingDeadline cleared_first(io);  // cleared before it was ever armed, then armed
  CountingDeadline never(io);
  EXPECT_EQ(never.At(), Deadline::Clock::time_point::max());  // not armed reads as such
  never.Clear();
  EXPECT_EQ(never.At(), Deadline::Clock::time_point::max());
  armed.ArmIn(1ms);
  cleared.ArmIn(1ms);
  cleared.Clear();
  EXPECT_EQ(cleared.At(), Deadline::Clock::time_point::max());
  cleared_first.Clear();
  cleared_first.ArmIn(1ms);
  runFor(io, 400ms);
  EXPECT_EQ(armed.expired, 1);
  EXPECT_EQ(cleared.expired, 0);
  EXPECT_EQ(cleared_first.expired, 1);
  EXPECT_EQ(never.expired, 0);
  // Armed again after expiring: it fires again.
  armed.ArmIn(1ms);
  runFor(io, 400ms);
  EXPECT_EQ(armed.expired, 2);
}

// A drain reaches the armed deadlines of its own loop, and none of another loop or one never
// armed; a loop without any deadline is told harmlessly.
TEST(DeadlineTest, ADrainReachesTheDeadlinesArmedOnItsLoop) {
  using namespace std::chrono_literals;
  asio::io_context io, other_io, empty_io;
  CountingDeadline armed(io), never(io), other(other_io);
  armed.ArmIn(1h);
  other.ArmIn(1h);
  Deadline::TellDrain(io);
  Deadline::TellDrain(empty_io);
  EXPECT_EQ(armed.drained, 1);
  EXPECT_EQ(never.drained, 0);
  EXPECT_EQ(other.drained, 0);
  EXPECT_EQ(armed.expired + other.expired, 0);
}

// ---- IoDeadline ----------------------------------------------------------------------------

// Bounds restart as 100 s for a read and 200 s for a write; expiry is counted.
struct TwoBounds final : IoDeadline {
  explicit TwoBounds(asio::io_context& io) : IoDeadline(io.get_executor()) {}
  int timed_out = 0;
  Clock::duration ProgressBound(Op op) const override {
    return op == kRead ? std::chrono::seconds(100) : std::chrono::seconds(200);
  }
  void OnTimedOut() override { ++timed_out; }
};

TEST(IoDeadlineTest, TheEarlierBoundIsTheDeadlineAndProgressRestartsTheOther) {
  using Op = IoDeadline::Op;
  using Step = std::function<void(TwoBounds&, Deadline::Clock::time_point)>;
  auto arm = [](Op op, int s) -> Step {
    return [=](TwoBounds& d, auto t0) { d.ArmOp(op, t0 + std::chrono::seconds(s)); };
  };
  auto end = [](Op op, bool moved) -> Step {
    return [=](TwoBounds& d, auto) { d.EndOp(op, moved); };
  };
  auto moved = [](Op op) -> Step { return [=](TwoBounds& d, auto) { d.Progressed(op); }; };
  auto restart = [](Op op) -> Step { return [=](TwoBounds& d, auto) { d.RestartOp(op); }; };
  constexpr int kNone = -1;  // not waiting: time_point::max()
  const Op R = IoDeadline::kRead, W = IoDeadline::kWrite;
  struct Case {
    const char* why;
    std::vector<Step> steps;
    int read_at, write_at, deadline;  // seconds after the start, or kNone
  };
  const Case cases[] = {
      {"a read alone", {arm(R, 10)}, 10, kNone, 10},
      {"the earlier of a read and a write", {arm(R, 300), arm(W, 50)}, 300, 50, 50},
      {"an operation that ends lifts only its own bound",
       {arm(R, 10), arm(W, 50), end(R, false)},
       kNone,
       50,
       50},
      {"one that ends having moved bytes restarts the other's",
       {arm(R, 10), arm(W, 5), end(R, true)},
       kNone,
       200,
       200},
      {"bytes moved restart the other's bound", {arm(R, 5), arm(W, 6), moved(W)}, 100, 6, 6},
      {"a restart never shortens the other's bound", {arm(R, 300), arm(W, 5), moved(W)}, 300, 5, 5},
      {"bytes moved with nothing else waiting change nothing", {arm(R, 5), moved(R)}, 5, kNone, 5},
      {"an operation's own restart is from now, shorter or not, and restarts the other",
       {arm(R, 5), arm(W, 300), restart(W)},
       100,
       200,
       100},
      {"the restart of one that does not wait does nothing", {arm(R, 5), restart(W)}, 5, kNone, 5},
      {"nothing waits: no deadline", {arm(R, 5), end(R, true)}, kNone, kNone, kNone},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TwoBounds d(io);
    const auto t0 = Deadline::Clock::now();
    for (const Step& step : c.steps) step(d, t0);
    // Within a second of the expected time: the steps take microseconds, the bounds 5 s or more.
    auto near = [&](Deadline::Clock::time_point at, int want) {
      if (want == kNone) return at == Deadline::Clock::time_point::max();
      auto off = at - (t0 + std::chrono::seconds(want));
      return off > -std::chrono::seconds(1) && off < std::chrono::seconds(1);
    };
    EXPECT_TRUE(near(d.OpAt(R), c.read_at));
    EXPECT_TRUE(near(d.OpAt(W), c.write_at));
    EXPECT_TRUE(near(d.At(), c.deadline));
    EXPECT_EQ(d.Waiting(R), c.read_at != kNone);
    EXPECT_EQ(d.Waiting(W), c.write_at != kNone);
  }
}

TEST(IoDeadlineTest, ExpiryCutsTheOperationsWaitingThenAndLiftsBoth) {
  using namespace std::chrono_literals;
  asio::io_context io;
  TwoBounds both(io), read_only(io);
  both.ArmOpIn(IoDeadline::kRead, 1ms);
  both.ArmOpIn(IoDeadline::kWrite, 1h);
  read_only.ArmOpIn(IoDeadline::kRead, 1ms);
  runFor(io, 400ms);
  EXPECT_EQ(both.timed_out, 1);
  EXPECT_TRUE(both.Expired(IoDeadline::kRead));
  EXPECT_TRUE(both.Expired(IoDeadline::kWrite)) << "the write waited too: its wait is cut";
  EXPECT_FALSE(both.Waiting(IoDeadline::kRead));
  EXPECT_FALSE(both.Waiting(IoDeadline::kWrite));
  EXPECT_EQ(both.At(), Deadline::Clock::time_point::max());
  EXPECT_EQ(read_only.timed_out, 1);
  EXPECT_TRUE(read_only.Expired(IoDeadline::kRead));
  EXPECT_FALSE(read_only.Expired(IoDeadline::kWrite)) << "no write waited";
  // The operation that was cut learns it when it ends, and its mark does not count as waiting.
  both.EndOp(IoDeadline::kWrite, true);
  EXPECT_TRUE(both.Expired(IoDeadline::kWrite));
  EXPECT_EQ(both.OpAt(IoDeadline::kWrite), Deadline::Clock::time_point::max());
  // Armed again, an operation starts afresh, and the cut one's mark is no bound on it.
  both.ArmOpIn(IoDeadline::kRead, 1h);
  EXPECT_FALSE(both.Expired(IoDeadline::kRead));
  EXPECT_TRUE(both.Expired(IoDeadline::kWrite));
  EXPECT_FALSE(both.Waiting(IoDeadline::kWrite));
  EXPECT_GT(both.At(), Deadline::Clock::now() + 30min);
  runFor(io, 200ms);
  EXPECT_EQ(both.timed_out, 1);
}

}  // namespace
}  // namespace tarvex::platform::base
