// The process's event loops: io_contexts with one thread each, sized by the CPU affinity mask.
#include "platform/net/event_loops.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>

namespace tarvex::platform::net {

namespace {

size_t affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

// Lets the destructor shut every context down before destroying any: a pending task of one loop
// may own a socket of another, whose service must still exist when that task is destroyed.
class Loop final : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void Shutdown() { shutdown(); }
};

}  // namespace

EventLoops::EventLoops(size_t threads) {
  if (threads == 0) threads = affinityCpus();
  loops_.reserve(threads);
  // Hint 1: each context is run by exactly one thread; posting from other threads stays safe.
  for (size_t i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>(1));
  given_ = std::make_unique<std::atomic<uint64_t>[]>(threads);
}

EventLoops::~EventLoops() {
  Stop();
  for (auto& loop : loops_) static_cast<Loop*>(loop.get())->Shutdown();
}

EventLoops& EventLoops::Default() {
  // Never destroyed: detached tasks may still hold sockets of any loop at exit, and destroying
  // one context while another's frames refer to it is undefined. The threads are joined.
  static EventLoops* instance = new EventLoops();
  static struct Joiner {
    ~Joiner() { instance->Stop(); }
  } joiner;
  return *instance;
}

void EventLoops::Start() {
  if (started_.exchange(true)) return;
  threads_.reserve(loops_.size());
  for (auto& loop : loops_) {
    asio::io_context* ctx = loop.get();
    threads_.emplace_back([ctx] {
      // A write to a peer that has gone raises SIGPIPE where no flag can prevent it (sendfile,
      // SSL over a raw descriptor), and its default action ends the process. Blocked here it
      // stays pending on this thread and the call fails with EPIPE, as every caller expects.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
}

void EventLoops::Stop() {
  if (!started_.exchange(false)) return;
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    // Stop() from one of the loops' own tasks cannot wait for its own thread.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
  for (auto& loop : loops_) loop->restart();
}

asio::io_context& EventLoops::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return *loops_[i % loops_.size()];
}

asio::io_context& EventLoops::Balance(const asio::io_context& own) {
  size_t chosen = loops_.size();
  uint64_t fewest = UINT64_MAX;
  for (size_t i = 0; i < loops_.size(); ++i) {
    const uint64_t given = given_[i].load(std::memory_order_relaxed);
    // Own wins a tie, so that loops accepting in turn keep what they accept.
    if (given < fewest || (given == fewest && loops_[i].get() == &own)) {
      chosen = i;
      fewest = given;
    }
  }
  // Two loops choosing at once may both pick the same one: off by one, never further.
  given_[chosen].fetch_add(1, std::memory_order_relaxed);
  return *loops_[chosen];
}

}  // namespace tarvex::platform::net
