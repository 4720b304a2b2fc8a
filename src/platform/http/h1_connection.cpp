// Per-thread pool of HTTP/1 exchanges and the count of live connections.
#include "platform/http/h1_connection.h"

#include <atomic>

namespace tarvex::platform::http {
namespace {

constexpr size_t kMaxPooledExchanges = 256;
std::atomic<int64_t> live_connections{0};

std::vector<std::unique_ptr<H1Exchange>>& exchangePool() {
  thread_local std::vector<std::unique_ptr<H1Exchange>> pool;
  return pool;
}

}  // namespace

std::unique_ptr<H1Exchange> AcquireH1Exchange() {
  auto& pool = exchangePool();
  if (pool.empty()) return std::make_unique<H1Exchange>();
  auto ex = std::move(pool.back());
  pool.pop_back();
  return ex;
}

void ReleaseH1Exchange(std::unique_ptr<H1Exchange> ex) {
  auto& pool = exchangePool();
  ex->parser.reset();
  // A response that grew its buffers large is not kept: the pool holds typical sizes only.
  constexpr size_t kKeepBytes = 64 * 1024;
  if (pool.size() >= kMaxPooledExchanges || ex->out.capacity() > kKeepBytes ||
      ex->head.capacity() > kKeepBytes) {
    return;
  }
  ResetRequest(ex->req);
  pool.push_back(std::move(ex));
}

H1LiveGuard::H1LiveGuard() { live_connections.fetch_add(1, std::memory_order_relaxed); }
H1LiveGuard::~H1LiveGuard() { live_connections.fetch_sub(1, std::memory_order_relaxed); }

int64_t LiveConnections() { return live_connections.load(std::memory_order_relaxed); }

}  // namespace tarvex::platform::http
