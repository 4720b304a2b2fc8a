// The idle connections of one event loop, watched outside the loop's reactor: a parked
// connection's descriptor leaves the reactor (its reactor state goes back to the loop's pool,
// for the next connection that is busy), and joins one epoll set of the loop's own, which the
// reactor watches as a single descriptor. An idle connection then holds nothing but itself: no
// reactor state and no pending operation.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

namespace tarvex::platform::net {

namespace asio = boost::asio;

// A parked connection's place in its loop's idle set (IdleSet<T>: T derives from it).
class ParkedLink {
 public:
  bool Parked() const { return fd_ >= 0; }

 private:
  template <class T>
  friend class IdleSet;
  ParkedLink* prev_ = nullptr;
  ParkedLink* next_ = nullptr;
  int fd_ = -1;
};

// One per loop and connection type T, which derives from ParkedLink, makes IdleSet<T> a friend
// and has
//   static void Unparked(T*, int fd);   // fd is readable (or hung up); t left the set
//   static void Abandoned(T*, int fd);  // the loop ends with t parked: close fd, delete t
// Both run on the loop's thread, as every member here must.
template <class T>
class IdleSet final : public asio::execution_context::service {
 public:
  using key_type = IdleSet;
  static inline asio::execution_context::id id;

  // loop is an io_context (every event loop here is one).
  explicit IdleSet(asio::execution_context& loop)
      : service(loop), watcher_(static_cast<asio::io_context&>(loop)) {}

  static IdleSet& Of(asio::execution_context& loop) { return asio::use_service<IdleSet>(loop); }

  // How many are parked.
  size_t Size() const { return size_; }

  // Watches fd for t until it is readable; false (t is not parked) when it cannot.
  bool Park(T* t, int fd) {
    if (!watcher_.is_open() && !open()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = t;
    if (::epoll_ctl(watcher_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (!head_) {
        boost::system::error_code ignored;
        watcher_.close(ignored);
      }
      return false;
    }
    ParkedLink* link = t;
    link->fd_ = fd;
    link->next_ = head_;
    if (head_) head_->prev_ = link;
    head_ = link;
    ++size_;
    if (!waiting_) wait();
    return true;
  }

  // Takes t out of the set and returns its descriptor, the caller's again (-1: not parked).
  int Take(T* t) {
    ParkedLink* link = t;
    const int fd = link->fd_;
    if (fd < 0) return -1;
    epoll_event ignored{};
    ::epoll_ctl(watcher_.native_handle(), EPOLL_CTL_DEL, link->fd_, &ignored);
    if (link->prev_) link->prev_->next_ = link->next_;
    if (link->next_) link->next_->prev_ = link->prev_;
    if (head_ == link) head_ = link->next_;
    link->prev_ = link->next_ = nullptr;
    link->fd_ = -1;
    --size_;
    // An empty set keeps no wait (a loop with nothing else to do runs out of work) and no
    // descriptor of its own (a process near its descriptor limit needs every one).
    if (!head_) {
      boost::system::error_code ignored;
      watcher_.close(ignored);
    }
    return fd;
  }

 private:
  void shutdown() override {
    while (head_) {
      T* t = static_cast<T*>(head_);
      T::Abandoned(t, Take(t));
    }
    boost::system::error_code ignored;
    watcher_.close(ignored);
  }

  bool open() {
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return false;
    boost::system::error_code ec;
    watcher_.assign(epfd, ec);
    if (ec) ::close(epfd);
    return !ec;
  }

  void wait() {
    waiting_ = true;
    watcher_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [this](const boost::system::error_code& ec) {
                          waiting_ = false;
                          if (!ec) wake();
                          // Parked again since the set closed, or still parked after a wake.
                          if (head_ && !waiting_) wait();
                        });
  }

  // Hands back one batch of ready connections: each leaves the set before its Unparked runs.
  // More ready ones keep the set readable, so the next wait ends at once, after what this
  // batch started had its turn: many clients closing at once do not start all their
  // connections' work together.
  void wake() {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    const int n = ::epoll_wait(watcher_.native_handle(), events, kBatch, 0);
    for (int i = 0; i < n; ++i) {
      T* t = static_cast<T*>(events[i].data.ptr);
      T::Unparked(t, Take(t));
    }
  }

  asio::posix::stream_descriptor watcher_;
  ParkedLink* head_ = nullptr;
  size_t size_ = 0;
  bool waiting_ = false;
};

}  // namespace tarvex::platform::net
