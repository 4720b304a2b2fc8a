// End-to-end test support: the real binary started as a child process with its config.json,
// port helpers, and libcurl / raw-socket clients (temporary directories and files: common/).
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"

namespace tarvex::test {

// The built binary, copied into a directory and running there as a child process.
// The destructor kills (SIGKILL) and reaps it if it still runs.
class TarvexProcess {
 public:
  // Copies TARVEX_BINARY to dir/tarvex, writes dir/config.json (unless config_json is empty),
  // starts it with exactly `env` as environment, cwd = dir, stdout/stderr to
  // dir/stdout.log and dir/stderr.log. Returns null when the binary cannot be started.
  static std::unique_ptr<TarvexProcess> Start(const std::string& dir,
                                              const std::string& config_json,
                                              std::vector<std::string> env = {"_vigrel=g_dtask"},
                                              std::vector<std::string> args = {});
  ~TarvexProcess();
  TarvexProcess(const TarvexProcess&) = delete;
  TarvexProcess& operator=(const TarvexProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Exit status (128+signal when killed by a signal), nullopt when it still runs at timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stdout contains needle (or the process ends without it, or timeout).
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  TarvexProcess(std::string dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}
  std::string dir_;
  pid_t pid_;
  std::optional<int> status_;
};

struct RunResult {
  std::optional<int> status;  // nullopt: timed out (the process was killed)
  std::string out;
  std::string err;
};

// Runs dir/tarvex (copied there like Start, config written unless empty) to completion with
// a timeout; a process still running at the timeout is killed.
RunResult Run(const std::string& dir, const std::string& config_json, std::vector<std::string> env,
              std::vector<std::string> args,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts any program with exact argv and envp, stdout/stderr to the given files; -1 on failure.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& cwd,
                   const std::string& stdout_path, const std::string& stderr_path);
// Waits for a child: its exit status (128+signal when signalled), nullopt at timeout.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout);

// A TCP port on 127.0.0.1 that nothing listens on, kept from other programs' bind to port 0 and
// from outgoing connections' source ports until 64 more have been asked for; a server that binds
// it with SO_REUSEADDR (ours do) takes it.
int FreePort();
// A TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// True once a connection to 127.0.0.1:port succeeds within the timeout.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// Polls cond until it is true or the timeout passes; returns its last value.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

struct HttpOptions {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  bool http2 = false;  // CURL_HTTP_VERSION_2TLS for https; never prior knowledge
  bool insecure = true;
  std::string userpwd;  // "user:password" for Basic authentication
  std::string resolve;  // "host:port:address" for CURLOPT_RESOLVE
  long timeout_ms = 10000;
  std::string cookie;       // "name=value; ..."
  bool path_as_is = false;  // sends "/../" as written instead of resolving it
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  CURLcode curl_code = CURLE_OK;
  long http_version = 0;  // CURL_HTTP_VERSION_1_0, _1_1, _2_0
  // First value of a header, name compared without regard to case; "" when absent.
  std::string Header(const std::string& name) const;
  std::vector<std::string> Headers(const std::string& name) const;
};

HttpReply HttpRequest(const std::string& url, const HttpOptions& opts = {});

// Raw TCP to 127.0.0.1:port: sends bytes, reads until the peer closes or the timeout passes.
std::string RawExchange(int port, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Writes dir/cert.pem and dir/key.pem (self-signed, CN=localhost, also SAN localhost and
// 127.0.0.1); returns dir/cert.pem, or "" when openssl fails.
std::string WriteSelfSignedCert(const std::string& dir);

}  // namespace tarvex::test
