// The drain flag and the per-thread registries of connections that hear of it.
#include "platform/http/drain.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/base/deadline.h"

namespace tarvex::platform::http {

namespace {
std::atomic<bool> draining{false};
}  // namespace

// An intrusive list per thread: joining and leaving cost no lock and no allocation.
struct DrainRegistry {
  DrainHook* head = nullptr;

  static DrainRegistry& Here() {
    thread_local DrainRegistry registry;
    return registry;
  }

  void Add(DrainHook* h) {
    h->next_ = head;
    if (head) head->prev_ = h;
    head = h;
  }
  void Remove(DrainHook* h) {
    if (h->prev_) h->prev_->next_ = h->next_;
    if (h->next_) h->next_->prev_ = h->prev_;
    if (head == h) head = h->next_;
    h->prev_ = h->next_ = nullptr;
  }
  void TellAll() {
    for (DrainHook* h = head; h; h = h->next_) h->OnDrain();
  }
};

bool Draining() { return draining.load(std::memory_order_acquire); }

void StartDrain(net::EventLoops& loops) {
  if (draining.exchange(true, std::memory_order_acq_rel)) return;
  // A hook that joins after its loop ran this sees the flag when it joins.
  for (size_t i = 0; i < loops.Size(); ++i) {
    asio::post(loops.At(i), [&loop = loops.At(i)] {
      DrainRegistry::Here().TellAll();
      base::Deadline::TellDrain(loop);
    });
  }
}

bool DrainHook::JoinDrain() {
  if (!registry_) {
    registry_ = &DrainRegistry::Here();
    registry_->Add(this);
  }
  return Draining();
}

DrainHook::~DrainHook() {
  if (registry_) registry_->Remove(this);
}

}  // namespace tarvex::platform::http
