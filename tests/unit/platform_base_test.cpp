// The per-thread free list, the read-ahead policy and the per-loop deadlines of platform/base.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/deadline.h"
#include "platform/base/free_list.h"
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
  void OnExpired() override { ++expired; }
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

}  // namespace
}  // namespace tarvex::platform::base
