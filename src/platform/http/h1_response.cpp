// HTTP/1 response head rules (RFC 9112 6, RFC 9110 6.4.1, 6.6.1, 8.3).
#include "platform/http/h1_response.h"

#include <array>
#include <charconv>

#include "platform/base/http_syntax.h"
#include "platform/http/date.h"
#include "platform/http/handler.h"
#include "platform/http/sniff.h"

namespace tarvex::platform::http {
namespace {

// A Content-Length set by the handler, when it is one decimal number.
bool declaredLength(const Header& h, uint64_t& out) {
  const std::string* v = h.Find("Content-Length");
  auto n = v ? base::ParseContentLength(*v) : std::nullopt;
  if (n) out = *n;
  return n.has_value();
}

// The status lines of every three-digit status, made once: most responses are one of a few.
struct StatusLines {
  std::array<std::string, 900> lines;  // index status - 100
  StatusLines() {
    for (int status = 100; status <= 999; ++status) {
      std::string& line = lines[status - 100];
      line = "HTTP/1.1 ";
      line += std::to_string(status);
      line.push_back(' ');
      line += StatusText(status);
      line += "\r\n";
    }
  }
};

void appendStatusLine(std::string& out, int status) {
  static const StatusLines table;
  if (status >= 100 && status <= 999) {
    out += table.lines[status - 100];
    return;
  }
  out += "HTTP/1.1 ";
  char digits[12];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, status);
  out.append(digits, end);
  out.push_back(' ');
  out += StatusText(status);
  out += "\r\n";
}

bool isTokenName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!base::IsTokenChar(c)) return false;
  }
  return true;
}

// CR, LF and other control bytes (but tab) would end the field or the head early.
constexpr std::array<bool, 256> kUnsafeValueByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t';
  t[0x7F] = true;
  return t;
}();

void appendFields(std::string& out, const Header& header) {
  bool check_names = !header.NamesAreTokens();
  for (const auto& [name, value] : header.Fields()) {
    if (name.empty() || (check_names && !isTokenName(name))) continue;
    out += name;
    out.append(": ", 2);
    size_t at = out.size();
    out += value;
    // Values are nearly always clean: look first (without branching per byte), rewrite only
    // when needed.
    bool unsafe = false;
    for (unsigned char c : value) unsafe |= kUnsafeValueByte[c];
    if (unsafe) {
      for (size_t i = at; i < out.size(); ++i) {
        if (kUnsafeValueByte[static_cast<unsigned char>(out[i])]) out[i] = ' ';
      }
    }
    out.append("\r\n", 2);
  }
}

}  // namespace

bool StatusAllowsBody(int status) { return status >= 200 && status != 204 && status != 304; }

H1Plan PrepareResponseHead(Header& h, const H1HeadFacts& f) {
  H1Plan plan;
  // Framing is ours to decide: a handler's Transfer-Encoding could contradict the body.
  h.Del("Transfer-Encoding");
  if (f.status == 101) {  // the connection is about to be taken over; leave Connection alone
    h.Del("Content-Length");
    return plan;
  }
  uint64_t declared = 0;
  bool has_declared = declaredLength(h, declared);
  if (!has_declared) h.Del("Content-Length");  // not a number: never pass it on

  if (!StatusAllowsBody(f.status)) {
    // RFC 9110 8.6: no Content-Length in 1xx and 204; a 304 may state the selected length.
    if (f.status != 304) h.Del("Content-Length");
  } else {
    if (f.body_size > 0 && !h.Has("Content-Type")) {
      h.Set("Content-Type", DetectContentType(f.first_bytes));
    }
    if (f.complete && !f.head_request) {
      // The body is whole: its real size wins over a declared one that disagrees.
      plan.framing = H1Framing::kLength;
      plan.length = f.body_size;
      if (!has_declared || declared != f.body_size) {
        h.Set("Content-Length", std::to_string(f.body_size));
      }
    } else if (has_declared) {
      plan.framing = f.head_request ? H1Framing::kNone : H1Framing::kLength;
      plan.length = declared;
    } else if (f.head_request) {
      // RFC 9110 9.3.2: a HEAD reply may state the length a GET would have.
      if (f.complete && f.body_size > 0) h.Set("Content-Length", std::to_string(f.body_size));
    } else if (f.proto_minor >= 1) {
      plan.framing = H1Framing::kChunked;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      plan.framing = H1Framing::kClose;  // RFC 9112 6.3 item 8
    }
  }

  const std::string* conn = h.Find("Connection");
  plan.close = !f.keep_alive || plan.framing == H1Framing::kClose ||
               (conn && base::ListHasToken(*conn, "close"));
  if (plan.close) {
    h.Set("Connection", "close");
  } else if (f.proto_minor == 0) {
    h.Set("Connection", "keep-alive");
  }
  return plan;
}

void AppendResponseHead(std::string& out, int status, const Header& header) {
  appendStatusLine(out, status);
  appendFields(out, header);
  // RFC 9110 6.6.1: an origin server with a clock sends Date. Written here rather than
  // stored in the header, so the hot path copies the cached text once.
  if (!header.Has("Date")) {
    out += "Date: ";
    out += CurrentHttpDate();
    out += "\r\n";
  }
  out += "\r\n";
}

void AppendHeaderFields(std::string& out, const Header& header) { appendFields(out, header); }

void AppendInterimHead(std::string& out, int status, const Header& header) {
  appendStatusLine(out, status);
  appendFields(out, header);
  out += "\r\n";
}

}  // namespace tarvex::platform::http
