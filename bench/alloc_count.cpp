// A counting allocator for benchmark builds: every malloc-family call of the process (operator
// new included, and the C libraries under us) is counted, then served by glibc's own
// allocator. After TraceAllocations(n), the next n allocations print their call stacks to
// stderr, to find where a hot path still allocates.
#include "alloc_count.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::atomic<uint64_t> g_count{0};
std::atomic<int64_t> g_trace{0};
thread_local bool t_in_trace = false;
std::mutex g_trace_mutex;

void note() {
  g_count.fetch_add(1, std::memory_order_relaxed);
  if (g_trace.load(std::memory_order_relaxed) <= 0 || t_in_trace) return;
  if (g_trace.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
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

uint64_t AllocationCount() { return g_count.load(std::memory_order_relaxed); }
void TraceAllocations(int64_t n) { g_trace.store(n, std::memory_order_relaxed); }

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
