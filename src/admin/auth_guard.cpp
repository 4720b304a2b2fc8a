// The failure table: per address, the start of its window, its failures in it and when a
// failure of it was last logged; entries in order of creation so the oldest leaves first.
#include "admin/auth_guard.h"

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tarvex::admin {

// Counts failed logins per address in fixed windows, so that an address over the limit can be told
// how long to wait. The list owns the entries and the map's keys are views into their address
// text, so both change together under mu. RetryAfter asks and Failed counts; both go through find,
// which drops an expired entry, so a window runs from its first failure and later ones do not
// extend it.
struct AuthGuard::Impl {
  struct Entry {
    std::string address;
    Clock::time_point window_start;
    int failures = 0;
    Clock::time_point logged{};
    bool ever_logged = false;
  };
  mutable std::mutex mu;
  std::list<Entry> order;  // oldest first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> by_address;

  Entry* find(std::string_view address, Clock::time_point now) {
    auto it = by_address.find(address);
    if (it == by_address.end()) return nullptr;
    Entry& e = *it->second;
    if (now - e.window_start >= kWindow) {  // the window passed: forget the address
      order.erase(it->second);
      by_address.erase(it);
      return nullptr;
    }
    return &e;
  }
};

AuthGuard::AuthGuard() : impl_(std::make_unique<Impl>()) {}
AuthGuard::~AuthGuard() = default;

long AuthGuard::RetryAfter(std::string_view address, Clock::time_point now) {
  Impl& t = *impl_;
  std::lock_guard lock(t.mu);
  const Impl::Entry* e = t.find(address, now);
  if (e == nullptr || e->failures < kMaxFailures) return 0;
  // Rounded up so that nobody is told to return too early: 12.3 s into the window leaves 47.7 s,
  // given as 48.
  const auto left = std::chrono::ceil<std::chrono::seconds>(kWindow - (now - e->window_start));
  return std::max<long>(1, static_cast<long>(left.count()));
}

bool AuthGuard::Failed(std::string_view address, Clock::time_point now) {
  Impl& t = *impl_;
  std::lock_guard lock(t.mu);
  Impl::Entry* e = t.find(address, now);
  if (e == nullptr) {
    if (t.order.size() >= kMaxAddresses) {
      // The map entry goes first because its key points into the list entry that pop_front
      // destroys.
      t.by_address.erase(t.order.front().address);
      t.order.pop_front();
    }
    t.order.push_back(Impl::Entry{std::string(address), now});
    auto last = std::prev(t.order.end());
    // Keyed on the list's copy of the text, since the parameter's may not outlive the call.
    t.by_address.emplace(last->address, last);
    e = &*last;
  }
  ++e->failures;
  // The failure is already counted here; only its log line is held back.
  if (e->ever_logged && now - e->logged < std::chrono::seconds(1)) return false;
  e->ever_logged = true;
  e->logged = now;
  return true;
}

size_t AuthGuard::Size() const {
  Impl& t = *impl_;
  std::lock_guard lock(t.mu);
  return t.order.size();
}

namespace {
std::mutex guardMu;
std::unique_ptr<AuthGuard> guardSlot;
}  // namespace

AuthGuard& ApiAuthGuard() {
  std::lock_guard lock(guardMu);
  if (!guardSlot) guardSlot = std::make_unique<AuthGuard>();
  return *guardSlot;
}

// Destroys the previous guard, so no reference from ApiAuthGuard may still be in use.
void ResetApiAuthGuard() {
  std::lock_guard lock(guardMu);
  guardSlot = std::make_unique<AuthGuard>();
}

}  // namespace tarvex::admin
