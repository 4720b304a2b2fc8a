// The Prometheus text exposition of the per-thread counters, summed at the scrape.
#include "admin/metrics.h"

#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.h"
#include "platform/fileserver/file_cache.h"
#include "platform/process/process.h"

namespace tarvex::admin {
namespace {

// Label values escape backslash, double quote and line feed (exposition format rules).
void appendLabel(std::string& out, std::string_view key, std::string_view v) {
  out += key;
  out += "=\"";
  for (const char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}

// Shortest text that reads back as the same value; integers as integers.
template <class T>
void appendNumber(std::string& out, T v) {
  // 32 characters hold any value written here: a 64-bit integer takes at most 20 and the shortest
  // form of a double at most 24. That is why the result's error code is not looked at.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Starts a metric family. The text format wants these two lines once per name, ahead of its
// samples, and the samples of one name kept together, so callers write a family and then all its
// series before the next family.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// One line "name<suffix>{labels,extra} value": labels and extra are ready label text, either
// may be empty.
template <class T>
void sample(std::string& out, std::string_view name, std::string_view suffix,
            std::string_view labels, std::string_view extra, T value) {
  out += name;
  out += suffix;
  // Braces appear only when there is a label, and the comma only when both parts are present, so a
  // plain counter comes out as "name 5" and a bucket as name_bucket{server="web",le="0.001"} 5.
  if (!labels.empty() || !extra.empty()) {
    out += '{';
    out += labels;
    if (!labels.empty() && !extra.empty()) out += ',';
    out += extra;
    out += '}';
  }
  out += ' ';
  appendNumber(out, value);
  out += '\n';
}

template <class T>
void sample(std::string& out, std::string_view name, T value) {
  sample(out, name, "", "", "", value);
}

// The bucket labels, le="0.001" .. le="+Inf", made once.
const std::array<std::string, metrics::kBuckets>& bucketLabels() {
  static const auto labels = [] {
    std::array<std::string, metrics::kBuckets> out;
    for (size_t i = 0; i < metrics::kBuckets; ++i) {
      out[i] = "le=\"";
      // Buckets with an index past the last bound have no upper limit and get "+Inf", which the
      // format requires for a histogram's last bucket.
      if (i < metrics::kDurationBounds.size()) {
        appendNumber(out[i], metrics::kDurationBounds[i]);
      } else {
        out[i] += "+Inf";
      }
      out[i] += '"';
    }
    return out;
  }();
  return labels;
}

// Writes one histogram series. The stored buckets each count only their own range, while the
// format wants every bucket to include the smaller ones, so a running sum is written: stored 2, 1,
// 0 become 2, 3, 3. The "+Inf" line therefore carries the sum of all buckets, which readers expect
// to equal the count written last.
void histogram(std::string& out, const char* name, std::string_view labels,
               const metrics::Histogram& h) {
  uint64_t cumulative = 0;
  const auto& le = bucketLabels();
  for (size_t i = 0; i < metrics::kBuckets; ++i) {
    cumulative += h.buckets[i];
    sample(out, name, "_bucket", labels, le[i], cumulative);
  }
  sample(out, name, "_sum", labels, "", h.sum_seconds);
  sample(out, name, "_count", labels, "", h.count);
}

// The position in kNames is the protocol index used by the metrics counters, so the order must
// match theirs. There is no range check: p has to be below 3.
const char* protocolName(size_t p) {
  static constexpr const char* kNames[] = {"http/1.1", "http/1.1+tls", "h2"};
  return kNames[p];
}

// Writes the families labelled by server. One snapshot is taken at the start and used throughout,
// and labels[i] belongs to all[i], so neither vector may be reordered alone. The loop over the
// servers is repeated for each family because the format groups samples by metric name, not by
// server.
void servers(std::string& out) {
  const std::vector<metrics::ServerTotals> all = metrics::Servers();
  std::vector<std::string> labels;  // server="name", one per server
  labels.reserve(all.size());
  for (const auto& s : all) appendLabel(labels.emplace_back(), "server", s.name);
  // Indexed by status class less one: by_class[0] holds the 1xx answers and by_class[4] the 5xx.
  static constexpr std::string_view kClasses[] = {"code=\"1xx\"", "code=\"2xx\"", "code=\"3xx\"",
                                                  "code=\"4xx\"", "code=\"5xx\""};
  family(out, "tarvex_http_requests_total", "counter",
         "Requests answered, by server and status class.");
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t c = 0; c < 5; ++c) {
      sample(out, "tarvex_http_requests_total", "", labels[i], kClasses[c], all[i].by_class[c]);
    }
  }
  family(out, "tarvex_http_request_duration_seconds", "histogram",
         "Time from the request head to the response handed to the connection, by server.");
  for (size_t i = 0; i < all.size(); ++i) {
    histogram(out, "tarvex_http_request_duration_seconds", labels[i], all[i].duration);
  }
  family(out, "tarvex_http_response_body_bytes_total", "counter",
         "Response body bytes sent, by server.");
  for (size_t i = 0; i < all.size(); ++i) {
    sample(out, "tarvex_http_response_body_bytes_total", "", labels[i], "", all[i].body_bytes);
  }
  // Servers sharing a port share its connections: one series per port and protocol.
  std::map<std::pair<int, size_t>, int64_t> open;
  for (const auto& s : all) {
    // Adds up the servers' shares under one key: two servers on port 443 with 3 and 2 open h2
    // connections give a single series of 5. Without this the same labels would appear twice,
    // which the format forbids. A key is created even for 0, so idle protocols are reported too.
    for (size_t p = 0; p < metrics::kProtocols; ++p) open[{s.port, p}] += s.open_connections[p];
  }
  family(out, "tarvex_http_open_connections", "gauge",
         "Connections being served, by port and protocol.");
  std::string port;
  for (const auto& [key, n] : open) {
    port.assign("port=\"");
    appendNumber(port, key.first);
    port += "\",protocol=\"";
    port += protocolName(key.second);
    port += '"';
    sample(out, "tarvex_http_open_connections", "", port, "", n);
  }
}

// Built like servers: one snapshot, label text made once and matched by index, then family after
// family.
void upstreams(std::string& out) {
  const std::vector<metrics::UpstreamTotals> all = metrics::Upstreams();
  std::vector<std::string> labels;  // upstream="address", one per upstream
  labels.reserve(all.size());
  for (const auto& u : all) appendLabel(labels.emplace_back(), "upstream", u.address);
  family(out, "tarvex_upstream_requests_total", "counter", "Requests forwarded, by upstream.");
  for (size_t i = 0; i < all.size(); ++i) {
    sample(out, "tarvex_upstream_requests_total", "", labels[i], "", all[i].requests);
  }
  family(out, "tarvex_upstream_errors_total", "counter",
         "Forwarded requests that failed, by upstream and kind (connect, timeout, reset).");
  // The order must follow the index of errors, and a kind added to the counters needs an entry
  // here, since the loop below runs to kUpstreamErrors.
  static constexpr std::string_view kKinds[] = {"kind=\"connect\"", "kind=\"timeout\"",
                                                "kind=\"reset\""};
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t e = 0; e < metrics::kUpstreamErrors; ++e) {
      sample(out, "tarvex_upstream_errors_total", "", labels[i], kKinds[e], all[i].errors[e]);
    }
  }
  family(out, "tarvex_upstream_duration_seconds", "histogram",
         "Time of forwarded requests, by upstream.");
  for (size_t i = 0; i < all.size(); ++i) {
    histogram(out, "tarvex_upstream_duration_seconds", labels[i], all[i].duration);
  }
}

}  // namespace

std::string RenderMetrics() {
  // One allocation: room for what the last scrape wrote, and some growth.
  static std::atomic<size_t> last_size{16 * 1024};
  std::string out;
  out.reserve(last_size.load(std::memory_order_relaxed) + 1024);
  servers(out);
  upstreams(out);
  const platform::fileserver::FileCacheCounts cache = platform::fileserver::FileCacheTotals();
  family(out, "tarvex_file_cache_hits_total", "counter",
         "Static files answered from the file cache.");
  sample(out, "tarvex_file_cache_hits_total", cache.hits);
  family(out, "tarvex_file_cache_misses_total", "counter",
         "Static files looked for in the file cache and not found.");
  sample(out, "tarvex_file_cache_misses_total", cache.misses);
  family(out, "tarvex_worker_start_time_seconds", "gauge",
         "When this worker started, in seconds since the epoch.");
  sample(out, "tarvex_worker_start_time_seconds", metrics::WorkerStartTime());
  family(out, "tarvex_supervisor_restarts_total", "counter",
         "Workers the supervisor started again after one ended, before this worker.");
  sample(out, "tarvex_supervisor_restarts_total", metrics::SupervisorRestarts());
  // Only a size hint for the next call's reserve, so relaxed order is enough: when scrapes
  // overlap, whichever stores last wins, and a stale value costs at most a reallocation or some
  // spare room.
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

// Renders the whole text before touching the reply, so an exception while rendering leaves no
// status written. The header is set before WriteHeader, and the body follows.
void getMetrics(server::ResponseWriter& w, server::Request&) {
  const std::string body = RenderMetrics();
  w.GetHeader().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace tarvex::admin
