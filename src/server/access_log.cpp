// The access-log line and the per-server observer that writes it and counts the request.
#include "server/access_log.h"

#include <charconv>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace tarvex::server {
namespace {

namespace http = platform::http;

// Bytes that would break the line or its quoted fields are written as escapes; with
// `in_word` a space is escaped too, for the unquoted fields.
void appendValue(std::string& out, std::string_view s, bool in_word) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (s.empty()) {
    out += '-';
    return;
  }
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || (in_word && c == ' ')) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  appendValue(out, s, false);
  out += '"';
}

// "10/Oct/2000:13:55:36 -0700" in local time; the text of the current second is kept per thread.
std::string_view localTime() {
  thread_local std::time_t last = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S %z", &tm);
    last = now;
  }
  return std::string_view(buf, len);
}

// The client's address without its port ("[v6]:port" gives the bare v6 address).
std::string_view clientAddress(std::string_view remote) {
  if (remote.starts_with('[')) {
    const size_t close = remote.find(']');
    return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
  }
  const size_t colon = remote.rfind(':');
  return colon == std::string_view::npos ? remote : remote.substr(0, colon);
}

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

metrics::Protocol protocolOf(http::ConnProtocol p) {
  switch (p) {
    case http::ConnProtocol::kHttp1:
      return metrics::Protocol::kHttp1;
    case http::ConnProtocol::kHttp1Tls:
      return metrics::Protocol::kHttp1Tls;
    case http::ConnProtocol::kHttp2:
      return metrics::Protocol::kHttp2;
  }
  return metrics::Protocol::kHttp1;
}

class ServerWatch final : public http::ServerObserver {
 public:
  ServerWatch(std::string name, int port)
      : name_(std::move(name)),
        id_(metrics::RegisterServer(name_, port)),
        access_(logging::GetLogger("access")) {}

  void OnRequest(const http::Request& r, const http::RequestDone& done) override {
    metrics::CountRequest(id_, done.status, done.body_bytes, done.duration);
    // A proxied request names its upstream (storage that lives as long as the proxy).
    if (!r.note.empty()) {
      if (const uint32_t up = metrics::FindUpstream(r.note); up != metrics::kNoId)
        metrics::CountUpstream(up, done.duration);
    }
    if (access_.level() < logging::kInfo) return;  // nothing is formatted for a quiet log
    thread_local std::string line;
    line.clear();
    AppendAccessLine(line, r, done, name_);
    access_.LogBuffered(logging::kInfo, line);
  }

  void OnConnection(http::ConnProtocol protocol, int delta) override {
    metrics::CountConnection(id_, protocolOf(protocol), delta);
  }

 private:
  const std::string name_;
  const uint32_t id_;
  const logging::Logger access_;
};

}  // namespace

void AppendAccessLine(std::string& out, const http::Request& r, const http::RequestDone& done,
                      const std::string& server_name) {
  appendValue(out, clientAddress(r.remote_addr), true);
  out += " - ";
  std::string user, password;
  if (!r.BasicAuth(&user, &password)) user.clear();
  appendValue(out, user, true);
  out += " [";
  out += localTime();
  out += "] \"";
  appendValue(out, r.method, false);
  out += ' ';
  appendValue(out, r.target, false);
  out += ' ';
  appendValue(out, r.proto, false);
  out += "\" ";
  appendNumber(out, static_cast<uint64_t>(done.status < 0 ? 0 : done.status));
  out += ' ';
  appendNumber(out, done.body_bytes);
  out += ' ';
  appendQuoted(out, r.header.Get("Referer"));
  out += ' ';
  appendQuoted(out, r.header.Get("User-Agent"));
  out += ' ';
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(done.duration).count();
  const uint64_t whole = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  appendNumber(out, whole / 1000);
  out += '.';
  const uint64_t frac = whole % 1000;
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
  out += ' ';
  appendValue(out, server_name, true);
  if (!r.note.empty()) {
    out += ' ';
    appendValue(out, r.note, true);
  }
}

http::ServerObserver* NewServerWatch(const std::string& name, int port) {
  // Kept for the life of the process: HTTP servers hold them by plain pointer.
  static std::mutex mu;
  static std::deque<std::unique_ptr<ServerWatch>>* watches =
      new std::deque<std::unique_ptr<ServerWatch>>;
  std::lock_guard lock(mu);
  watches->push_back(std::make_unique<ServerWatch>(name, port));
  return watches->back().get();
}

}  // namespace tarvex::server
