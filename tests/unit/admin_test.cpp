// The admin REST API through its attachment, with an in-memory writer: routes, refusals, the
// masked password, saving a change and ending the process only after the reply was flushed.
#include "admin/admin.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/http/server.h"
#include "server/memory_writer.h"

namespace tarvex::admin {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using server::MemoryResponseWriter;

// The tests compare whole bodies with this text, so the field order, the spacing and the final
// null all count.
const std::string kReadRefusal =
    R"({"code":500,"message":"error","error":"不能通过api获取管理服务器配置信息","data":null})";
const std::string kChangeRefusal =
    R"({"code":500,"message":"error","error":"不能通过api设置管理服务器","data":null})";

// EVP_EncodeBlock writes four characters for each group of up to three bytes and then a NUL, which
// the extra byte makes room for. "root:pw" is 7 bytes, so 13 are allocated, the call returns 12,
// and the resize drops the NUL.
std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())));
  return out;
}

// A crypt(3) hash of password with a fresh salt, so that no earlier check of it is remembered.
std::string hashOf(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null source of random bytes makes crypt_gensalt_rn take them from the system, so two hashes
  // of one password differ. The low round count of 1000 keeps the tests quick.
  EXPECT_NE(crypt_gensalt_rn("$6$", 1000, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), salt, &data);
  // Depending on the library, crypt_r reports failure as null or as a string starting with '*', so
  // both are ruled out.
  EXPECT_TRUE(h != nullptr && h[0] != '*');
  return h ? h : "";
}

// Polls once a millisecond for up to ten seconds. The condition is tested before the clock, so one
// that already holds returns true at once; a false result means time ran out.
bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Holds one thread of the check pool until opened (also when a test fails half-way).
class PoolGate {
 public:
  // Returns after the task has begun to run, so the gate occupies a thread and leaves the queue
  // places free for the test to fill. The task holds its own copies of the future and the promise
  // and does not refer back to the gate.
  explicit PoolGate(CheckPool& pool) : open_(promise_.get_future().share()) {
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    std::shared_future<void> open = open_;
    EXPECT_TRUE(pool.TrySubmit([open, started] {
      started->set_value();
      open.wait();
    }));
    EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  ~PoolGate() { Open(); }
  void Open() {
    // Setting a promise twice throws, and a test may call Open() before the destructor calls it
    // again.
    if (!opened_) promise_.set_value();
    opened_ = true;
  }

 private:
  // Must stay declared before open_, whose initialiser takes the future from it.
  std::promise<void> promise_;
  std::shared_future<void> open_;
  bool opened_ = false;
};

// A request body that notes whether anything read it.
class WatchedBody final : public http::Body {
 public:
  // Serves the given number of spaces, then reads of zero bytes, which mark the end of the body.
  explicit WatchedBody(size_t size) : left_(size) {}
  boost::asio::awaitable<boost::system::result<size_t>> Read(
      boost::asio::mutable_buffer buf) override {
    // Set before anything is copied, so even a read that yields nothing counts.
    read_ = true;
    const size_t n = std::min(left_, buf.size());
    std::memset(buf.data(), ' ', n);
    left_ -= n;
    co_return n;
  }
  bool read() const { return read_; }

 private:
  size_t left_;
  bool read_ = false;
};

// A file that cannot be opened gives an empty string, which the callers' searches then report as
// missing text.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A copy of what the writer held, because the writer itself is gone once serve() returns.
struct Reply {
  int status = 0;
  std::string body;
  http::Header header;
  int flushes = 0;
};

// Drives the multiplexer in memory against a small configuration of its own. The configuration,
// config path, exit hook and check pool are global to the process, so TearDown has to put back
// whatever SetUp or a test changed.
class AdminApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The saved pointers keep the earlier objects alive. SetUp installs new objects instead of
    // editing those, so restoring the pointers restores the contents too.
    saved_admin_ = model::Config.Admin;
    saved_servers_ = model::Config.Servers;
    model::Config.Admin = std::make_shared<model::HttpServerConfig>();
    model::Config.Admin->Name = "manage";
    model::Config.Admin->Username = "root";
    model::Config.Admin->Password = "pw";
    auto web = std::make_shared<model::HttpServerConfig>();
    web->Name = "web";
    web->Port = 8080;
    web->Password = "web-secret";
    // With this entry in the list, a 403 for "admin" shows that the name itself is refused, not
    // that the lookup found nothing.
    auto shadow = std::make_shared<model::HttpServerConfig>();
    shadow->Name = "admin";  // a listed server that happens to be named admin
    model::Config.Servers = std::vector<model::ServerRef>{web, shadow};
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tarvex-admin-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    model::SetConfigPath((dir_ / "config.json").string());
    // Stands in for ending the process: it records the status and how often the current reply had
    // been flushed at that moment. Outside a request current_ is null and the count is -1.
    SetExitHook([this](int status) {
      exits_.push_back(status);
      flushes_at_exit_ = current_ ? current_->flushes() : -1;
    });
    AttachAdminApi(mux_);
  }
  void TearDown() override {
    // Done for every test, as a pool left with one thread and a tiny queue would affect the next
    // one.
    SetApiCheckPool(kCheckThreads, kCheckQueue);
    // The hook captures this fixture, so it must be gone before the fixture is.
    SetExitHook(nullptr);
    model::SetConfigPath("");
    model::Config.Admin = saved_admin_;
    model::Config.Servers = saved_servers_;
    fs::remove_all(dir_);
  }

  // Authorized calls send root:pw, which matches what SetUp stores. Tests that store another
  // password use about(), which takes the credentials as an argument.
  Reply call(std::string method, std::string path, std::string body = "",
             std::string content_type = "", bool authorized = true, std::string raw_path = "") {
    http::Request r;
    r.method = std::move(method);
    r.url.path = std::move(path);
    r.url.raw_path = std::move(raw_path);
    if (authorized) r.header.Set("Authorization", "Basic " + base64("root:pw"));
    if (!content_type.empty()) r.header.Set("Content-Type", content_type);
    r.content_length = static_cast<int64_t>(body.size());
    r.body = http::NewMemoryBody(std::move(body));
    return serve(r);
  }

  // GET /api/about as user:password ("" sends no credentials), with an optional body.
  Reply about(const std::string& userpwd, http::BodyPtr body = nullptr) {
    http::Request r;
    r.method = "GET";
    r.url.path = "/api/about";
    if (!userpwd.empty()) r.header.Set("Authorization", "Basic " + base64(userpwd));
    if (body) r.body = std::move(body);
    return serve(r);
  }

  // Runs one request to its end on the calling thread, including any wait for the check pool, and
  // returns a snapshot of the reply.
  Reply serve(http::Request& r) {
    MemoryResponseWriter w;
    current_ = &w;
    // An io_context that has run out of work stays stopped, and a second run() would return at
    // once without this.
    io_.restart();
    boost::asio::co_spawn(io_, mux_.ServeHTTP(w, r), boost::asio::detached);
    io_.run();
    // The writer is a local, so the exit hook must not find its address afterwards.
    current_ = nullptr;
    return {w.Status(), w.body(), w.GetHeader(), w.flushes()};
  }

  // The password is pasted in unescaped, so it must not hold quotes or backslashes. Port 9090
  // differs from the stored 8080, which lets a test see that the other fields were replaced.
  std::string webJson(const std::string& password) {
    return R"({"name":"web","server":"","port":9090,"password":")" + password + R"("})";
  }

  server::ServerMux mux_;
  model::ServerRef saved_admin_;
  std::optional<std::vector<model::ServerRef>> saved_servers_;
  fs::path dir_;
  std::vector<int> exits_;
  int flushes_at_exit_ = -1;
  // Not owned; set only while serve() is running a request.
  MemoryResponseWriter* current_ = nullptr;
  // Outlives the check pool's threads (TearDown replaces the pool, which joins them): one of
  // them may still be returning from a post to it when run() has already returned.
  boost::asio::io_context io_;
};

TEST_F(AdminApiTest, AnswersEachRouteOrRefusesAsTheFailureTableSays) {
  const struct {
    const char* why;
    const char* method;
    const char* path;
    const char* type;
    const char* body;
    bool authorized;
    int status;
    std::string reply;
  } cases[] = {
      {"about", "GET", "/api/about", "", "", true, 200, "About Page"},
      {"about by prefix", "GET", "/api/aboutus", "", "", true, 200, "About Page"},
      {"about below", "GET", "/api/about/x", "", "", true, 200, "About Page"},
      {"about with POST", "POST", "/api/about", "", "", true, 404, "404 page not found\n"},
      {"no route", "GET", "/api/nothing", "", "", true, 404, "404 page not found\n"},
      {"config without id", "GET", "/api/config", "", "", true, 404, "404 page not found\n"},
      {"PUT is not POST", "PUT", "/api/config", "application/json", R"({"name":"x"})", true, 404,
       "404 page not found\n"},
      {"401 before 404", "GET", "/api/nothing", "", "", false, 401, "Unauthorized.\n"},
      {"401 on a real route", "GET", "/api/about", "", "", false, 401, "Unauthorized.\n"},
      {"reading admin", "GET", "/api/config/admin", "", "", true, 403, kReadRefusal},
      {"changing admin", "POST", "/api/config", "application/json", R"({"name":"admin"})", true,
       403, kChangeRefusal},
      {"not JSON", "POST", "/api/config", "text/plain", R"({"name":"x"})", true, 400, ""},
      {"a form", "POST", "/api/config", "application/x-www-form-urlencoded", "name=x", true, 400,
       ""},
      {"no body type", "POST", "/api/config", "", "", true, 400, ""},
  };
  for (const auto& c : cases) {
    const Reply r = call(c.method, c.path, c.body, c.type, c.authorized);
    EXPECT_EQ(r.status, c.status) << c.why;
    // An empty reply in the table demands an empty body: a wrong content type gives a bare 400,
    // unlike JSON that fails to decode, which carries a message.
    EXPECT_EQ(r.body, c.reply) << c.why;
    if (c.status == 401) {
      EXPECT_EQ(r.header.Get("WWW-Authenticate"), "Basic realm=\"Restricted\"") << c.why;
    }
  }
  // Exits and the saved file would pile up over the whole table, so one check after the loop
  // covers each row.
  EXPECT_TRUE(exits_.empty()) << "no refusal ends the process";
  EXPECT_FALSE(fs::exists(dir_ / "config.json")) << "no refusal saves anything";
}

TEST_F(AdminApiTest, UndecodableJsonIs400WithTheDecodersText) {
  // The text stops after the colon, so the content type is accepted and the failure comes from
  // decoding. The wording of the message is left open.
  const Reply r = call("POST", "/api/config", R"({"name":)", "application/json");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(exits_.empty());
}

TEST_F(AdminApiTest, StatusCountsLiveTasks) {
  const Reply r = call("GET", "/api/status");
  ASSERT_EQ(r.status, 200);
  const boost::json::value v = boost::json::parse(r.body);
  EXPECT_EQ(v.at("code"), 200);
  EXPECT_EQ(v.at("message"), "success");
  EXPECT_EQ(v.at("error"), "");
  const boost::json::object& data = v.at("data").as_object();
  ASSERT_EQ(data.size(), 1u);
  // Just a lower bound, since the number depends on what else is alive in the process.
  EXPECT_GE(data.at("goroutines").as_int64(), 1);
}

TEST_F(AdminApiTest, ReadingAServerMasksItsPassword) {
  const Reply r = call("GET", "/api/config/web");
  ASSERT_EQ(r.status, 200);
  const boost::json::value v = boost::json::parse(r.body);
  EXPECT_EQ(v.at("data").at("name"), "web");
  EXPECT_EQ(v.at("data").at("port"), 8080);
  EXPECT_EQ(v.at("data").at("password"), "******");
  // Searches the whole body, so the secret turning up under some other field would fail too.
  EXPECT_EQ(r.body.find("web-secret"), std::string::npos);

  // Edits the object in the live configuration, which the next request reads.
  model::Config.Servers->front()->Password = "";
  EXPECT_EQ(boost::json::parse(call("GET", "/api/config/web").body).at("data").at("password"), "")
      << "an empty password stays empty";
}

TEST_F(AdminApiTest, AnUnknownOrEmptyNameGivesNullData) {
  // "Admin" shows that names are compared with case: it is neither refused like "admin" nor found.
  // A missing server is a 200 with null data, not a 404.
  for (const char* path : {"/api/config/nobody", "/api/config/", "/api/config/Admin"}) {
    const Reply r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, R"({"code":200,"message":"success","error":"","data":null})") << path;
  }
}

TEST_F(AdminApiTest, ASavedChangeIsRepliedInFullAndThenEndsTheProcess) {
  const std::string body =
      R"({"name":"blog","port":9000,"password":"b<&>","paths":[{"path":"/","root":"www"}]})";
  const Reply r = call("POST", "/api/config", body, "application/json; charset=utf-8");
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::value v = boost::json::parse(r.body);
  EXPECT_EQ(v.at("data").at("name"), "blog");
  EXPECT_EQ(v.at("data").at("password"), "******");
  // The request spells the key "paths" and the reply spells it "Paths".
  EXPECT_EQ(v.at("data").at("Paths").at(0).at("root"), "www") << "paths as they were sent";
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
  // Compares the whole list, so a second exit or a status other than 0 fails.
  EXPECT_EQ(exits_, std::vector<int>{0});
  // Uses the count taken inside the exit hook; the final count in the reply could include flushes
  // made after it.
  EXPECT_GE(flushes_at_exit_, 1) << "the reply was flushed before the process ended";

  const std::string saved = readFile(dir_ / "config.json");
  EXPECT_NE(saved.find("\"blog\""), std::string::npos);
  // If "web" were missing, find would give npos, the largest value, and the comparison would fail
  // as it should.
  EXPECT_LT(saved.find("\"web\""), saved.find("\"blog\"")) << "a new server goes last";
  EXPECT_EQ(model::GetServerConfig("blog")->Password, "b<&>") << "the secret itself is stored";
}

TEST_F(AdminApiTest, PostingTheMaskBackKeepsTheStoredPassword) {
  // Six asterisks are what a read shows in place of a password, so a client that reads, edits and
  // posts back sends them without knowing the secret.
  ASSERT_EQ(call("POST", "/api/config", webJson("******"), "application/json").status, 200);
  // Looked up after the call, because a save may put a different object in the list.
  const model::ServerRef web = model::GetServerConfig("web");
  EXPECT_EQ(web->Password, "web-secret");
  EXPECT_EQ(web->Port, 9090);
  EXPECT_EQ(model::Config.Servers->front()->Name, "web") << "replaced in place";

  ASSERT_EQ(call("POST", "/api/config", webJson("fresh"), "application/json").status, 200);
  EXPECT_EQ(model::GetServerConfig("web")->Password, "fresh") << "any other value replaces it";
}

TEST_F(AdminApiTest, AFailedSaveIs400AndKeepsTheProcess) {
  // missing-dir is not created, so the config file cannot be written there.
  model::SetConfigPath((dir_ / "missing-dir" / "config.json").string());
  const Reply r = call("POST", "/api/config", webJson("x"), "application/json");
  EXPECT_EQ(r.status, 400);
  const boost::json::value v = boost::json::parse(r.body);
  // The HTTP status is 400, while the code inside the JSON envelope is 500.
  EXPECT_EQ(v.at("code"), 500);
  EXPECT_EQ(v.at("message"), "error");
  EXPECT_NE(v.at("error").as_string(), "");
  EXPECT_TRUE(v.at("data").is_null());
  EXPECT_TRUE(exits_.empty());
}

TEST_F(AdminApiTest, ABodyOverOneMebibyteIs413AndSavesNothing) {
  // The filler alone reaches the limit, and the 26 bytes of JSON around it push the body over.
  std::string big = R"({"name":"big","server":")" + std::string(kMaxBodyBytes, 'x') + R"("})";
  const Reply r = call("POST", "/api/config", big, "application/json");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(model::GetServerConfig("big"), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
  EXPECT_TRUE(exits_.empty());

  // Exactly the limit is still read.
  std::string fits = R"({"name":"fits","server":")";
  // Subtracts the 25 bytes already there and the 2 closing ones: 25 + (limit - 27) + 2 is exactly
  // the limit.
  fits += std::string(kMaxBodyBytes - fits.size() - 2, 'y') + R"("})";
  ASSERT_EQ(fits.size(), kMaxBodyBytes);
  // This request succeeds, so it saves a file and calls the exit hook. It has to stay after the
  // checks that nothing was saved and no exit happened.
  EXPECT_EQ(call("POST", "/api/config", fits, "application/json").status, 200);
}

TEST_F(AdminApiTest, AnEscapedPathWithoutThePrefixIs404) {
  // %61 is "a", so both raw paths here decode to /api/about. The prefix must appear literally in
  // the raw path, which /%61pi fails, while an escape after the prefix is accepted.
  const Reply r = call("GET", "/api/about", "", "", true, "/%61pi/about");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(call("GET", "/api/about", "", "", true, "/api/%61bout").body, "About Page");
}

TEST_F(AdminApiTest, WithoutCredentialsConfiguredTheApiIsOpen) {
  EXPECT_TRUE(AdminApiProtected());
  // The user name is still set: an empty password is enough to turn the check off.
  model::Config.Admin->Password = "";
  EXPECT_FALSE(AdminApiProtected());
  EXPECT_EQ(call("GET", "/api/about", "", "", false).status, 200);
}

TEST_F(AdminApiTest, TheMultiplexerHoldsItsRoutesInOrder) {
  const server::Routes& routes = AdminServerMux().routes();
  // Fatal on purpose, because the lines below index the routes up to 4.
  ASSERT_EQ(routes.Len(), 5u);
  const char* want[] = {"GET /config/:id", "GET /about", "POST /config", "GET /metrics",
                        "GET /status"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(routes[i].Method + " " + routes[i].Path, want[i]);
  }
  // Index 2 is POST /config in the list above.
  EXPECT_EQ(routes[2].middles().Len(), 2u) << "body binding, then Done";
  EXPECT_EQ(AdminServerMux().middlewares().Len(), 2u) << "BasicAuth, then Done";
}

TEST_F(AdminApiTest, CredentialsAreCheckedBeforeAnyOfTheBodyIsRead) {
  // One hash serves all its rows: the wrong attempts come first and must not affect the right one.
  const std::string hash = hashOf("hashed-pw");
  const struct {
    const char* why;
    std::string stored, userpwd;
    int status;
    bool body_read;
  } cases[] = {
      {"plain text, wrong password", "pw", "root:nope", 401, false},
      {"plain text, no credentials", "pw", "", 401, false},
      {"hash, wrong password", hash, "root:nope", 401, false},
      {"hash, wrong user", hash, "toor:hashed-pw", 401, false},
      {"plain text, right", "pw", "root:pw", 413, true},
      {"hash, right", hash, "root:hashed-pw", 413, true},
  };
  for (const auto& c : cases) {
    model::Config.Admin->Password = c.stored;
    // Twice the limit, so a request that passes the credentials ends in 413. That status together
    // with the read flag shows the body was reached, and a 401 must leave it untouched.
    auto body = std::make_shared<WatchedBody>(2 * kMaxBodyBytes);
    const Reply r = about(c.userpwd, body);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(body->read(), c.body_read) << c.why;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "Unauthorized.\n") << c.why;
      // Values returns every line of the field, so a challenge sent twice would fail where Get
      // could miss it.
      EXPECT_EQ(r.header.Values("WWW-Authenticate"),
                std::vector<std::string>{"Basic realm=\"Restricted\""})
          << c.why;
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.why;
    }
  }
  EXPECT_TRUE(exits_.empty());
}

TEST_F(AdminApiTest, AFullCheckPoolAnswers503WithRetryAfterAndLosesNothing) {
  SetApiCheckPool(1, 1);
  // The new salt matters here: a check remembered from another test would pass without needing the
  // pool.
  model::Config.Admin->Password = hashOf("pool-pw");
  // Declared outside the block so that the reply is examined after the gate has opened.
  Reply busy;
  {
    PoolGate gate(ApiCheckPool());                            // the one thread is busy
    ASSERT_TRUE(ApiCheckPool().TrySubmit([] {}));             // the one place in the queue
    EXPECT_FALSE(ApiCheckPool().TrySubmit([] {})) << "full";  // nothing beyond it
    busy = about("root:pool-pw");
  }
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header.Get("Retry-After"), "1");
  EXPECT_EQ(busy.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(busy.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(busy.body.ends_with("\n")) << busy.body;
  EXPECT_EQ(busy.header.Get("WWW-Authenticate"), "") << "not a refusal of the credentials";

  // Once the pool has room the same request passes, and it is remembered: with the pool full
  // again it still passes, because a remembered check needs no hash.
  ASSERT_TRUE(waitUntil([] { return ApiCheckPool().Running() + ApiCheckPool().Waiting() == 0; }));
  EXPECT_EQ(about("root:pool-pw").body, "About Page");
  // Destroyed at the end of the test body, before TearDown replaces the pool and joins its
  // threads. A gate still closed by then would block that join.
  PoolGate gate(ApiCheckPool());
  ASSERT_TRUE(ApiCheckPool().TrySubmit([] {}));
  EXPECT_EQ(about("root:pool-pw").body, "About Page");
  // pw is no longer the stored password, and a failed check is not remembered, so this needs a
  // place in the pool and gets 503 instead of 401.
  EXPECT_EQ(about("root:pw").status, 503) << "a wrong password still needs the hash";
}

// Accepts loopback connections on one io_context, whose one thread is the only event loop.
class LoopbackListener final : public platform::net::Listener {
 public:
  // Port 0 lets the system choose a free port, which Port() reads back.
  explicit LoopbackListener(boost::asio::io_context& io)
      : io_(io), acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  boost::asio::awaitable<boost::system::result<platform::net::Conn>> Accept() override {
    // as_tuple hands an error back as a value, so closing the acceptor ends a pending accept with
    // an error result instead of an exception.
    auto [ec, socket] =
        co_await acceptor_.async_accept(io_, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
    co_return platform::net::Conn{std::move(socket), {}, {}};
  }
  void Close() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A blocking loopback client socket, its reads bounded in time.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is remembered, not reported here; Send then returns false and the test's
    // assertion catches it.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL makes a write to a closed connection fail instead of killing the process with
    // SIGPIPE. A partial send counts as failure.
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Whether any reply byte has arrived, without waiting.
  bool Answered() {
    pollfd p{fd_, POLLIN, 0};
    // A connection closed by the server is readable as well, so it also counts as answered.
    return ::poll(&p, 1, 0) > 0;
  }
  // Everything up to the server's close (the requests ask for it), or what came in 5 s.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    // Stops at 0, the server's close, or at -1, which covers both the receive timeout and an
    // error; what arrived before is kept.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Connection: close is what lets ReadAll finish at the end of the reply instead of sitting out its
// timeout.
std::string getRequest(const std::string& path, const std::string& userpwd) {
  return "GET " + path + " HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n" +
         (userpwd.empty() ? "" : "Authorization: Basic " + base64(userpwd) + "\r\n") + "\r\n";
}

TEST_F(AdminApiTest, HashChecksLeaveTheEventLoopFreeForOtherRequests) {
  constexpr int kWrong = 8;
  // One thread for the gate to hold and exactly enough queue places for the eight wrong passwords,
  // so none of them is turned away with 503.
  SetApiCheckPool(1, kWrong);
  model::Config.Admin->Password = hashOf("loop-pw");
  mux_.Handle("/", http::HandlerFunc(
                       [](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
                         w.Write("static page");
                         co_return;
                       }));
  boost::asio::io_context io;
  LoopbackListener listener(io);
  // The fixture owns the multiplexer, so the shared pointer gets a deleter that does nothing.
  http::Server server(std::shared_ptr<http::Handler>(&mux_, [](http::Handler*) {}));
  boost::asio::co_spawn(io, server.Serve(listener), boost::asio::detached);
  // Keeps run() from returning when the loop has nothing to do.
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  // Cleans up on every way out, including a failed ASSERT, where destroying a thread that is still
  // joinable would terminate the process.
  struct Stop {
    boost::asio::io_context& io;
    std::thread& loop;
    ~Stop() {
      // The pool's last post to the loop must have returned before the loop goes.
      waitUntil([] { return ApiCheckPool().Running() + ApiCheckPool().Waiting() == 0; });
      // The work guard and the listening server would otherwise keep run() going, and the join
      // would hang.
      io.stop();
      loop.join();
    }
  } stop{io, loop};

  // Declared after stop, so it is destroyed first: on an early return the gate opens before Stop
  // waits for the pool to drain.
  auto gate = std::make_unique<PoolGate>(ApiCheckPool());
  std::vector<std::unique_ptr<Client>> wrong;
  for (int i = 0; i < kWrong; ++i) {
    wrong.push_back(std::make_unique<Client>(listener.Port()));
    ASSERT_TRUE(wrong.back()->Send(getRequest("/api/about", "root:wrong-" + std::to_string(i))));
  }
  // The gate's own task is running, not waiting, so the count is exactly the number of clients.
  ASSERT_TRUE(waitUntil([] { return ApiCheckPool().Waiting() == kWrong; }))
      << "every wrong password waits for its hash check, none is checked on the loop";

  Client other(listener.Port());
  // Sent without credentials: the path lies outside the API, so it needs no check and can be
  // answered while the pool is held.
  ASSERT_TRUE(other.Send(getRequest("/index.html", "")));
  const std::string page = other.ReadAll();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_TRUE(page.ends_with("static page")) << page;
  for (auto& c : wrong) EXPECT_FALSE(c->Answered()) << "the other request finished first";

  gate->Open();
  for (auto& c : wrong) {
    const std::string reply = c->ReadAll();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 401")) << reply;
    // The search is exact, so it fixes the spelling of the field name as it goes over the wire.
    EXPECT_NE(reply.find("\r\nWww-Authenticate: Basic realm=\"Restricted\"\r\n"), std::string::npos)
        << reply;
    // The text follows the blank line directly, so the reply must not be chunked, as a chunk size
    // would stand between them.
    EXPECT_TRUE(reply.ends_with("\r\n\r\nUnauthorized.\n")) << reply;
  }
  Client right(listener.Port());
  // A correct password takes the same way through the pool and back to the loop, showing that the
  // eight refusals left both working.
  ASSERT_TRUE(right.Send(getRequest("/api/about", "root:loop-pw")));
  EXPECT_TRUE(right.ReadAll().ends_with("\r\n\r\nAbout Page"));
}

}  // namespace
}  // namespace tarvex::admin
