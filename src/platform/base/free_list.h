// Objects a thread is done with, kept for its next ones, so that the storage they grew (field
// strings, buffers, parsers) is used again instead of allocated again. An object goes back to
// the thread it was taken on (connections stay on one event loop), so the list takes no lock.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace tarvex::platform::base {

// Policy names the cap and the keep rule:
//   static constexpr size_t kCap;    // at most this many objects are kept per thread
//   static bool Keep(T& object);     // readies a given-back object for its next use; false
//                                    // when it is not worth keeping (it grew too large);
//                                    // Keep(E* first) when T is an array E[]
// A Policy type is one list: two lists of the same T need two policies.
template <class T, class Policy>
class PerThreadFreeList {
 public:
  static constexpr size_t kCap = Policy::kCap;

  // An object this thread kept, or null when it keeps none.
  static std::unique_ptr<T> Take() {
    Store* s = store();
    if (s == nullptr || s->items.empty()) return nullptr;
    std::unique_ptr<T> object = std::move(s->items.back());
    s->items.pop_back();
    return object;
  }

  // A kept object, or a new one made with args.
  template <class... Args>
  static std::unique_ptr<T> TakeOrMake(Args&&... args) {
    if (auto object = Take()) return object;
    return std::make_unique<T>(std::forward<Args>(args)...);
  }

  // Keeps object for this thread's next Take when fewer than kCap are kept and Policy::Keep
  // accepts it; frees it otherwise, and always once the thread's list is gone (at thread exit,
  // an object given back by a later destructor is simply freed).
  static void Give(std::unique_ptr<T> object) {
    if (!object) return;
    Store* s = store();
    if (s == nullptr || s->items.size() >= kCap || !keep(object)) return;
    s->items.push_back(std::move(object));
  }

  // How many objects this thread keeps now.
  static size_t Kept() {
    Store* s = store();
    return s == nullptr ? 0 : s->items.size();
  }

 private:
  static bool keep(std::unique_ptr<T>& object) {
    if constexpr (std::is_array_v<T>) {
      return Policy::Keep(object.get());
    } else {
      return Policy::Keep(*object);
    }
  }

  struct Store {
    std::vector<std::unique_ptr<T>> items;
    ~Store() { gone = true; }
  };
  static Store* store() { return gone ? nullptr : &kept; }

  // Trivially destructible, so it can still be asked after the list itself is destroyed.
  static inline thread_local bool gone = false;
  static inline thread_local Store kept;
};

}  // namespace tarvex::platform::base
