// libFuzzer target for what a request's body and headers are read into: url-encoded and
// multipart forms, Basic credentials and the sniffed content type. Parts must come from the
// body, stay within the memory cap, and every result must be a value a reply may carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/sniff.h"

namespace http = tarvex::platform::http;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Input: a Content-Type value on the first line (also used as the URL query and, after
// "Basic ", as an Authorization value), the body after it; one byte picks the memory cap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t max_memory = data[0] % 4 == 0 ? -1 : data[0] * 4;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = input.find('\n');
  const std::string_view type = input.substr(0, nl);
  const std::string body(nl == std::string_view::npos ? "" : input.substr(nl + 1));

  http::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", std::string(type));
  r.header.Set("Authorization", "Basic " + std::string(type));
  r.url.raw_query = std::string(type);
  r.body = http::NewMemoryBody(body);
  (void)http::ParseForm(r);

  if (!http::ParseMultipartForm(r, max_memory)) {
    check(r.multipart_form != nullptr);
    size_t held = 0;
    for (const auto& [name, value] : r.multipart_form->values) {
      check(body.find(value) != std::string::npos);
      held += value.size();
    }
    for (const auto& f : r.multipart_form->files) {
      check(!f.filename.empty());
      check(body.find(f.data) != std::string::npos);
      held += f.data.size();
    }
    check(held <= body.size());
    if (max_memory >= 0) check(held <= static_cast<size_t>(max_memory));
  }

  std::string user, password;
  if (r.BasicAuth(&user, &password)) check(user.find(':') == std::string::npos);

  const std::string_view sniffed = http::DetectContentType(body);
  check(!sniffed.empty() &&
        sniffed.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  check(sniffed == http::DetectContentType(body + std::string(600, 'x')) || body.size() < 512);
  return 0;
}
