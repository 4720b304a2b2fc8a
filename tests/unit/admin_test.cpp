// The admin REST API through its attachment, with an in-memory writer: routes, refusals, the
// masked password, saving a change and ending the process only after the reply was flushed.
#include "admin/admin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/memory_writer.h"

namespace tarvex::admin {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using server::MemoryResponseWriter;

const std::string kReadRefusal =
    R"({"code":500,"message":"error","error":"不能通过api获取管理服务器配置信息","data":null})";
const std::string kChangeRefusal =
    R"({"code":500,"message":"error","error":"不能通过api设置管理服务器","data":null})";

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())));
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Reply {
  int status = 0;
  std::string body;
  http::Header header;
  int flushes = 0;
};

class AdminApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    auto shadow = std::make_shared<model::HttpServerConfig>();
    shadow->Name = "admin";  // a listed server that happens to be named admin
    model::Config.Servers = std::vector<model::ServerRef>{web, shadow};
    dir_ = fs::temp_directory_path() / ("tarvex-admin-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    model::SetConfigPath((dir_ / "config.json").string());
    SetExitHook([this](int status) {
      exits_.push_back(status);
      flushes_at_exit_ = current_ ? current_->flushes() : -1;
    });
    AttachAdminApi(mux_);
  }
  void TearDown() override {
    SetExitHook(nullptr);
    model::SetConfigPath("");
    model::Config.Admin = saved_admin_;
    model::Config.Servers = saved_servers_;
    fs::remove_all(dir_);
  }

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
    MemoryResponseWriter w;
    current_ = &w;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, mux_.ServeHTTP(w, r), boost::asio::detached);
    io.run();
    current_ = nullptr;
    return {w.Status(), w.body(), w.GetHeader(), w.flushes()};
  }

  std::string webJson(const std::string& password) {
    return R"({"name":"web","server":"","port":9090,"password":")" + password + R"("})";
  }

  server::ServerMux mux_;
  model::ServerRef saved_admin_;
  std::optional<std::vector<model::ServerRef>> saved_servers_;
  fs::path dir_;
  std::vector<int> exits_;
  int flushes_at_exit_ = -1;
  MemoryResponseWriter* current_ = nullptr;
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
    EXPECT_EQ(r.body, c.reply) << c.why;
    if (c.status == 401) {
      EXPECT_EQ(r.header.Get("WWW-Authenticate"), "Basic realm=\"Restricted\"") << c.why;
    }
  }
  EXPECT_TRUE(exits_.empty()) << "no refusal ends the process";
  EXPECT_FALSE(fs::exists(dir_ / "config.json")) << "no refusal saves anything";
}

TEST_F(AdminApiTest, UndecodableJsonIs400WithTheDecodersText) {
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
  EXPECT_GE(data.at("goroutines").as_int64(), 1);
}

TEST_F(AdminApiTest, ReadingAServerMasksItsPassword) {
  const Reply r = call("GET", "/api/config/web");
  ASSERT_EQ(r.status, 200);
  const boost::json::value v = boost::json::parse(r.body);
  EXPECT_EQ(v.at("data").at("name"), "web");
  EXPECT_EQ(v.at("data").at("port"), 8080);
  EXPECT_EQ(v.at("data").at("password"), "******");
  EXPECT_EQ(r.body.find("web-secret"), std::string::npos);

  model::Config.Servers->front()->Password = "";
  EXPECT_EQ(boost::json::parse(call("GET", "/api/config/web").body).at("data").at("password"), "")
      << "an empty password stays empty";
}

TEST_F(AdminApiTest, AnUnknownOrEmptyNameGivesNullData) {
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
  EXPECT_EQ(v.at("data").at("Paths").at(0).at("root"), "www") << "paths as they were sent";
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_GE(flushes_at_exit_, 1) << "the reply was flushed before the process ended";

  const std::string saved = readFile(dir_ / "config.json");
  EXPECT_NE(saved.find("\"blog\""), std::string::npos);
  EXPECT_LT(saved.find("\"web\""), saved.find("\"blog\"")) << "a new server goes last";
  EXPECT_EQ(model::GetServerConfig("blog")->Password, "b<&>") << "the secret itself is stored";
}

TEST_F(AdminApiTest, PostingTheMaskBackKeepsTheStoredPassword) {
  ASSERT_EQ(call("POST", "/api/config", webJson("******"), "application/json").status, 200);
  const model::ServerRef web = model::GetServerConfig("web");
  EXPECT_EQ(web->Password, "web-secret");
  EXPECT_EQ(web->Port, 9090);
  EXPECT_EQ(model::Config.Servers->front()->Name, "web") << "replaced in place";

  ASSERT_EQ(call("POST", "/api/config", webJson("fresh"), "application/json").status, 200);
  EXPECT_EQ(model::GetServerConfig("web")->Password, "fresh") << "any other value replaces it";
}

TEST_F(AdminApiTest, AFailedSaveIs400AndKeepsTheProcess) {
  model::SetConfigPath((dir_ / "missing-dir" / "config.json").string());
  const Reply r = call("POST", "/api/config", webJson("x"), "application/json");
  EXPECT_EQ(r.status, 400);
  const boost::json::value v = boost::json::parse(r.body);
  EXPECT_EQ(v.at("code"), 500);
  EXPECT_EQ(v.at("message"), "error");
  EXPECT_NE(v.at("error").as_string(), "");
  EXPECT_TRUE(v.at("data").is_null());
  EXPECT_TRUE(exits_.empty());
}

TEST_F(AdminApiTest, ABodyOverOneMebibyteIs413AndSavesNothing) {
  std::string big = R"({"name":"big","server":")" + std::string(kMaxBodyBytes, 'x') + R"("})";
  const Reply r = call("POST", "/api/config", big, "application/json");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(model::GetServerConfig("big"), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
  EXPECT_TRUE(exits_.empty());

  // Exactly the limit is still read.
  std::string fits = R"({"name":"fits","server":")";
  fits += std::string(kMaxBodyBytes - fits.size() - 2, 'y') + R"("})";
  ASSERT_EQ(fits.size(), kMaxBodyBytes);
  EXPECT_EQ(call("POST", "/api/config", fits, "application/json").status, 200);
}

TEST_F(AdminApiTest, AnEscapedPathWithoutThePrefixIs404) {
  const Reply r = call("GET", "/api/about", "", "", true, "/%61pi/about");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(call("GET", "/api/about", "", "", true, "/api/%61bout").body, "About Page");
}

TEST_F(AdminApiTest, WithoutCredentialsConfiguredTheApiIsOpen) {
  EXPECT_TRUE(AdminApiProtected());
  model::Config.Admin->Password = "";
  EXPECT_FALSE(AdminApiProtected());
  EXPECT_EQ(call("GET", "/api/about", "", "", false).status, 200);
}

TEST_F(AdminApiTest, TheMultiplexerHoldsTheFourRoutesInOrder) {
  const server::Routes& routes = AdminServerMux().routes();
  ASSERT_EQ(routes.Len(), 4u);
  const char* want[] = {"GET /config/:id", "GET /about", "POST /config", "GET /status"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(routes[i].Method + " " + routes[i].Path, want[i]);
  }
  EXPECT_EQ(routes[2].middles().Len(), 2u) << "body binding, then Done";
  EXPECT_EQ(AdminServerMux().middlewares().Len(), 2u) << "BasicAuth, then Done";
}

}  // namespace
}  // namespace tarvex::admin
