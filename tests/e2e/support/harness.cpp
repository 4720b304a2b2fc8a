// End-to-end test support: child processes of the real binary, ports, HTTP and raw clients.
#include "support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvex::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Both polling loops, WaitChild and WaitUntil, sleep this long between looks, so a wait can run
// past its timeout by about one step.
constexpr auto kPollStep = std::chrono::milliseconds(5);

// The pointers refer into v's strings, so v must stay alive and unchanged while the array is in
// use. The closing null is the end mark that execve needs for argv and envp.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Folds a raw wait status into one number the way a shell does: exit(3) gives 3, death by SIGKILL
// (9) gives 128 + 9 = 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The built binary: the build gives its path; failing that, the test executables sit in
// build/tests/ and the binary in build/.
fs::path builtBinary() {
#ifdef TARVEX_BINARY
  return TARVEX_BINARY;
#else
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "tarvex";
#endif
}

// Copies the built binary beside the config. A copy that is already there (same size) is
// kept: it may be running (a daemon started by an earlier Run), and replacing a running
// executable would make its /proc/self/exe point at a deleted file.
void stageBinary(const std::string& dir) {
  const fs::path src = builtBinary();
  const fs::path dst = fs::path(dir) / "tarvex";
  std::error_code ec;
  // The error_code overloads turn a failed size lookup into a mismatch instead of an exception. A
  // missing source is then reported by copy_file below, which throws.
  if (fs::exists(dst, ec) && fs::file_size(dst, ec) == fs::file_size(src, ec)) return;
  // Copying to a temporary name in the same directory and renaming it means dst appears complete
  // and already executable, not half written.
  const fs::path tmp = fs::path(dir) / ".tarvex.staging";
  fs::copy_file(src, tmp, fs::copy_options::overwrite_existing);
  fs::permissions(tmp, fs::perms(0755));
  fs::rename(tmp, dst);
}

// With an empty config_json a config.json already in dir stays as it is, so a later start can
// reuse it.
void stageConfig(const std::string& dir, const std::string& config_json) {
  if (!config_json.empty()) WriteFile(dir + "/config.json", config_json);
}

// Takes the first executable match in the PATH of the test process. Without a match it still
// returns a path under /usr/bin, and a wrong guess then shows up as exit status 127 from
// SpawnProgram.
std::string findInPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(ss, d, ':')) {
    std::string p = d + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "/usr/bin/" + name;
}

// Global curl setup has to happen once, before the first easy handle; call_once keeps that true
// when several threads send their first request together.
void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

// ---- processes ----

pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& cwd,
                   const std::string& stdout_path, const std::string& stderr_path) {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_s = args, envp_s = env;
  auto argv = cStrings(argv_s);
  auto envp = cStrings(envp_s);
  const pid_t pid = fork();
  // Only a failed fork gives -1 here. Errors after it happen in the child and reach the caller as
  // an exit status from WaitChild: 126 when the setup fails, 127 when execve fails.
  if (pid != 0) return pid;  // parent (or -1)

  // A blocked signal mask and ignored signals survive execve, so both are reset; otherwise the
  // program could inherit a blocked SIGTERM from the test runner.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  const int devnull = open("/dev/null", O_RDONLY);
  // The log files are opened before chdir, so relative log paths start from the test's directory,
  // while a relative program path is looked up from cwd.
  const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (devnull < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(devnull, 0);
  dup2(out, 1);
  dup2(err, 2);
  close_range(3, ~0U, 0);  // no listening socket of the test leaks into the child
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

// Polls because waitpid has no timeout of its own. It looks at least once, so a zero timeout is a
// plain check. Success reaps the child, and a second call for the same pid gives -1; at a timeout
// the child is still running and the caller has to end and reap it.
std::optional<int> WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return statusOf(raw);
    if (r < 0 && errno != EINTR) return -1;  // not our child (any more)
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::unique_ptr<TarvexProcess> TarvexProcess::Start(const std::string& dir,
                                                    const std::string& config_json,
                                                    std::vector<std::string> env,
                                                    std::vector<std::string> args) {
  // The binary and config must be in place before the spawn. The child changes into dir before
  // executing dir/tarvex, so dir should be an absolute path.
  stageBinary(dir);
  stageConfig(dir, config_json);
  const std::string bin = dir + "/tarvex";
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = SpawnProgram(bin, argv, env, dir, dir + "/stdout.log", dir + "/stderr.log");
  if (pid < 0) return nullptr;
  // The constructor is private, which rules out make_unique. From here the object owns the pid and
  // its destructor reaps it.
  return std::unique_ptr<TarvexProcess>(new TarvexProcess(dir, pid));
}

TarvexProcess::~TarvexProcess() {
  // Running() also reaps a process that has ended by itself, so the kill reaches only a child that
  // still holds its pid. The blocking wait afterwards leaves no zombie, and the loop repeats it
  // when a signal interrupts it.
  if (Running()) {
    kill(pid_, SIGKILL);
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
}

void TarvexProcess::Signal(int sig) {
  // Once the status is known the child has been reaped and its pid may belong to another process,
  // so nothing is sent.
  if (!status_) kill(pid_, sig);
}

std::optional<int> TarvexProcess::Wait(std::chrono::milliseconds timeout) {
  // The first result is kept because a child can be reaped only once; asking waitpid again would
  // replace the real exit status with -1.
  if (!status_) status_ = WaitChild(pid_, timeout);
  return status_;
}

bool TarvexProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string TarvexProcess::Stdout() const { return ReadFile(dir_ + "/stdout.log"); }
std::string TarvexProcess::Stderr() const { return ReadFile(dir_ + "/stderr.log"); }

bool TarvexProcess::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  // Each look reads the whole log from its start, so text printed before this call counts too. To
  // wait for a second occurrence, the caller needs a needle that differs from the first.
  return WaitUntil(
      [&] {
        if (Stdout().find(needle) != std::string::npos) return true;
        // A process that has ended will print nothing more: stop early, one last look.
        if (!Running()) return Stdout().find(needle) != std::string::npos;
        return false;
      },
      timeout);
}

RunResult Run(const std::string& dir, const std::string& config_json, std::vector<std::string> env,
              std::vector<std::string> args, std::chrono::milliseconds timeout) {
  stageBinary(dir);
  stageConfig(dir, config_json);
  const std::string bin = dir + "/tarvex";
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  // These names differ from the stdout.log and stderr.log used by Start, so a Run in the same
  // directory does not truncate the logs of a process that is still going.
  const std::string out = dir + "/run-stdout.log", err = dir + "/run-stderr.log";
  RunResult r;
  const pid_t pid = SpawnProgram(bin, argv, env, dir, out, err);
  // A failed fork returns an empty status and no output, which looks the same to the caller as a
  // timeout with nothing printed.
  if (pid < 0) return r;
  // Waits for the direct child only: a launcher that leaves a daemon behind counts as finished
  // when the launcher itself exits.
  r.status = WaitChild(pid, timeout);
  if (!r.status) {
    kill(pid, SIGKILL);
    // Reaps the killed child but drops its status, so r.status stays empty and still tells the
    // caller that the time ran out.
    WaitChild(pid, std::chrono::seconds(5));
  }
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// ---- ports and waiting ----

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    // One last look after the deadline catches a condition that came true during the final sleep.
    // With a zero timeout cond can therefore run twice, so it must bear being repeated.
    if (Clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(kPollStep);
  }
}

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int FreePort() {
  // The probe stays bound (SO_REUSEADDR, never listening) for a while: no other process's bind to
  // port 0 is given the port meanwhile, and no outgoing connection takes it as its source port
  // (which could connect a client to itself where nothing listens), while the server it is for
  // binds it with SO_REUSEADDR as ours do. Closed at once, it could be handed to another test
  // program running beside this one before our server took it.
  constexpr size_t kHeld = 64;
  static std::mutex mu;
  static std::deque<int> held;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  std::lock_guard lock(mu);
  held.push_back(fd);
  if (held.size() > kHeld) {
    close(held.front());
    held.pop_front();
  }
  return ntohs(a.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        const int fd = ConnectLoopback(port);
        if (fd < 0) return false;
        close(fd);
        return true;
      },
      timeout);
}

std::string RawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  const auto deadline = Clock::now() + timeout;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the peer may close early; read what it said
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int pr = poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed (or reset)
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

// ---- HTTP through libcurl ----

namespace {
// libcurl may deliver a body in several pieces, so each is appended. Returning a count other than
// size * n would make it abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new status line (after 100 Continue): keep the final reply's only
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    const auto b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

bool equalsNoCase(const std::string& a, const std::string& b) {
  // Comparing the sizes first keeps strncasecmp within both strings and stops a mere prefix from
  // matching.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// An absent header and one with an empty value both give ""; Headers tells them apart, and also
// returns repeated ones such as Set-Cookie.
std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalsNoCase(k, name)) return v;
  return "";
}

std::vector<std::string> HttpReply::Headers(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (equalsNoCase(k, name)) out.push_back(v);
  return out;
}

// Failures are reported in curl_code, not thrown. A transfer that breaks off midway can leave a
// status and part of a body in the reply, so callers should check curl_code first.
HttpReply HttpRequest(const std::string& url, const HttpOptions& opts) {
  ensureCurlInit();
  HttpReply reply;
  CURL* c = curl_easy_init();
  if (!c) {
    reply.curl_code = CURLE_FAILED_INIT;
    return reply;
  }
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  for (const auto& h : opts.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bypasses proxies for every host, so proxy variables in the test's environment cannot divert
  // requests meant for the local server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, opts.timeout_ms);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   opts.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  if (opts.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (opts.method == "HEAD") {
    // NOBODY makes libcurl finish after the headers; HEAD set merely as a custom method would
    // leave it waiting for the body that Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (opts.method != "GET" || opts.body) {
    // POSTFIELDS below would turn the request into a POST. Naming the method here keeps it as
    // asked, including a GET with a body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, opts.method.c_str());
  }
  if (opts.body) {
    // libcurl does not copy this buffer, so opts.body must live until the transfer ends. The
    // explicit size lets the body contain null bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, opts.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(opts.body->size()));
  }
  if (!opts.userpwd.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERPWD, opts.userpwd.c_str());
  }
  if (!opts.resolve.empty()) {
    resolve = curl_slist_append(resolve, opts.resolve.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  }
  if (!opts.cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, opts.cookie.c_str());
  if (opts.path_as_is) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  reply.curl_code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &reply.http_version);
  // The lists are freed after the handle because libcurl keeps pointers to them while the handle
  // uses them.
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return reply;
}

// ---- certificates ----

std::string WriteSelfSignedCert(const std::string& dir) {
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  const std::string openssl = findInPath("openssl");
  // The first element is argv[0]. "-nodes" leaves the key unencrypted, so openssl asks for no
  // passphrase, which it could not read from /dev/null.
  const std::vector<std::string> args{
      openssl,    "req",    "-x509",   "-newkey",
      "rsa:2048", "-nodes", "-subj",   "/CN=localhost",
      "-days",    "2",      "-keyout", key,
      "-out",     cert,     "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"};
  const pid_t pid = SpawnProgram(openssl, args, {"PATH=/usr/bin:/bin"}, dir, dir + "/openssl.out",
                                 dir + "/openssl.err");
  if (pid < 0) return "";
  const auto status = WaitChild(pid, std::chrono::seconds(30));
  if (!status) {
    kill(pid, SIGKILL);
    WaitChild(pid, std::chrono::seconds(5));
    return "";
  }
  if (*status != 0 || !fs::exists(cert) || !fs::exists(key)) return "";
  return cert;
}

}  // namespace tarvex::test
