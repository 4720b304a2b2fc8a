// The admin REST API: its multiplexer, its endpoints and its attachment to the admin server.
#include "admin/admin.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "admin/audit.h"
#include "admin/auth_guard.h"
#include "admin/metrics.h"
#include "platform/http/server.h"
#include "platform/process/descriptors.h"
#include "platform/process/process.h"
#include "server/result.h"

namespace tarvex::admin {
namespace {

namespace http = platform::http;

constexpr std::string_view kNoAdminChange = "不能通过api设置管理服务器";
constexpr std::string_view kNoAdminRead = "不能通过api获取管理服务器配置信息";
// Replies never show a stored secret; posting this back keeps the stored one.
constexpr std::string_view kMaskedPassword = "******";
// How long an HTTP/2 reply gets to finish its stream after its handler has returned.
constexpr std::chrono::milliseconds kHttp2Grace{250};

// Set by setConfig once a change is saved; the attachment ends the process after the reply.
struct ExitAfterReplyKey {
  std::string value;
};
using ExitFlag = std::shared_ptr<bool>;

std::function<void(int)>& exitHook() {
  static std::function<void(int)> hook = [](int status) {
    logging::FlushAppenders();
    platform::process::Exit(status);
  };
  return hook;
}

// The record as the API shows it: every field, a non-empty password masked.
boost::json::value recordJson(model::HttpServerConfig record) {
  if (!record.Password.empty()) record.Password = std::string(kMaskedPassword);
  return boost::json::parse(model::ToJson(record));
}

template <class T>
const T* dataEntry(const server::Request& r, const std::string& key) {
  server::RequestDataPtr data = server::GetRequestData(r);
  if (!data) return nullptr;
  const auto it = data->find(key);
  return it == data->end() ? nullptr : std::any_cast<T>(&it->second);
}

void writeEnvelope(server::ResponseWriter& w, int status, const std::string& body) {
  w.WriteHeader(status);
  w.Write(body);
}

// Ends the process when the attachment's frame goes, however it goes (also when the connection
// is torn down while the reply is flushed).
struct ExitOnLeave {
  bool armed = false;
  ~ExitOnLeave() {
    if (armed) exitHook()(0);
  }
};

// Removes "/api" from the path and its kept escaped form; false when either lacks it.
bool stripApiPrefix(http::Request& r) {
  constexpr std::string_view kPrefix = "/api";
  if (!r.url.path.starts_with(kPrefix)) return false;
  if (!r.url.raw_path.empty() && !r.url.raw_path.starts_with(kPrefix)) return false;
  r.url.path.erase(0, kPrefix.size());
  if (!r.url.raw_path.empty()) r.url.raw_path.erase(0, kPrefix.size());
  return true;
}

// The verdict on a request's credentials; kBusy when the check pool could take no more.
enum class Verdict { kGranted, kRefused, kBusy };

// Checks the credentials on the check pool and resumes on the calling coroutine's executor:
// the hash never runs on an event loop, and the loop serves other requests meanwhile.
boost::asio::awaitable<Verdict> checkOffLoop(const http::Request& r) {
  const model::ServerRef admin = model::Config.Admin;
  std::string user, password;
  if (!admin || !r.BasicAuth(&user, &password)) co_return Verdict::kRefused;
  auto initiate = [&](auto handler) {
    using Handler = decltype(handler);
    auto done = std::make_shared<Handler>(std::move(handler));
    // Keeps the loop from running out of work while the check runs. It is released on the
    // loop, with the completion: a loop may end and go as soon as its last work is released.
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(*done));
    const auto ex = work.get_executor();
    const bool queued =
        ApiCheckPool().TrySubmit([done, work = std::move(work), admin, user = std::move(user),
                                  password = std::move(password)]() mutable {
          const bool ok =
              server::CheckBasicCredentials(user, password, admin->Username, admin->Password);
          const auto loop = work.get_executor();
          boost::asio::post(loop, [done = std::move(done), ok, work = std::move(work)] {
            (*done)(ok ? Verdict::kGranted : Verdict::kRefused);
          });
        });
    if (!queued) boost::asio::post(ex, [done] { (*done)(Verdict::kBusy); });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                 void(Verdict)>(initiate,
                                                                boost::asio::use_awaitable);
}

class ApiHandler final : public http::Handler {
 public:
  boost::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    http::Request req = r;
    if (!stripApiPrefix(req)) {
      http::NotFound(w);
      co_return;
    }
    // An address that keeps failing waits, before any password is checked.
    const std::string client = ClientAddress(req);
    if (const long wait = ApiAuthGuard().RetryAfter(client); wait > 0) {
      w.GetHeader().Set("Retry-After", std::to_string(wait));  // RFC 6585 4
      http::Error(w, "429 too many failed authentications", 429);
      co_return;
    }
    // Credentials first: a client without them never gets its body read.
    Verdict verdict = Verdict::kRefused;
    if (const std::optional<bool> quick = server::QuickBasicAuth(req)) {
      verdict = *quick ? Verdict::kGranted : Verdict::kRefused;
    } else {
      verdict = co_await checkOffLoop(req);
    }
    if (verdict == Verdict::kBusy) {
      w.GetHeader().Set("Retry-After", "1");  // RFC 9110 10.2.3
      http::Error(w, "503 too many credential checks waiting", 503);
      co_return;
    }
    if (verdict == Verdict::kRefused) {
      // A request without credentials is a browser asking for the challenge, not a guess.
      if (req.header.Has("Authorization") && ApiAuthGuard().Failed(client)) AuditFailedAuth(req);
      server::WriteUnauthorized(w);
      co_return;
    }
    server::SetBasicAuthVerdict(req, true);
    // The body is read whole, so that the router, its middlewares and the endpoints run
    // without suspending.
    if (!req.body) req.body = http::NewMemoryBody();
    auto body = co_await http::ReadAll(*req.body, kMaxBodyBytes);
    if (!body) {
      if (body.error() == boost::system::errc::message_size) {
        http::Error(w, "413 request body too large", 413);
      } else {
        http::Error(w, "400 bad request: unreadable body", 400);
      }
      co_return;
    }
    req.body = http::NewMemoryBody(std::move(*body));
    auto exit_after_reply = std::make_shared<bool>(false);
    req.SetValue(ExitAfterReplyKey{"exit"}, exit_after_reply);
    ExitOnLeave guard;
    AdminServerMux().ServeHTTP(w, req);
    if (!*exit_after_reply) co_return;
    guard.armed = true;
    try {
      // setConfig gave the reply a Content-Length, so on HTTP/1 a flushed reply is complete.
      (void)co_await w.Flush();
    } catch (...) {
      // The process ends whatever happened to the reply.
    }
    if (r.proto_major >= 2) {
      // An HTTP/2 stream ends (END_STREAM, RFC 9113 8.1) only once its handler has returned:
      // return first, and end the process a moment later from a thread of its own, so that
      // it ends whatever the event loops are doing.
      guard.armed = false;
      std::thread([] {
        std::this_thread::sleep_for(kHttp2Grace);
        exitHook()(0);
      }).detach();
    }
  }
};

}  // namespace

void about(server::ResponseWriter& w, server::Request&) {
  w.WriteHeader(200);
  w.Write("About Page");
}

void getStatus(server::ResponseWriter& w, server::Request&) {
  RunStatus status;
  const int64_t live = platform::process::ThreadCount() + http::LiveConnections();
  status.Goroutines = live < 1 ? 1 : live;
  boost::json::object data;
  data["goroutines"] = status.Goroutines;
  writeEnvelope(w, 200, server::NewSuccessResult(std::move(data)));
}

void getServerConfigure(server::ResponseWriter& w, server::Request& r) {
  const std::string* id = dataEntry<std::string>(r, "id");
  if (id == nullptr) {
    http::NotFound(w);
    return;
  }
  if (*id == "admin") {
    writeEnvelope(w, 403, server::NewErrorResult(kNoAdminRead));
    return;
  }
  const model::ServerRef found = model::GetServerConfig(*id);
  writeEnvelope(w, 200, server::NewSuccessResult(found ? recordJson(*found) : nullptr));
}

void setConfig(server::ResponseWriter& w, server::Request& r) {
  const auto* posted = dataEntry<model::HttpServerConfig>(r, "data");
  if (posted == nullptr) {
    w.WriteHeader(400);
    return;
  }
  const model::HttpServerConfig record = *posted;
  if (record.Name == "admin") {
    writeEnvelope(w, 403, server::NewErrorResult(kNoAdminChange));
    return;
  }
  auto stored = std::make_shared<model::HttpServerConfig>(record);
  // The lookup of a kept password and the save are one step: a POST running at the same time,
  // in this worker or in the one it hands over to, must not save between them and have its
  // change (or its password) lost. The directory of config.json is locked across processes, and
  // what the other worker may have saved is read back first.
  static std::mutex save_mu;
  std::lock_guard save_lock(save_mu);
  const std::string config_path = model::ConfigPath();
  auto dir_lock =
      platform::process::FileLock::Lock(std::filesystem::path(config_path).parent_path().string());
  if (dir_lock) (void)model::RefreshServersFromFile();
  const model::ServerRef previous = model::GetServerConfig(record.Name);
  if (record.Password == kMaskedPassword) {
    // A record read from this API and posted back keeps the secret it was shown without.
    if (const model::ServerRef old = model::GetServerConfig(record.Name)) {
      stored->Password = old->Password;
    }
  }
  if (const boost::system::error_code ec = model::SetServerConfig(stored)) {
    writeEnvelope(w, 400, server::NewErrorResult(ec));
    return;
  }
  AuditSave(r, previous.get(), *stored);
  const std::string body = server::NewSuccessResult(recordJson(record));
  w.GetHeader().Set("Content-Length", std::to_string(body.size()));
  writeEnvelope(w, 200, body);
  if (const std::any* v = r.Value(ExitAfterReplyKey{"exit"})) {
    if (const ExitFlag* flag = std::any_cast<ExitFlag>(v)) {
      **flag = true;
      return;
    }
  }
  // Called outside the attachment: nothing will flush, but the change must still take effect.
  exitHook()(0);
}

struct CheckPool::State {
  size_t threads = 1, queue = 0;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  size_t running = 0;
  bool stopping = false;
  std::vector<std::thread> workers;

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      ++running;
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the count says it is done
      lock.lock();
      --running;
    }
  }
};

CheckPool::CheckPool(size_t threads, size_t queue) : state_(std::make_unique<State>()) {
  state_->threads = std::max<size_t>(threads, 1);
  state_->queue = queue;
}

CheckPool::~CheckPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (std::thread& t : state_->workers) t.join();
}

bool CheckPool::TrySubmit(std::function<void()> job) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping || s.running + s.jobs.size() >= s.threads + s.queue) return false;
    s.jobs.push_back(std::move(job));
    // Threads start as work comes, so a process whose API sees no hash check has none.
    if (s.workers.size() < s.threads && s.running + s.jobs.size() > s.workers.size()) {
      s.workers.emplace_back([&s] { s.work(); });
    }
  }
  s.wake.notify_one();
  return true;
}

size_t CheckPool::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->jobs.size();
}

size_t CheckPool::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

namespace {

std::mutex& checkPoolMu() {
  static std::mutex mu;
  return mu;
}

// Never destroyed: the process may end while a check runs, and its threads must not be
// joined by a static destructor.
std::unique_ptr<CheckPool>& checkPoolSlot() {
  static auto* slot = new std::unique_ptr<CheckPool>(new CheckPool(kCheckThreads, kCheckQueue));
  return *slot;
}

}  // namespace

CheckPool& ApiCheckPool() {
  std::lock_guard lock(checkPoolMu());
  return *checkPoolSlot();
}

void SetApiCheckPool(size_t threads, size_t queue) {
  std::unique_ptr<CheckPool> old;
  {
    std::lock_guard lock(checkPoolMu());
    old = std::exchange(checkPoolSlot(), std::make_unique<CheckPool>(threads, queue));
  }
  // Destroyed outside the lock: its waiting jobs finish, and none of them needs the slot.
}

server::RestMux& AdminServerMux() {
  static const std::unique_ptr<server::RestMux> mux = [] {
    auto m = server::NewRestMux("/api");
    m->Use(server::Middleware(&server::BasicAuth));
    m->HandleFunc("GET", "/about", about);
    m->HandleFunc("POST", "/config", setConfig).Add(server::Parse<model::HttpServerConfig>());
    m->HandleFunc("GET", "/config/:id", getServerConfigure);
    m->HandleFunc("GET", "/status", getStatus);
    m->HandleFunc("GET", "/metrics", getMetrics);
    return m;
  }();
  return *mux;
}

void AttachAdminApi(server::ServerMux& mux) {
  (void)AdminServerMux();  // built now, during assembly, not by the first request
  mux.Handle("/api/", std::make_shared<ApiHandler>());
}

bool AdminApiProtected() {
  const model::ServerRef admin = model::Config.Admin;
  return admin && !admin->Username.empty() && !admin->Password.empty();
}

void SetExitHook(std::function<void(int status)> hook) {
  if (!hook) {
    hook = [](int status) {
      logging::FlushAppenders();
      platform::process::Exit(status);
    };
  }
  exitHook() = std::move(hook);
}

}  // namespace tarvex::admin
