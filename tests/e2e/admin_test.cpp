// The admin REST API end to end, against a worker under its supervisor: every refusal with its
// exact bytes (and config.json untouched), authentication before routing, and a saved change
// that is replied in full, rewrites config.json and is served by the next worker.
#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/supervised.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The literal is broken after \x87 because a hex escape takes every hex digit that follows: joined
// to "api", the "a" would become part of the escape.
const std::string kReadRefusal =
    "{\"code\":500,\"message\":\"error\",\"error\":\"\xE4\xB8\x8D\xE8\x83\xBD\xE9\x80\x9A\xE8\xBF"
    "\x87"
    "api\xE8\x8E\xB7\xE5\x8F\x96\xE7\xAE\xA1\xE7\x90\x86\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99"
    "\xA8\xE9\x85\x8D\xE7\xBD\xAE\xE4\xBF\xA1\xE6\x81\xAF\",\"data\":null}";
const std::string kChangeRefusal =
    "{\"code\":500,\"message\":\"error\",\"error\":\"\xE4\xB8\x8D\xE8\x83\xBD\xE9\x80\x9A\xE8\xBF"
    "\x87"
    "api\xE8\xAE\xBE\xE7\xBD\xAE\xE7\xAE\xA1\xE7\x90\x86\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99"
    "\xA8\",\"data\":null}";

// extra is pasted in unescaped after the Paths array, so it must be empty or start with a comma,
// as in ,"directives":[...].
std::string serverJson(const std::string& name, int port, const std::string& root,
                       const std::string& extra = "") {
  return R"({"name":")" + name + R"(","port":)" + std::to_string(port) +
         R"(,"password":"web-secret","Paths":[{"path":"/","root":")" + root + R"("}])" + extra +
         "}";
}

// Runs each test against its own launcher, supervisor and worker in a fresh directory. SetUp
// returns once the admin port accepts connections; every worker pid seen on the way is kept in
// workers_, so TearDown can end and collect those started later too.
class AdminApi : public ::testing::Test {
 protected:
  // The launcher exits and leaves the supervisor an orphan. As a subreaper this process becomes
  // the parent of such orphans, which is what lets WaitChild collect the supervisor, and its
  // workers once the supervisor is dead.
  static void SetUpTestSuite() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  void SetUp() override {
    admin_port_ = FreePort();
    web_port_ = FreePort();
    fs::create_directories(dir_.path() + "/www");
    fs::create_directories(dir_.path() + "/blog");
    WriteFile(dir_.path() + "/www/index.html", "web site");
    WriteFile(dir_.path() + "/blog/index.html", "blog site");
    // The password "p:w" holds a colon, so "root:p:w" is only accepted if credentials are split at
    // the first colon. The roots are relative, to be resolved against the directory of the
    // executable. The second entry of "servers" is also named "admin", so the tests can tell the
    // admin object from a listed server of the same name.
    config_ = R"({"admin":{"name":"admin","port":)" + std::to_string(admin_port_) +
              R"(,"username":"root","password":"p:w","Paths":[{"path":"/","root":"www"}]},)" +
              R"("servers":[)" + serverJson("web", web_port_, "www") + "," +
              serverJson("admin", FreePort(), "www") + "]," +
              R"("logging":{"appenders":{"f":{"type":"file","options":{"file":"tarvex.log"}}},)" +
              R"("categories":{"default":{"level":"info","appenders":["f"]}}}})";
    WriteFile(dir_.path() + "/config.json", config_);
    RunResult r = test::Run(dir_.path(), "", {}, {}, 10s);  // the launcher starts the supervisor
    ASSERT_EQ(r.status, 0) << r.err;
    // The launcher's exit does not promise a written pid file, so this polls until the file holds
    // the pid of a live process. A missing or empty file counts as 0 and is tried again.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string s = ReadFile(dir_.path() + "/tarvex.pid");
          supervisor_ = s.empty() ? 0 : std::atoi(s.c_str());
          return supervisor_ > 0 && Alive(supervisor_);
        },
        10s));
    // No process has pid 0, so any single live worker is accepted here.
    worker_ = waitWorker(0);
    ASSERT_GT(worker_, 0);
    // A live worker may not have opened its port yet, so requests have to wait for the port as
    // well.
    ASSERT_TRUE(WaitForPort(admin_port_, 10s)) << ReadFile(dir_.path() + "/tarvex.log");
  }

  void TearDown() override {
    if (supervisor_ > 0) {
      kill(supervisor_, SIGSTOP);  // so that it starts no worker while they are collected
      // The children are listed before the supervisor is killed: after its death they have another
      // parent and ChildrenOf(supervisor_) would no longer find them.
      for (pid_t w : ChildrenOf(supervisor_)) workers_.insert(w);
      kill(supervisor_, SIGKILL);
      WaitChild(supervisor_, 5s);
    }
    // The workers are killed after the supervisor, when nothing is left to replace them, and
    // waited for so that none is still using the directory when dir_ removes it.
    for (pid_t w : workers_) {
      kill(w, SIGKILL);
      WaitChild(w, 5s);
    }
  }

  // The supervisor's one running worker other than `previous`; 0 when none comes in time.
  pid_t waitWorker(pid_t previous) {
    pid_t found = 0;
    WaitUntil(
        [&] {
          const auto kids = ChildrenOf(supervisor_);
          for (pid_t k : kids) workers_.insert(k);
          // While one worker replaces another the list may hold the old one, both or none, and all
          // of these mean "not yet". With previous 100, the lists {100} and {100, 101} give 0, and
          // {101} gives 101 if that process is alive.
          found = kids.size() == 1 && kids[0] != previous && Alive(kids[0]) ? kids[0] : 0;
          return found != 0;
        },
        10s);
    return found;
  }

  // Sends one request to the admin server, with the right credentials unless the caller gives
  // others. An empty type means a request without a Content-Type, not one with a default.
  HttpReply api(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& type = "", const std::string& userpwd = "root:p:w") {
    HttpOptions o{
        .method = method,
        .userpwd = userpwd,
    };
    // A POST or PUT gets a body even when it is empty; for other methods the option stays unset
    // unless there is something to send.
    if (!body.empty() || method == "POST" || method == "PUT") o.body = body;
    // An empty Content-Type line makes curl send none; without it curl would send its own.
    o.headers.push_back("Content-Type:" + (type.empty() ? std::string() : " " + type));
    return HttpRequest("http://127.0.0.1:" + std::to_string(admin_port_) + path, o);
  }

  std::string savedConfig() { return ReadFile(dir_.path() + "/config.json"); }

  // Its destructor runs after TearDown, so the directory goes only once the processes in it have
  // been ended.
  TempDir dir_;
  int admin_port_ = 0, web_port_ = 0;
  // The exact text written to config.json, kept so that a test can show the file is unchanged byte
  // for byte.
  std::string config_;
  pid_t supervisor_ = 0, worker_ = 0;
  std::set<pid_t> workers_;
};

// All rows run in order against one worker, so a row that changed the configuration or ended the
// worker would show in the checks after the loop. Rows with status 200 are included because these
// requests must leave both alone as well.
TEST_F(AdminApi, RefusalsAnswerExactlyAndLeaveConfigAndWorkerAlone) {
  const struct {
    const char* why;
    std::string method, path, body, type, userpwd;
    long status;
    // The whole expected body. An empty string demands an empty body and also skips the
    // Content-Type check below.
    std::string reply;
  } cases[] = {
      {"no credentials, unknown path: 401 first", "GET", "/api/nowhere", "", "", "", 401,
       "Unauthorized.\n"},
      {"wrong password", "GET", "/api/about", "", "", "root:p", 401, "Unauthorized.\n"},
      {"user name in another case", "GET", "/api/about", "", "", "Root:p:w", 401,
       "Unauthorized.\n"},
      {"no route", "GET", "/api/nowhere", "", "", "root:p:w", 404, "404 page not found\n"},
      {"another method", "POST", "/api/about", "", "", "root:p:w", 404, "404 page not found\n"},
      {"PUT is not POST", "PUT", "/api/config", R"({"name":"x"})", "application/json", "root:p:w",
       404, "404 page not found\n"},
      {"config without id", "GET", "/api/config", "", "", "root:p:w", 404, "404 page not found\n"},
      {"reading admin", "GET", "/api/config/admin", "", "", "root:p:w", 403, kReadRefusal},
      {"changing admin", "POST", "/api/config", R"({"name":"admin","port":1})", "application/json",
       "root:p:w", 403, kChangeRefusal},
      {"not JSON", "POST", "/api/config", R"({"name":"x"})", "text/plain", "root:p:w", 400, ""},
      {"a form", "POST", "/api/config", "name=x", "application/x-www-form-urlencoded", "root:p:w",
       400, ""},
      {"no body type", "POST", "/api/config", R"({"name":"x"})", "", "root:p:w", 400, ""},
      {"a port that is a text", "POST", "/api/config", R"({"name":"x","port":"80"})",
       "application/json", "root:p:w", 400,
       "json: cannot decode string into field port of type integer\n"},
      {"an array for a record", "POST", "/api/config", R"([{"name":"x"}])", "application/json",
       "root:p:w", 400, "json: cannot decode array into a server record of type object\n"},
      {"/api is not the API", "GET", "/api", "", "", "", 404, "404 page not found\n"},
      {"about", "GET", "/api/about", "", "", "root:p:w", 200, "About Page"},
      {"about by prefix", "GET", "/api/aboutus", "", "", "root:p:w", 200, "About Page"},
      {"unknown server", "GET", "/api/config/nobody", "", "", "root:p:w", 200,
       R"({"code":200,"message":"success","error":"","data":null})"},
  };
  for (const auto& c : cases) {
    const HttpReply r = api(c.method, c.path, c.body, c.type, c.userpwd);
    EXPECT_EQ(r.curl_code, CURLE_OK) << c.why;
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.body, c.reply) << c.why;
    // A 401 must name the Basic scheme and its realm, which a client needs in order to ask for
    // credentials.
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"Restricted\"") << c.why;
    }
    if (!c.reply.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << c.why;
    }
  }
  // The JSON stops in the middle of a member. Only the presence of a message is checked, so the
  // test does not depend on the parser's wording.
  const HttpReply bad_json = api("POST", "/api/config", R"({"name":)", "application/json");
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_FALSE(bad_json.body.empty()) << "the decoder's message";

  // The body is 1,048,577 spaces and "{}", 1,048,579 bytes in all. Leading spaces are valid JSON,
  // so the refusal must come from the size and not from the syntax.
  const HttpReply big =
      api("POST", "/api/config", std::string((1 << 20) + 1, ' ') + "{}", "application/json");
  EXPECT_EQ(big.status, 413);

  EXPECT_EQ(savedConfig(), config_) << "no refusal touches config.json";
  // The same single pid as in SetUp shows that the worker was not replaced, which a check for some
  // running worker would miss.
  EXPECT_EQ(ChildrenOf(supervisor_), std::vector<pid_t>{worker_}) << "the worker keeps serving";
}

TEST_F(AdminApi, StatusAndReadingAServerMaskTheSecret) {
  const HttpReply status = api("GET", "/api/status");
  ASSERT_EQ(status.status, 200);
  const boost::json::value s = boost::json::parse(status.body);
  EXPECT_GE(s.at("data").at("goroutines").as_int64(), 1);
  // Together with the line above this pins the data object to its one member, so a new status
  // field has to be added here too.
  EXPECT_EQ(s.at("data").as_object().size(), 1u);

  const HttpReply web = api("GET", "/api/config/web");
  ASSERT_EQ(web.status, 200);
  const boost::json::value v = boost::json::parse(web.body);
  EXPECT_EQ(v.at("data").at("name"), "web");
  EXPECT_EQ(v.at("data").at("password"), "******");
  // The whole body is searched, so the password may not turn up in any other field either.
  EXPECT_EQ(web.body.find("web-secret"), std::string::npos);
  EXPECT_EQ(v.at("data").at("Paths").at(0).at("root").as_string(), dir_.path() + "/www")
      << "the record as held in memory, its root made absolute";
}

// Follows one change all the way: the old worker replies and ends, the supervisor starts another,
// and that one reads the saved file and opens the new port.
TEST_F(AdminApi, PostingANewServerSavesItLastAndTheNextWorkerServesIt) {
  const int blog_port = FreePort();
  const std::string record = serverJson("blog", blog_port, "blog");
  const HttpReply r = api("POST", "/api/config", record, "application/json");
  ASSERT_EQ(r.curl_code, CURLE_OK) << "the whole reply arrived before the worker ended";
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::value v = boost::json::parse(r.body);
  EXPECT_EQ(v.at("code"), 200);
  EXPECT_EQ(v.at("data").at("name"), "blog");
  EXPECT_EQ(v.at("data").at("password"), "******");
  EXPECT_EQ(v.at("data").at("Paths").at(0).at("root"), "blog") << "as sent, not made absolute";

  // Passing the old pid keeps the worker that sent the reply from being taken for its successor.
  // The file is read only after this wait.
  const pid_t next = waitWorker(worker_);
  ASSERT_GT(next, 0) << "the supervisor started a new worker";
  const std::string saved = savedConfig();
  const size_t web = saved.find(R"("name":"web")");
  // The admin object has the same name, so the search starts at "servers" to reach the entry in
  // the list.
  const size_t shadow = saved.find(R"("name":"admin")", saved.find("\"servers\""));
  const size_t blog = saved.find(R"("name":"blog")");
  ASSERT_NE(blog, std::string::npos) << saved;
  // find gives npos, the largest size_t, for a name that is missing, so this check and the next
  // also fail if an older server was lost from the file.
  EXPECT_LT(web, blog);
  EXPECT_LT(shadow, blog) << "a new server goes last";
  EXPECT_NE(saved.find("web-secret"), std::string::npos) << "secrets are saved, not masked";

  // The new process exists before its ports are open, hence a second wait before the page is
  // fetched.
  ASSERT_TRUE(WaitForPort(blog_port, 10s));
  EXPECT_EQ(HttpRequest("http://127.0.0.1:" + std::to_string(blog_port) + "/").body, "blog site");
}

// Sends back a record as a client would after reading it, with the mask where the password was.
// The mask must be taken as "unchanged": saving it literally would replace the real password with
// asterisks.
TEST_F(AdminApi, PostingAnExistingServerReplacesItInPlaceAndKeepsAMaskedPassword) {
  const std::string record =
      serverJson("web", web_port_, "www", R"(,"directives":["Set-Header X-Version 2"])");
  std::string masked = record;
  // 10 is the length of "web-secret", so exactly the password is replaced and the JSON around it
  // stays intact.
  masked.replace(masked.find("web-secret"), 10, "******");
  const HttpReply r = api("POST", "/api/config", masked, "application/json");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_GT(waitWorker(worker_), 0);

  const std::string saved = savedConfig();
  // The order of the two entries is the one in config_. Removing "web" and appending it again
  // would put it behind "admin" and fail here.
  EXPECT_LT(saved.find(R"("name":"web")"),
            saved.find(R"("name":"admin")", saved.find("\"servers\"")))
      << "replaced in its place";
  EXPECT_NE(saved.find("web-secret"), std::string::npos) << "the stored password is kept";
  EXPECT_EQ(saved.find("******"), std::string::npos);

  // The web port may not be open yet when the new worker is first seen. A request that fails
  // carries no X-Version of "2", so it is simply repeated until the time is up.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const HttpReply page = HttpRequest("http://127.0.0.1:" + std::to_string(web_port_) + "/");
        return page.Header("X-Version") == "2";
      },
      10s))
      << "the new worker serves the changed server";
}

// Without a supervisor the end of the worker itself is visible: status 0, after the reply.
TEST(AdminApiWorker, ASavedChangeEndsTheWorkerWithStatusZeroAfterTheWholeReply) {
  // Declared before the worker, so it is destroyed after it and the directory outlasts the process
  // object.
  TempDir dir;
  const int port = FreePort();
  // The admin object has no username and no password, which is why the request below succeeds
  // without credentials.
  const std::string config = R"({"admin":{"name":"admin","port":)" + std::to_string(port) +
                             R"(},"logging":{"categories":{"default":{"level":"error"}}}})";
  auto worker = TarvexProcess::Start(dir.path(), config);
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(WaitForPort(port, 10s)) << worker->Stdout() << worker->Stderr();
  HttpOptions o{
      .method = "POST",
      .headers = {"Content-Type: application/json"},
      .body = R"({"name":"new","port":1})",
  };
  const HttpReply r = HttpRequest("http://127.0.0.1:" + std::to_string(port) + "/api/config", o);
  EXPECT_EQ(r.curl_code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  // A reply cut off by the worker's exit would hold fewer bytes than its head announced.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_NO_THROW(boost::json::parse(r.body)) << r.body;
  // Wait comes after the reply has been read in full, so the exit status belongs to an ordinary
  // end that followed the reply.
  EXPECT_EQ(worker->Wait(10s), 0);
  EXPECT_NE(ReadFile(dir.path() + "/config.json").find(R"("name":"new")"), std::string::npos);
}

TEST(AdminApiWorker, AFailedSaveIs400AndTheWorkerKeepsServing) {
  TempDir dir;
  const int port = FreePort();
  const std::string config = R"({"admin":{"name":"admin","port":)" + std::to_string(port) +
                             R"(},"logging":{"categories":{"default":{"level":"error"}}}})";
  auto worker = TarvexProcess::Start(dir.path(), config);
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(WaitForPort(port, 10s)) << worker->Stdout() << worker->Stderr();
  // The file has been read; a directory in its place makes the save's rename fail.
  fs::remove(dir.path() + "/config.json");
  // This makes config.json itself a directory, with "keep" inside it, and a file cannot be renamed
  // onto a directory.
  fs::create_directories(dir.path() + "/config.json/keep");
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/config";
  HttpOptions o{
      .method = "POST",
      .headers = {"Content-Type: application/json"},
      .body = R"({"name":"new","port":1})",
  };
  const HttpReply r = HttpRequest(base, o);
  // The HTTP status and the code in the body differ on purpose of the check: a failed save is 400
  // on the wire and 500 in the JSON.
  EXPECT_EQ(r.status, 400);
  const boost::json::value v = boost::json::parse(r.body);
  EXPECT_EQ(v.at("code"), 500);
  EXPECT_EQ(v.at("message"), "error");
  EXPECT_NE(v.at("error").as_string(), "") << "the save's error text";
  EXPECT_TRUE(v.at("data").is_null());
  EXPECT_TRUE(worker->Running()) << "a failed save ends nothing";
  // The change stays in memory, so the running worker shows it.
  const HttpReply shown = HttpRequest(base + "/new");
  EXPECT_EQ(boost::json::parse(shown.body).at("data").at("name"), "new") << shown.body;
}

// Over HTTP/2 a stream ends only after its handler has returned: the reply must still be whole.
TEST(AdminApiWorker, ASavedChangeOverHttp2ArrivesWholeBeforeTheWorkerEnds) {
  TempDir dir;
  // The files must exist before the worker starts, because it loads them while starting. The
  // configuration names them relatively, so they are looked up beside the executable.
  ASSERT_NE(WriteSelfSignedCert(dir.path()), "");
  const int port = FreePort();
  const std::string config = R"({"admin":{"name":"admin","port":)" + std::to_string(port) +
                             R"(,"certfile":"cert.pem","keyfile":"key.pem"},)" +
                             R"("logging":{"categories":{"default":{"level":"error"}}}})";
  auto worker = TarvexProcess::Start(dir.path(), config);
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(WaitForPort(port, 10s)) << worker->Stdout() << worker->Stderr();
  HttpOptions o{
      .method = "POST",
      .headers = {"Content-Type: application/json"},
      .body = R"({"name":"new","port":1})",
      .http2 = true,
  };
  const HttpReply r = HttpRequest("https://127.0.0.1:" + std::to_string(port) + "/api/config", o);
  EXPECT_EQ(r.curl_code, CURLE_OK);
  // Without this check a fallback to HTTP/1.1 would let the test pass without trying the HTTP/2
  // path at all.
  EXPECT_EQ(r.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.status, 200);
  EXPECT_NO_THROW(boost::json::parse(r.body)) << r.body;
  EXPECT_EQ(worker->Wait(10s), 0);
}

// A crypt(3) hash as the admin password; credentials are judged before any body byte is read.
TEST(AdminApiWorker, AHashedPasswordIsCheckedAndWrongCredentialsGet401BeforeTheBody) {
  // crypt_gensalt_rn writes the salt string into this buffer, and CRYPT_GENSALT_OUTPUT_SIZE is
  // large enough for any it makes. The "$6$" prefix selects SHA-512 crypt, and the null pointer
  // with length 0 lets the library draw its own random bytes.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$6$", 1000, nullptr, 0, salt, sizeof salt), nullptr);
  // crypt_r needs a zeroed structure on first use. Its result points into that structure, so the
  // hash is copied into a string of its own.
  crypt_data data{};
  const std::string hash = crypt_r("s3:cret", salt, &data);
  TempDir dir;
  const int port = FreePort();
  // A hash of this kind has no quotes or backslashes, so it can be put into the JSON without
  // escaping.
  const std::string config = R"({"admin":{"name":"admin","port":)" + std::to_string(port) +
                             R"(,"username":"root","password":")" + hash + R"("},)" +
                             R"("logging":{"categories":{"default":{"level":"error"}}}})";
  auto worker = TarvexProcess::Start(dir.path(), config);
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(WaitForPort(port, 10s)) << worker->Stdout() << worker->Stderr();
  // 2 << 20 is 2,097,152 bytes, more than the size answered with 413 in the refusals test. A 401
  // for such a body shows that the credentials were judged before the size.
  const std::string big(2 << 20, ' ');
  // The order matters: the last row repeats the first after the refusals, so a wrong attempt must
  // not spoil a later right one. The password again has a colon, and "root:s3" tries just the part
  // in front of it. A nullopt body sends none.
  const struct {
    const char* why;
    std::string method, userpwd;
    std::optional<std::string> body;
    long status;
    std::string reply;
  } cases[] = {
      {"right", "GET", "root:s3:cret", std::nullopt, 200, "About Page"},
      {"wrong", "GET", "root:s3", std::nullopt, 401, "Unauthorized.\n"},
      {"the hash itself", "GET", "root:" + hash, std::nullopt, 401, "Unauthorized.\n"},
      {"wrong, 2 MiB body", "POST", "root:s3", big, 401, "Unauthorized.\n"},
      {"none, 2 MiB body", "POST", "", big, 401, "Unauthorized.\n"},
      {"right again (remembered)", "GET", "root:s3:cret", std::nullopt, 200, "About Page"},
  };
  for (const auto& c : cases) {
    HttpOptions o{
        .method = c.method,
        .body = c.body,
        .userpwd = c.userpwd,
    };
    // Every row uses /api/about, where a POST with good credentials gets 404, so the 401 rows also
    // show that authentication precedes routing.
    const HttpReply r = HttpRequest("http://127.0.0.1:" + std::to_string(port) + "/api/about", o);
    EXPECT_EQ(r.curl_code, CURLE_OK) << c.why;
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.body, c.reply) << c.why;
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"Restricted\"") << c.why;
    }
  }
  // A head announcing 2 MiB and no body byte sent at all: the refusal comes regardless.
  const std::string reply =
      RawExchange(port,
                  "POST /api/config HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                  "Content-Length: 2097152\r\nConnection: close\r\n\r\n");
  // The announced body never comes, so a server that waited for it could not give this answer. The
  // raw bytes are compared because the next check needs the blank line directly followed by the
  // body, with nothing after it.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nUnauthorized.\n")) << reply;
  EXPECT_TRUE(worker->Running());
}

}  // namespace
}  // namespace tarvex::test
