// Benchmark helper: the bytes one idle nghttp2 server session holds (set up as the HTTP/2
// connections set theirs: no automatic window updates, our SETTINGS sent, the client's preface
// and SETTINGS taken in), counted by an nghttp2_mem allocator. Prints the figure alone.
#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <cstdlib>

namespace {

long live = 0;

void* countedMalloc(size_t n, void*) {
  void* p = std::malloc(n);
  if (p) live += static_cast<long>(malloc_usable_size(p));
  return p;
}
void countedFree(void* p, void*) {
  if (p) live -= static_cast<long>(malloc_usable_size(p));
  std::free(p);
}
void* countedCalloc(size_t count, size_t size, void*) {
  void* p = std::calloc(count, size);
  if (p) live += static_cast<long>(malloc_usable_size(p));
  return p;
}
void* countedRealloc(void* p, size_t n, void*) {
  if (p) live -= static_cast<long>(malloc_usable_size(p));
  p = std::realloc(p, n);
  if (p) live += static_cast<long>(malloc_usable_size(p));
  return p;
}

}  // namespace

int main() {
  nghttp2_mem mem = {nullptr, countedMalloc, countedFree, countedCalloc, countedRealloc};
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new3(&session, callbacks, nullptr, option, &mem) != 0) return 1;
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
  const uint8_t* out = nullptr;
  while (nghttp2_session_mem_send(session, &out) > 0) {
  }
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  static const uint8_t kEmptySettings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(kPreface), 24);
  nghttp2_session_mem_recv(session, kEmptySettings, sizeof kEmptySettings);
  while (nghttp2_session_mem_send(session, &out) > 0) {
  }
  std::printf("%ld\n", live);
  nghttp2_session_del(session);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  return 0;
}
