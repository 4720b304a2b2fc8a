// Request helpers: URL escaping and request-target parsing, cookies, Basic credentials and
// request-scoped values.
#include "platform/http/request.h"

#include <array>
#include <boost/system/errc.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include "platform/base/http_syntax.h"

namespace tarvex::platform::http {
namespace {

constexpr bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 3986 3.3 pchar (unreserved, sub-delims, ":" and "@") and the segment separator "/";
// [1] adds "?" and "%", the bytes a query may hold besides. One look-up per byte of a target.
constexpr std::array<std::array<bool, 256>, 2> kTargetBytes = [] {
  std::array<std::array<bool, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    t[0][c] = isAlnum(static_cast<unsigned char>(c));
  }
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/")) t[0][c] = true;
  t[1] = t[0];
  t[1]['?'] = t[1]['%'] = true;
  return t;
}();

bool isPathByte(unsigned char c) { return kTargetBytes[0][c]; }
bool isQueryByte(unsigned char c) { return kTargetBytes[1][c]; }

boost::system::error_code badTarget() {
  return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
}

// RFC 4648 4, standard alphabet with padding; false on any other byte or a bad length.
bool decodeBase64(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  auto value = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = (in[i + 2] == '=') ? 2 : 1;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = value(in[i + k]);
      if (v[k] < 0) return false;
    }
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return true;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (isPathByte(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Url::EscapedPath() const { return raw_path.empty() ? EscapePath(path) : raw_path; }

std::string Url::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (!raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

std::string Url::String() const {
  if (scheme.empty() && host.empty()) return RequestURI();
  return scheme + "://" + host + RequestURI();
}

// The common origin-form target: "/" then pchar and "/" only, no escapes, an optional query
// of pchar, "/" and "?". Taken as is; anything else goes through Boost.URL.
static bool parseSimpleOriginForm(std::string_view target, Url& url) {
  size_t q = 0;
  while (q < target.size() && isPathByte(static_cast<unsigned char>(target[q]))) ++q;
  if (q < target.size() && target[q] != '?') return false;
  std::string_view path = target.substr(0, q);
  std::string_view query = q < target.size() ? target.substr(q + 1) : std::string_view();
  bool escaped = false;
  for (unsigned char c : query) {
    if (!isQueryByte(c)) return false;
    escaped |= c == '%';
  }
  // Escapes in the query are kept raw, but must be well-formed.
  if (escaped && !boost::urls::make_pct_string_view(query)) return false;
  // Both were cleared by the caller.
  url.path.append(path);
  if (!query.empty()) url.raw_query.append(query);
  return true;
}

boost::system::error_code ParseRequestTarget(std::string_view target, Url& url) {
  url.scheme.clear();
  url.host.clear();
  url.path.clear();
  url.raw_path.clear();
  url.raw_query.clear();
  if (target.size() > 1 && target.front() == '/' && target[1] != '/' &&
      parseSimpleOriginForm(target, url)) {
    return {};
  }
  if (target.size() == 1 && target.front() == '/') {
    url.path = "/";
    return {};
  }
  if (target.empty()) return badTarget();
  if (target == "*") {  // RFC 9112 3.2.4: asterisk-form
    url.path = "*";
    return {};
  }
  boost::urls::url_view view;
  if (target.front() == '/') {
    auto r = boost::urls::parse_origin_form(target);
    if (!r) return r.error();
    view = *r;
  } else {
    auto r = boost::urls::parse_absolute_uri(target);
    // An HTTP absolute-form names an authority ("scheme://host"); "host:port" parses as a
    // URI with scheme "host" but is the authority-form of CONNECT.
    if (!r || !r->has_authority()) {
      // RFC 9112 3.2.3: authority-form ("host:port"), used by CONNECT only.
      auto a = boost::urls::parse_authority(target);
      if (!a || a->has_userinfo()) return badTarget();
      url.host = std::string(a->buffer());
      return {};
    }
    view = *r;
    url.scheme = std::string(view.scheme());
    // RFC 9110 4.2.4: userinfo in an http(s) URI is invalid; never pass it on as a host.
    if (view.has_userinfo()) return badTarget();
    url.host = std::string(view.encoded_host_and_port());
  }
  boost::urls::pct_string_view encoded = view.encoded_path();
  url.path = encoded.decode();
  if (EscapePath(url.path) != std::string_view(encoded)) url.raw_path = std::string(encoded);
  if (view.has_query()) url.raw_query = std::string(view.encoded_query());
  return {};
}

namespace {

// Calls fn(name, value) for each cookie of the Cookie header lines, in order, until it returns
// true; says whether it did.
template <class Fn>
bool findCookie(const Header& header, Fn fn) {
  for (const auto& [key, line] : header.Fields()) {
    if (key != "Cookie") continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = base::TrimOws(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (part.empty() || eq == std::string_view::npos) continue;
      std::string_view name = base::TrimOws(part.substr(0, eq));
      std::string_view value = base::TrimOws(part.substr(eq + 1));
      if (name.empty()) continue;
      bool valid = true;
      for (unsigned char c : name) valid = valid && base::IsCookieNameByte(c);
      if (!valid) continue;
      // RFC 6265 4.1.1: a value may be wrapped in one pair of double quotes.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (fn(name, value)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Request::Cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  findCookie(header, [&](std::string_view name, std::string_view value) {
    out.emplace_back(std::string(name), std::string(value));
    return false;
  });
  return out;
}

// Copies the one value it finds, nothing else.
bool Request::FindCookie(std::string_view name, std::string* value) const {
  return findCookie(header, [&](std::string_view n, std::string_view v) {
    if (n != name) return false;
    if (value) value->assign(v);
    return true;
  });
}

bool Request::BasicAuth(std::string* user, std::string* password) const {
  const std::string* auth = header.Find("Authorization");
  if (!auth) return false;
  std::string_view v = *auth;
  constexpr std::string_view kScheme = "basic ";
  if (v.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kScheme[i]) return false;
  }
  std::string decoded;
  if (!decodeBase64(v.substr(kScheme.size()), decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  if (user) *user = decoded.substr(0, colon);
  if (password) *password = decoded.substr(colon + 1);
  return true;
}

void Request::setValue(std::type_index kind, std::string key, std::any value) {
  // Copy on write: other copies of this request keep the map they share.
  auto next = values_ ? std::make_shared<ValueMap>(*values_) : std::make_shared<ValueMap>();
  (*next)[{kind, std::move(key)}] = std::move(value);
  values_ = std::move(next);
}

const std::any* Request::value(std::type_index kind, std::string_view key) const {
  if (!values_) return nullptr;
  auto it = values_->find(std::make_pair(kind, std::string(key)));
  return it == values_->end() ? nullptr : &it->second;
}

}  // namespace tarvex::platform::http
