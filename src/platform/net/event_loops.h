// The process's event loops: one io_context and thread per CPU the process may run on
// (sched_getaffinity), so taskset limits them. Connections are spread over them round-robin.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace tarvex::platform::net {

namespace asio = boost::asio;

class EventLoops final {
 public:
  // threads == 0: the number of CPUs in the process's affinity mask.
  explicit EventLoops(size_t threads = 0);
  ~EventLoops();  // stops the loops and joins their threads
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The process-wide instance (created on first use, started by Start()).
  static EventLoops& Default();

  // Starts one thread per loop; idempotent. Loops keep running with no work until Stop().
  void Start();
  void Stop();

  // Round-robin choice of a loop (an atomic counter: safe from any thread).
  asio::io_context& Next();
  // The loop for a connection that own accepted: own, unless another loop has been given fewer
  // connections by this call so far, then the one given fewest. Connections spread as evenly
  // as round-robin (a loop that drains a burst of accepts does not keep them all), and loops
  // that accept in turn keep their own, waking no other thread. Safe from any thread.
  asio::io_context& Balance(const asio::io_context& own);
  asio::io_context& At(size_t i) { return *loops_[i]; }
  size_t Size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> given_;  // per loop: connections Balance gave it
  std::atomic<bool> started_{false};
};

}  // namespace tarvex::platform::net
