// A connection's read and write bounds on one deadline slot of its loop's ticker.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/base/deadline.h"

namespace tarvex::platform::base {

// A read and a write may wait at once (a handler reading the body while its response goes out,
// an upload beside the wait for its reply, a tunnel's two directions), each with a bound of its
// own: the connection's deadline is the earlier of the two, and an operation that ends lifts
// only its own. Bytes that one of them moves show that the peer makes progress, so the other's
// bound starts again (a slow but steady upload keeps a response's write alive, and the other
// way round); a bound is never made shorter that way.
//
// The owner says how long a restarted bound is (ProgressBound) and what expiry does
// (OnTimedOut, run on the loop once the earlier bound has passed, after every waiting
// operation is marked expired and so no longer waits).
class IoDeadline : public Deadline {
 public:
  enum Op : uint8_t { kRead, kWrite };

  using Deadline::Deadline;

  // op waits until at.
  void ArmOp(Op op, Clock::time_point at) {
    at_[op] = at;
    rearm();
  }
  void ArmOpIn(Op op, Clock::duration d) { ArmOp(op, Clock::now() + d); }
  // op stopped waiting; moved: it took or gave some bytes (see Progressed).
  void EndOp(Op op, bool moved) {
    if (Waiting(op)) at_[op] = Clock::time_point::max();  // a cut one keeps its mark
    if (moved && Waiting(otherOf(op))) restart(otherOf(op));
    rearm();
  }
  // op moved bytes without waiting, or while it still waits. Mostly nothing else waits: one
  // comparison then.
  void Progressed(Op op) {
    if (Waiting(otherOf(op))) {
      restart(otherOf(op));
      rearm();
    }
  }
  // op, waiting, moved bytes inside a longer wait (a send within a write): its own bound
  // starts again as well as the other's.
  void RestartOp(Op op) {
    if (!Waiting(op)) return;
    at_[op] = Clock::now() + ProgressBound(op);
    if (Waiting(otherOf(op))) restart(otherOf(op));
    rearm();
  }

  bool Waiting(Op op) const { return at_[op] < kCut; }
  // When op gives up; time_point::max() when it does not wait.
  Clock::time_point OpAt(Op op) const { return Waiting(op) ? at_[op] : Clock::time_point::max(); }
  // Whether op's last wait was cut by the deadline (every operation waiting then was), until op
  // is armed again.
  bool Expired(Op op) const { return at_[op] == kCut; }

 protected:
  // How long op's bound is when it starts again.
  virtual Clock::duration ProgressBound(Op op) const = 0;
  virtual void OnTimedOut() = 0;

 private:
  // at_ of an operation whose wait the deadline cut: it no longer waits. A value of its own
  // rather than a flag beside it, so that the bounds take no more room than the two times; just
  // below max(), so that one comparison tells a waiting operation from the others.
  static constexpr Clock::time_point kCut = Clock::time_point::max() - Clock::duration(1);

  void OnExpired() final {
    for (Op op : {kRead, kWrite}) {
      if (Waiting(op)) at_[op] = kCut;
    }
    OnTimedOut();
  }
  static constexpr Op otherOf(Op op) { return op == kRead ? kWrite : kRead; }
  // op, waiting beside one that moved bytes, has its bound start again.
  void restart(Op op) { at_[op] = std::max(at_[op], Clock::now() + ProgressBound(op)); }
  void rearm() {
    auto at = std::min(at_[kRead], at_[kWrite]);
    if (at >= kCut) {
      Clear();
    } else {
      Arm(at);
    }
  }

  // When each operation gives up: max() when it does not wait, kCut when its wait was cut.
  std::array<Clock::time_point, 2> at_{Clock::time_point::max(), Clock::time_point::max()};
};

}  // namespace tarvex::platform::base
