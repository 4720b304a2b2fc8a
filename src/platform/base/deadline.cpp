// The per-loop deadline ticker: an asio service holding an intrusive list of watched
// connections and one timer that runs only while the list is not empty.
#include "platform/base/deadline.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

namespace tarvex::platform::base {

// Coarse on purpose: the limits are seconds long, and a check costs a pointer walk.
constexpr std::chrono::milliseconds kTick{100};

class DeadlineTicker final : public asio::execution_context::service {
 public:
  using key_type = DeadlineTicker;
  static inline asio::execution_context::id id;

  explicit DeadlineTicker(asio::execution_context& ctx) : service(ctx) {}

  void Add(Deadline* d) {
    if (!timer_) timer_.emplace(static_cast<asio::io_context&>(context()));
    d->next_ = head_;
    if (head_) head_->prev_ = d;
    head_ = d;
    if (!running_) start();
  }
  void TellDrain() {
    for (Deadline* d = head_; d;) {
      cursor_ = d->next_;
      d->OnDrain();
      d = cursor_;
    }
    cursor_ = nullptr;
  }
  void Remove(Deadline* d) {
    if (d->prev_) d->prev_->next_ = d->next_;
    if (d->next_) d->next_->prev_ = d->prev_;
    if (head_ == d) head_ = d->next_;
    if (cursor_ == d) cursor_ = d->next_;
    d->prev_ = d->next_ = nullptr;
    // Nothing left to watch: stop ticking, so a loop with no connections can run out of work.
    if (!head_ && running_ && timer_ && !shutting_down_) timer_->cancel();
  }

 private:
  void shutdown() override {
    shutting_down_ = true;
    // The timer service may be destroyed before this one: let the timer go now.
    timer_.reset();
  }

  void start() {
    running_ = true;
    timer_->expires_after(kTick);
    timer_->async_wait([this](boost::system::error_code ec) {
      if (ec) {
        // Cancelled because the list ran empty; a connection may have come since.
        running_ = false;
        if (head_ && ec == asio::error::operation_aborted && !shutting_down_) start();
        return;
      }
      check();
      if (head_) {
        start();
      } else {
        running_ = false;
      }
    });
  }

  void check() {
    auto now = Deadline::Clock::now();
    // OnExpired may unlink the node (or others): the cursor is advanced by Remove.
    for (Deadline* d = head_; d;) {
      cursor_ = d->next_;
      if (d->at_ <= now) {
        d->Clear();
        d->OnExpired();
      }
      d = cursor_;
    }
    cursor_ = nullptr;
  }

  std::optional<asio::steady_timer> timer_;
  Deadline* head_ = nullptr;
  Deadline* cursor_ = nullptr;
  bool running_ = false;
  bool shutting_down_ = false;
};

void Deadline::TellDrain(asio::io_context& loop) {
  if (asio::has_service<DeadlineTicker>(loop)) asio::use_service<DeadlineTicker>(loop).TellDrain();
}

Deadline::Deadline(const asio::any_io_executor& loop)
    : ticker_(&asio::use_service<DeadlineTicker>(asio::query(loop, asio::execution::context))) {}

void Deadline::attach() { ticker_->Add(this); }

Deadline::~Deadline() {
  if (at_ != kDetached) ticker_->Remove(this);
}

}  // namespace tarvex::platform::base
