// A counting allocator for benchmark builds: every malloc-family call of the process (operator
// new included, and the C libraries under us) is counted, then served by glibc's own
// allocator. After TraceAllocations(n), the next n allocations print their call stacks to
// stderr, to find where a hot path still allocates.
//
// With TARVEX_ALLOC_COUNT_FILE set, the count lives in that file, mapped shared: another
// process reads it (8 bytes, native order) without asking this one, and writing n into the 8
// bytes after it traces the next n allocations, so a program with no endpoint of its own for
// the count (the server itself) can be measured.
#include "alloc_count.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

struct Counters {
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> trace{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

Counters g_own;
Counters* g_counters = &g_own;  // or the shared mapping, from before main on
thread_local bool t_in_trace = false;
std::mutex g_trace_mutex;

__attribute__((constructor)) void mapSharedCounters() {
  const char* path = getenv("TARVEX_ALLOC_COUNT_FILE");
  if (path == nullptr || *path == '\0') return;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* p = MAP_FAILED;
  if (ftruncate(fd, sizeof(Counters)) == 0) {
    p = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (p == MAP_FAILED) return;
  auto* shared = static_cast<Counters*>(p);
  shared->count.store(g_own.count.load());
  g_counters = shared;
}

void note() {
  Counters& c = *g_counters;
  c.count.fetch_add(1, std::memory_order_relaxed);
  if (c.trace.load(std::memory_order_relaxed) <= 0 || t_in_trace) return;
  if (c.trace.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
  t_in_trace = true;  // backtrace() may allocate the first time
  void* frames[24];
  int n = backtrace(frames, 24);
  {
    // One stack at a time, whichever thread allocates.
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    static const char kSep[] = "---- allocation\n";
    (void)!write(2, kSep, sizeof kSep - 1);
    backtrace_symbols_fd(frames, n, 2);
  }
  t_in_trace = false;
}

}  // namespace

uint64_t AllocationCount() { return g_counters->count.load(std::memory_order_relaxed); }
void TraceAllocations(int64_t n) { g_counters->trace.store(n, std::memory_order_relaxed); }

extern "C" {

void* malloc(size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) {
  note();
  return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) {
  note();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t n) {
  note();
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  note();
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  note();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t n) {
  note();
  return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n);
}

}  // extern "C"
