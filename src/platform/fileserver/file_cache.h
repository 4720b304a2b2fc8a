// A per-thread cache of small regular files (their status and bytes), kept exact by inotify:
// every change to a cached file, to its name or to a directory on its path is applied before
// the next lookup, so a hit answers what an open at that moment would. A change of the mount
// table is applied once a watching thread has seen it, moments after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fileserver/file_system.h"

namespace tarvex::platform::fileserver {

// Process-wide effects, set up by the first thread that caches a file:
// - a SIGIO handler (SA_RESTART; it only sets a flag of the thread it lands on), installed
//   only while SIGIO has its default disposition. A program that wants SIGIO for itself
//   installs its handler first; the cache then asks the kernel on every lookup instead.
//   Each thread's inotify queue signals that thread alone (F_SETOWN_EX), and only when the
//   thread does not block SIGIO.
// - one detached watcher thread with every signal blocked, asleep in poll on
//   /proc/self/mountinfo for the life of the process, counting mount table changes.
// Threads: every operation acts on the calling thread's own cache; none takes a lock, and no
// thread sees another's entries. A FilePtr handed out stays valid after its entry is dropped.

struct FileCacheLimits {
  uint64_t file_bytes = 32 * 1024;         // larger files are never cached
  size_t entries = 1024;                   // per thread
  uint64_t total_bytes = 8 * 1024 * 1024;  // per thread
};

// The file cached at path (a cleaned path, as opened), or nullptr. Changes reported since the
// previous call are applied first. Costs no system call while nothing changed.
FilePtr CachedOpen(const std::string& path);

// Offers file, just opened at path by the caller's rules, to this thread's cache. Taken only
// for a small regular file on a local file system whose name and directories could be
// watched, and only when path still names that file once they are. The file's sequential
// position is not moved.
void OfferToCache(const std::string& path, File& file);

// Drops this thread's cache and its watches. Limits apply to later offers of this thread.
void ResetFileCache(const FileCacheLimits& limits = {});

// Lookups of every thread so far that found a file, and that did not.
struct FileCacheCounts {
  uint64_t hits = 0, misses = 0;
};
FileCacheCounts FileCacheTotals();

// How many files this thread holds (tests and benchmarks).
size_t CachedFileCount();

}  // namespace tarvex::platform::fileserver
