// The Prometheus text exposition of the per-thread counters, summed at the scrape.
#include "admin/metrics.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "metrics/metrics.h"
#include "platform/fileserver/file_cache.h"
#include "platform/process/process.h"

namespace tarvex::admin {
namespace {

// Label values escape backslash, double quote and line feed (exposition format rules).
std::string label(std::string_view v) {
  std::string out;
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
  return out;
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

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

void sample(std::string& out, std::string_view name, const std::string& labels, double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += number(value);
  out += '\n';
}

void histogram(std::string& out, const char* name, const std::string& labels,
               const metrics::Histogram& h) {
  uint64_t cumulative = 0;
  const std::string sep = labels.empty() ? "" : ",";
  for (size_t i = 0; i < metrics::kBuckets; ++i) {
    cumulative += h.buckets[i];
    const std::string le =
        i < metrics::kDurationBounds.size() ? number(metrics::kDurationBounds[i]) : "+Inf";
    sample(out, std::string(name) + "_bucket", labels + sep + "le=\"" + le + "\"",
           static_cast<double>(cumulative));
  }
  sample(out, std::string(name) + "_sum", labels, h.sum_seconds);
  sample(out, std::string(name) + "_count", labels, static_cast<double>(h.count));
}

const char* protocolName(size_t p) {
  static constexpr const char* kNames[] = {"http/1.1", "http/1.1+tls", "h2"};
  return kNames[p];
}

void servers(std::string& out) {
  const std::vector<metrics::ServerTotals> all = metrics::Servers();
  family(out, "tarvex_http_requests_total", "counter",
         "Requests answered, by server and status class.");
  for (const auto& s : all) {
    for (size_t c = 0; c < 5; ++c) {
      sample(out, "tarvex_http_requests_total",
             "server=\"" + label(s.name) + "\",code=\"" + std::to_string(c + 1) + "xx\"",
             static_cast<double>(s.by_class[c]));
    }
  }
  family(out, "tarvex_http_request_duration_seconds", "histogram",
         "Time from the request head to the response handed to the connection, by server.");
  for (const auto& s : all) {
    histogram(out, "tarvex_http_request_duration_seconds", "server=\"" + label(s.name) + "\"",
              s.duration);
  }
  family(out, "tarvex_http_response_body_bytes_total", "counter",
         "Response body bytes sent, by server.");
  for (const auto& s : all) {
    sample(out, "tarvex_http_response_body_bytes_total", "server=\"" + label(s.name) + "\"",
           static_cast<double>(s.body_bytes));
  }
  // Servers sharing a port share its connections: one series per port and protocol.
  std::map<std::pair<int, size_t>, int64_t> open;
  for (const auto& s : all) {
    for (size_t p = 0; p < metrics::kProtocols; ++p) open[{s.port, p}] += s.open_connections[p];
  }
  family(out, "tarvex_http_open_connections", "gauge",
         "Connections being served, by port and protocol.");
  for (const auto& [key, n] : open) {
    sample(
        out, "tarvex_http_open_connections",
        "port=\"" + std::to_string(key.first) + "\",protocol=\"" + protocolName(key.second) + "\"",
        static_cast<double>(n));
  }
}

void upstreams(std::string& out) {
  const std::vector<metrics::UpstreamTotals> all = metrics::Upstreams();
  family(out, "tarvex_upstream_requests_total", "counter", "Requests forwarded, by upstream.");
  for (const auto& u : all) {
    sample(out, "tarvex_upstream_requests_total", "upstream=\"" + label(u.address) + "\"",
           static_cast<double>(u.requests));
  }
  family(out, "tarvex_upstream_errors_total", "counter",
         "Forwarded requests that failed, by upstream and kind (connect, timeout, reset).");
  static constexpr const char* kKinds[] = {"connect", "timeout", "reset"};
  for (const auto& u : all) {
    for (size_t e = 0; e < metrics::kUpstreamErrors; ++e) {
      sample(out, "tarvex_upstream_errors_total",
             "upstream=\"" + label(u.address) + "\",kind=\"" + kKinds[e] + "\"",
             static_cast<double>(u.errors[e]));
    }
  }
  family(out, "tarvex_upstream_duration_seconds", "histogram",
         "Time of forwarded requests, by upstream.");
  for (const auto& u : all) {
    histogram(out, "tarvex_upstream_duration_seconds", "upstream=\"" + label(u.address) + "\"",
              u.duration);
  }
}

}  // namespace

std::string RenderMetrics() {
  std::string out;
  out.reserve(16 * 1024);
  servers(out);
  upstreams(out);
  const platform::fileserver::FileCacheCounts cache = platform::fileserver::FileCacheTotals();
  family(out, "tarvex_file_cache_hits_total", "counter",
         "Static files answered from the file cache.");
  sample(out, "tarvex_file_cache_hits_total", "", static_cast<double>(cache.hits));
  family(out, "tarvex_file_cache_misses_total", "counter",
         "Static files looked for in the file cache and not found.");
  sample(out, "tarvex_file_cache_misses_total", "", static_cast<double>(cache.misses));
  family(out, "tarvex_worker_start_time_seconds", "gauge",
         "When this worker started, in seconds since the epoch.");
  sample(out, "tarvex_worker_start_time_seconds", "", metrics::WorkerStartTime());
  family(out, "tarvex_supervisor_restarts_total", "counter",
         "Workers the supervisor started again after one ended, before this worker.");
  sample(out, "tarvex_supervisor_restarts_total", "",
         static_cast<double>(metrics::SupervisorRestarts()));
  return out;
}

void getMetrics(server::ResponseWriter& w, server::Request&) {
  const std::string body = RenderMetrics();
  w.GetHeader().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace tarvex::admin
