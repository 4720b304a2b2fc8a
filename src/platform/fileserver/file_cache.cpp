// The small-file cache of each thread and its inotify bookkeeping. A cached file depends on
// its own inode (content, attributes, removal) and on each directory named on its path (a
// name created, removed, renamed or changing attributes there, or the directory itself going
// away or changing attributes); a watch on each reports exactly those events.
#include "platform/fileserver/file_cache.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/per_thread.h"
#include "platform/http/sniff.h"

namespace tarvex::platform::fileserver {
namespace {

namespace sys = boost::system;

// As many leading bytes as content sniffing looks at.
constexpr size_t kSniffLen = 512;
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Beyond this many watches the cache starts afresh, so that watches of files long gone from
// it do not pile up.
constexpr size_t kMaxWatches = 8192;

// File systems whose changes, made from this machine, inotify reports. On network and
// user-space file systems another machine or the server behind them can change a file
// without an event, so nothing there is cached.
bool reportsAllChanges(const std::string& path) {
  struct statfs sf;
  if (::statfs(path.c_str(), &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x794C7630UL:  // overlayfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default:
      return false;
  }
}

// --- Knowing that nothing changed without asking the kernel ---
//
// Each thread's inotify queue raises SIGIO on that thread whenever an event joins it, and the
// handler only marks the thread's queue as worth reading. The signal is made pending while
// the changing call runs, so it is taken before this thread returns from whichever call
// brings it a request made after the change: a lookup that finds the mark clear has nothing
// to apply. Mount table changes come from one thread per process blocked on the table, which
// counts them; a lookup compares that count with the one it last saw. Where SIGIO is in other
// hands or blocked, each lookup asks an epoll set of both instead.

constinit thread_local volatile std::sig_atomic_t t_queue_signalled = 0;

void onQueueSignal(int) { t_queue_signalled = 1; }

std::atomic<uint64_t> g_mount_changes{0};
std::atomic<bool> g_mounts_watched{false};

// Installs the SIGIO handler and starts the mount table watcher, once; whether both are in
// place.
bool signalsReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGIO, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
        (old.sa_flags & SA_SIGINFO) != 0) {
      return;  // someone else's signal
    }
    int mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mounts < 0) return;
    g_mounts_watched.store(true);
    try {
      std::thread([mounts] {
        // Nothing of this thread's own is ever signalled: it only counts mount changes.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        struct pollfd p {
          mounts, POLLPRI, 0
        };
        for (;;) {
          p.revents = 0;
          int n = ::poll(&p, 1, -1);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 || (p.revents & POLLNVAL) != 0) {
            // No longer watched: every cache drops what it holds and asks for itself.
            g_mounts_watched.store(false);
            g_mount_changes.fetch_add(1, std::memory_order_release);
            return;
          }
          g_mount_changes.fetch_add(1, std::memory_order_release);
        }
      }).detach();
    } catch (const std::system_error&) {
      g_mounts_watched.store(false);
      ::close(mounts);
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = onQueueSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ready = ::sigaction(SIGIO, &sa, nullptr) == 0;
  });
  return ready;
}

// Points the inotify queue's signal at the calling thread, when it can take it.
bool signalQueueToThisThread(int fd) {
  if (!signalsReady() || !g_mounts_watched.load()) return false;
  sigset_t blocked;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGIO) != 0) {
    return false;
  }
  struct f_owner_ex owner {
    F_OWNER_TID, static_cast<pid_t>(::gettid())
  };
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETOWN_EX, &owner) == 0 && ::fcntl(fd, F_SETSIG, 0) == 0 &&
         ::fcntl(fd, F_SETFL, flags | O_ASYNC) == 0;
}

// The directories named on a cleaned path, innermost first: "/a/b/c" -> "/a/b", "/a", "/";
// "a/b" -> "a", "." (a relative path resolves from the working directory's inode, so what
// lies above it does not matter).
std::vector<std::string> directoriesOf(const std::string& path) {
  std::vector<std::string> dirs;
  std::string_view p = path;
  for (;;) {
    auto slash = p.find_last_of('/');
    if (slash == std::string_view::npos) {
      dirs.emplace_back(".");
      break;
    }
    if (slash == 0) {
      dirs.emplace_back("/");
      break;
    }
    p = p.substr(0, slash);
    dirs.emplace_back(p);
  }
  return dirs;
}

class ThreadCache {
 public:
  ~ThreadCache() { reset(); }

  void setLimits(const FileCacheLimits& limits) { limits_ = limits; }

  FilePtr find(const std::string& path) {
    if (entries_.empty()) return nullptr;
    if (!signalled_ || t_queue_signalled != 0 ||
        g_mount_changes.load(std::memory_order_acquire) != mounts_seen_) {
      takeChanges();
    }
    // The file asked for last is mostly the one asked for again: a compare, and no hash of it.
    if (last_ == nullptr || last_->first != path) {
      auto it = entries_.find(path);
      if (it == entries_.end()) return nullptr;
      last_ = &*it;
    }
    return NewMemoryFile(last_->second);
  }

  void offer(const std::string& path, File& file) {
    auto info = file.Stat();
    if (!info || !info->is_regular || info->size > limits_.file_bytes || info->ino == 0) return;
    if (entries_.count(path) != 0) return;
    if (entries_.size() >= limits_.entries || bytes_ + info->size > limits_.total_bytes ||
        watches_.size() >= kMaxWatches) {
      reset();  // full: start afresh rather than track which entry to give up
    }
    if (!open()) return;
    // The watches come first: a change after them is reported, one before them shows in the
    // checks and the read below.
    if (!watch(path, kFileMask)) return;
    const auto dirs = directoriesOf(path);
    for (const auto& dir : dirs) {
      if (!watch(dir, kDirMask)) return;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || st.st_dev != info->dev || st.st_ino != info->ino ||
        !S_ISREG(st.st_mode)) {
      return;  // the name moved on since the caller opened it
    }
    if (!reportsAllChanges(path)) return;
    filling_ = &path;
    filling_changed_ = false;
    std::string content(static_cast<size_t>(info->size), '\0');
    size_t got = 0;
    bool whole = true;
    while (got < content.size()) {
      auto n = file.ReadAt(content.data() + got, content.size() - got, got);
      if (!n || *n == 0) {
        whole = false;
        break;
      }
      got += *n;
    }
    // A change since the watches were set is in the queue by now: one that touches this
    // path means what was read may already be old.
    takeChanges();
    filling_ = nullptr;
    if (!whole || filling_changed_ || fd_ < 0) return;
    bytes_ += content.size();
    info->sniffed_type = http::DetectContentType(std::string_view(content).substr(0, kSniffLen));
    entries_.emplace(path, HoldFile(std::move(*info), std::move(content)));
    for (const auto& dir : dirs) ++dir_uses_[dir];
  }

  void reset() {
    if (fd_ >= 0) ::close(fd_);
    if (mounts_fd_ >= 0) ::close(mounts_fd_);
    if (ep_ >= 0) ::close(ep_);
    fd_ = mounts_fd_ = ep_ = -1;
    signalled_ = false;
    last_ = nullptr;
    entries_.clear();
    dir_uses_.clear();
    watches_.clear();
    bytes_ = 0;
  }

  size_t size() const { return entries_.size(); }

 private:
  bool open() {
    if (fd_ >= 0) return true;
    // Counted before the first watch: a mount from here on is seen by the next lookup.
    mounts_seen_ = g_mount_changes.load(std::memory_order_acquire);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    if (signalQueueToThisThread(fd_)) {
      signalled_ = true;
      return true;
    }
    // A mount over a directory on a cached path changes what the path names without any
    // inotify event; the mount table, polled, reports every such change.
    mounts_fd_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    // Both behind one epoll set: asking it whether anything happened costs next to nothing
    // while nothing did, where a poll of the two would ask each of them every time.
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event queue {
    }, mounts{};
    queue.events = EPOLLIN;
    queue.data.fd = fd_;
    mounts.events = EPOLLPRI;
    mounts.data.fd = mounts_fd_;
    if (fd_ >= 0 && mounts_fd_ >= 0 && ep_ >= 0 &&
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &queue) == 0 &&
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, mounts_fd_, &mounts) == 0) {
      return true;
    }
    reset();
    return false;
  }

  // Applies what changed since the last look.
  void takeChanges() {
    if (fd_ < 0) return;
    if (signalled_) {
      // The mark is cleared before the queue is read: an event joining it meanwhile marks it
      // again.
      t_queue_signalled = 0;
      uint64_t mounts = g_mount_changes.load(std::memory_order_acquire);
      if (mounts != mounts_seen_) {
        reset();  // a mount changed: nothing cached can be trusted
        return;
      }
      drainEvents();
      return;
    }
    // In one system call when nothing changed.
    struct epoll_event ready[2];
    int n;
    do {
      n = ::epoll_wait(ep_, ready, 2, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return;
    bool trusted = n > 0;
    for (int i = 0; i < n; ++i) {
      // Anything from the mount table, or anything but "readable" from the queue.
      if (ready[i].data.fd != fd_ || (ready[i].events & ~static_cast<uint32_t>(EPOLLIN)) != 0) {
        trusted = false;
      }
    }
    if (!trusted) {
      reset();  // a mount changed, or the queue cannot be read: nothing cached can be trusted
      return;
    }
    drainEvents();
  }

  bool watch(const std::string& path, uint32_t mask) {
    int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    if (wd < 0) return false;
    auto& paths = watches_[wd];
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    return true;
  }

  void drainEvents() {
    alignas(struct inotify_event) char buf[16 * 1024];
    while (fd_ >= 0) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        reset();  // the queue cannot be read: nothing cached can be trusted
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          reset();  // events were lost
          return;
        }
        apply(*ev);
      }
    }
  }

  void apply(const struct inotify_event& ev) {
    auto w = watches_.find(ev.wd);
    if (w == watches_.end()) return;
    const std::vector<std::string> paths = w->second;
    if ((ev.mask & IN_IGNORED) != 0) watches_.erase(w);
    const bool named = ev.len > 0 && ev.name[0] != '\0';
    for (const auto& p : paths) {
      if (!named) {
        invalidate(p);
      } else if (p == ".") {
        invalidate(ev.name);
      } else {
        invalidate(p == "/" ? "/" + std::string(ev.name) : p + "/" + ev.name);
      }
    }
  }

  // Whether name is path or lies below it ("." holds every relative name).
  static bool isAtOrBelow(const std::string& name, const std::string& path) {
    if (path == ".") return !name.starts_with('/');
    if (path == "/") return name.starts_with('/');
    return name.starts_with(path) && (name.size() == path.size() || name[path.size()] == '/');
  }

  // Drops the entry at path and every entry below it.
  void invalidate(const std::string& path) {
    if (filling_ != nullptr && isAtOrBelow(*filling_, path)) filling_changed_ = true;
    if (auto it = entries_.find(path); it != entries_.end()) erase(it);
    if (dir_uses_.find(path) == dir_uses_.end()) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (isAtOrBelow(it->first, path)) {
        it = erase(it);
      } else {
        ++it;
      }
    }
  }

  using Entries = std::unordered_map<std::string, std::shared_ptr<const HeldFile>>;
  Entries::iterator erase(Entries::iterator it) {
    if (last_ == &*it) last_ = nullptr;
    bytes_ -= it->second->content.size();
    for (const auto& dir : directoriesOf(it->first)) {
      auto uses = dir_uses_.find(dir);
      if (uses != dir_uses_.end() && --uses->second == 0) dir_uses_.erase(uses);
    }
    return entries_.erase(it);
  }

  FileCacheLimits limits_;
  int fd_ = -1;               // inotify
  int mounts_fd_ = -1;        // the mount table, polled for changes
  int ep_ = -1;               // both of them
  bool signalled_ = false;    // the queue signals this thread; the mount watcher counts
  uint64_t mounts_seen_ = 0;  // mount changes counted when the queue was opened
  Entries entries_;
  const Entries::value_type* last_ = nullptr;  // the entry found last (a node: rehashing keeps it)
  std::unordered_map<std::string, size_t> dir_uses_;           // directory -> entries below it
  std::unordered_map<int, std::vector<std::string>> watches_;  // watch -> the paths it was for
  uint64_t bytes_ = 0;
  const std::string* filling_ = nullptr;  // the path being read in, while it is
  bool filling_changed_ = false;
};

ThreadCache& threadCache() {
  thread_local ThreadCache cache;
  return cache;
}

}  // namespace

namespace {
struct CacheCounts {
  base::Counter hits, misses;
};
base::PerThreadSlots<CacheCounts, 1, 1>& cacheCounts() {
  static base::PerThreadSlots<CacheCounts, 1, 1> table;
  return table;
}
}  // namespace

FilePtr CachedOpen(const std::string& path) {
  FilePtr found = threadCache().find(path);
  CacheCounts& c = cacheCounts().Local(0);
  (found ? c.hits : c.misses).Add(1);
  return found;
}

FileCacheCounts FileCacheTotals() {
  FileCacheCounts total;
  cacheCounts().ForEach(0, [&](const CacheCounts& c) {
    total.hits += c.hits.Get();
    total.misses += c.misses.Get();
  });
  return total;
}

void OfferToCache(const std::string& path, File& file) { threadCache().offer(path, file); }

void ResetFileCache(const FileCacheLimits& limits) {
  threadCache().reset();
  threadCache().setLimits(limits);
}

size_t CachedFileCount() { return threadCache().size(); }

}  // namespace tarvex::platform::fileserver
