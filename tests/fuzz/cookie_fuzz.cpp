// libFuzzer target for cookie reading: any Cookie header lines parse into well-formed name and
// value pairs, and removing one cookie (the proxy's RemoveCookie) leaves exactly the others.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "handler/proxy_updater.h"
#include "platform/http/request.h"

namespace {

bool cookieNameByte(unsigned char c) {
  // RFC 6265 4.1.1 / RFC 9110 5.6.2 token characters.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t pick = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  tarvex::platform::proxy::OutgoingRequest out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.header.Add("Cookie", std::string(text.substr(0, nl)));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  tarvex::platform::http::Request r;
  r.header = out.header;
  const auto cookies = r.Cookies();

  // The reader strips a value's outer quotes, so they are looked for in the lines themselves.
  bool quoted = false;
  for (const auto& line : out.header.Values("Cookie")) {
    quoted = quoted || line.find('"') != std::string::npos;
  }
  for (const auto& [name, value] : cookies) {
    check(!name.empty());
    for (unsigned char c : name) check(cookieNameByte(c));
    check(value.find(';') == std::string::npos);
  }
  if (!cookies.empty()) {
    std::string first;
    check(r.FindCookie(cookies[0].first, &first));
    check(first == cookies[0].second);
  }

  // Remove the pick-th cookie's name (or a name that is absent).
  std::string name = pick < cookies.size() ? cookies[pick].first : std::string("\x01");
  auto updater = tarvex::handler::GetUpdaterFn("RemoveCookie " + name);
  if (!updater) return 0;  // a name holding a space makes more arguments
  const auto before = out.header.Values("Cookie");
  updater(out);
  const auto after = out.Cookies();
  if (pick >= cookies.size()) {
    check(out.header.Values("Cookie") == before);  // untouched
    return 0;
  }
  if (quoted) return 0;  // re-joined values lose their quotes, by design of the reader
  auto want = cookies;
  for (auto it = want.begin(); it != want.end(); ++it) {
    if (it->first == name) {
      want.erase(it);
      break;
    }
  }
  check(after == want);
  check(out.header.Values("Cookie").size() == (want.empty() ? 0u : 1u));
  return 0;
}
