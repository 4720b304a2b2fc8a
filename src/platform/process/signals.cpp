// Signal channel and the sigwaitinfo watcher thread behind NotifySignals.
#include "platform/process/signals.h"

#include <signal.h>

#include <cerrno>
#include <system_error>

namespace tarvex::platform::process {

// Carries signals from the kernel to ordinary code: a watcher thread takes each one synchronously
// and offers it to a bounded channel, where receivers wait on a condition variable. Because the
// watcher is a normal thread and not a signal handler, it may lock the channel's mutex.
// NotifySignals must block the signals before it starts the watcher, which inherits that mask. One
// mutex guards the channel's queue, waiter count and closed flag.
bool SignalChannel::TrySend(int signo) {
  std::lock_guard lock(mu_);
  // Room is the buffer's capacity plus receivers already waiting that no earlier item serves.
  if (closed_ || items_.size() >= capacity_ + waiting_) return false;
  items_.push_back(signo);
  cv_.notify_one();
  return true;
}

std::optional<int> SignalChannel::Receive() {
  std::unique_lock lock(mu_);
  return receiveUntil(lock, std::nullopt);
}

std::optional<int> SignalChannel::ReceiveFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return receiveUntil(lock, std::chrono::steady_clock::now() + timeout);
}

std::optional<int> SignalChannel::receiveUntil(
    std::unique_lock<std::mutex>& lock,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Counted before waiting so that TrySend sees the room this receiver adds. With capacity 0 and
  // one waiter, a first signal is queued (0 < 1) and a second is dropped until the first is taken.
  ++waiting_;
  auto ready = [this] { return !items_.empty() || closed_; };
  if (deadline) {
    cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  --waiting_;
  // The queue decides, not the reason for waking: items left at Close or arriving right at the
  // deadline are still delivered.
  if (items_.empty()) return std::nullopt;
  int signo = items_.front();
  items_.pop_front();
  return signo;
}

void SignalChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::size_t SignalChannel::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

namespace {

sigset_t makeSet(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

boost::system::result<std::unique_ptr<SignalNotifier>> NotifySignals(
    std::shared_ptr<SignalChannel> channel, std::initializer_list<int> signals) {
  const boost::system::error_code invalid(EINVAL, boost::system::system_category());
  if (signals.size() == 0 || channel == nullptr) return invalid;
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) {
    if (sigaddset(&set, s) != 0) return invalid;
  }
  // pthread_sigmask reports errors by its result, not errno.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return boost::system::error_code(rc, boost::system::system_category());
  }
  auto notifier = std::make_unique<SignalNotifier>(SignalNotifier::Key{}, std::move(channel),
                                                   std::vector<int>(signals));
  try {
    // The raw pointer stays valid because returning the unique_ptr moves only the pointer, and the
    // destructor joins the thread before the object goes away.
    notifier->thread_ = std::thread([n = notifier.get()] { n->watch(); });
  } catch (const std::system_error& e) {
    return boost::system::error_code(e.code().value(), boost::system::system_category());
  }
  return notifier;
}

void SignalNotifier::watch() {
  const sigset_t set = makeSet(signals_);
  while (true) {
    siginfo_t info;
    int signo = sigwaitinfo(&set, &info);
    if (signo < 0) continue;  // EINTR from a signal outside the set
    if (stopping_.load()) return;
    channel_->TrySend(signo);
    // Counted after the send, so once Taken has risen the signal is already queued or dropped.
    taken_.fetch_add(1);
  }
}

SignalNotifier::~SignalNotifier() {
  // No thread exists when starting it failed, so there is nothing to wake or join.
  if (!thread_.joinable()) return;
  // Set before the wake-up signal; otherwise the watcher could take that signal for a real one,
  // forward it and wait again while join blocks.
  stopping_.store(true);
  // A thread-directed signal from the set wakes exactly our watcher.
  pthread_kill(thread_.native_handle(), signals_.front());
  thread_.join();
}

}  // namespace tarvex::platform::process
