// HTTP/1 exchanges kept per thread, and the count of live connections.
#include <atomic>

#include "platform/base/free_list.h"
#include "platform/http/h1_connection.h"

namespace tarvex::platform::http {
namespace {

std::atomic<int64_t> live_connections{0};

struct ExchangeKeeping {
  static constexpr size_t kCap = 256;
  // A response that grew its buffers large is not kept: the list holds typical sizes only.
  static constexpr size_t kKeepBytes = 64 * 1024;
  static bool Keep(H1Exchange& ex) {
    ex.parser.reset();
    ex.writer = nullptr;
    if (ex.out.capacity() > kKeepBytes || ex.head.capacity() > kKeepBytes) return false;
    ResetRequest(ex.req);
    // A body reader that a handler still holds is not used again.
    if (ex.body.use_count() > 1) ex.body.reset();
    return true;
  }
};
using Exchanges = base::PerThreadFreeList<H1Exchange, ExchangeKeeping>;

}  // namespace

std::unique_ptr<H1Exchange> AcquireH1Exchange() { return Exchanges::TakeOrMake(); }

void ReleaseH1Exchange(std::unique_ptr<H1Exchange> ex) { Exchanges::Give(std::move(ex)); }

H1LiveGuard::H1LiveGuard() { live_connections.fetch_add(1, std::memory_order_relaxed); }
H1LiveGuard::~H1LiveGuard() { live_connections.fetch_sub(1, std::memory_order_relaxed); }

int64_t LiveConnections() { return live_connections.load(std::memory_order_relaxed); }

}  // namespace tarvex::platform::http
