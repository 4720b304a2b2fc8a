// The configuration model: reading config.json without regard to key case, the writer's exact
// form, LoadConfig's normalisation and errors, lookup, and the crash-safe save.
#include "model/model.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "tarvex.h"
#include "utils/util.h"

namespace tarvex::model {
namespace {
namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Builds a record on port 8080. Without a root its Paths stay unset, which is written as null and
// differs from an empty list.
ServerRef server(std::string name, std::string root = "") {
  auto s = std::make_shared<HttpServerConfig>();
  s->Name = std::move(name);
  s->Port = 8080;
  if (!root.empty()) s->Paths = std::vector<HttpPath>{HttpPath{"/", root, "", std::nullopt, ""}};
  return s;
}

// Turns a list into texts such as "b:8080", so one comparison checks order, names and which record
// sits where.
std::vector<std::string> namesOf(const std::vector<ServerRef>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s->Name + ":" + std::to_string(s->Port));
  return out;
}

// Each test gets an empty Config, the built-in loggers, and config.json in a fresh directory.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/config.json";
    // The path, Config and the loggers are state of the whole process, so they are set before each
    // test and put back after it.
    SetConfigPath(path_);
    Config = {};
    logging::ResetRegistry();
  }
  void TearDown() override {
    SetConfigPath("");
    Config = {};
    // Runs before the members are destroyed, so the loggers are reset while the test's directory
    // still exists.
    logging::ResetRegistry();
  }

  // Sends the "model" and "Server" categories to a log file in the test's directory.
  std::string logToFile() {
    // Both categories share one appender, so a test finds all their lines in a single file.
    const std::string log = dir_ + "/test.log";
    logging::LoggersConfig lc;
    lc.Appenders["f"] = {"file", {{"file", boost::json::value(log)}}};
    lc.Categories["model"] = {"info", {"f"}};
    lc.Categories["Server"] = {"info", {"f"}};
    logging::Configure(lc);
    return log;
  }

  test::TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order of declaration, and dir_ takes its
  // value from tmp_.
  std::string dir_ = tmp_.path(), path_;
};

// ---- reading ----

TEST_F(ModelTest, KeysMatchInAnyCaseAndUnknownKeysAreIgnored) {
  const std::string text = R"({"ADMIN": {"NAME": "adm", "Port": 9000, "paths": [{"PATH": "/a",
      "Root": "www"}], "extra": 1}, "Servers": [{"name": "s1", "SERVER": "x.org",
      "host": "h", "certFile": "c.pem", "KEYFILE": "k.pem", "Directives": ["d1", "d2"],
      "username": "u", "password": "p"}], "unknown": {"a": 1}})";
  // The result is an error code, so false means the text was read.
  ASSERT_FALSE(FromJson(text, Config));
  ASSERT_TRUE(Config.Admin);
  EXPECT_EQ(Config.Admin->Name, "adm");
  EXPECT_EQ(Config.Admin->Port, 9000);
  ASSERT_TRUE(Config.Admin->Paths);
  ASSERT_EQ(Config.Admin->Paths->size(), 1u);
  EXPECT_EQ((*Config.Admin->Paths)[0].Path, "/a");
  EXPECT_EQ((*Config.Admin->Paths)[0].Root, "www");
  ASSERT_TRUE(Config.Servers);
  const HttpServerConfig& s = *(*Config.Servers)[0];
  EXPECT_EQ(s.ServerName, "x.org");
  EXPECT_EQ(s.Host, "h");
  EXPECT_EQ(s.CertFile, "c.pem");
  EXPECT_EQ(s.KeyFile, "k.pem");
  EXPECT_EQ(s.Username, "u");
  EXPECT_EQ(s.Password, "p");
  EXPECT_EQ(s.Directives, (std::vector<std::string>{"d1", "d2"}));
  // A list that is absent from the text stays unset; it does not become an empty list.
  EXPECT_FALSE(s.Paths.has_value());
  const std::string written = ToJson(Config);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("unknown"), std::string::npos);
  // The writer uses its own spelling of the keys, whatever the case was in the input: "paths" and
  // "PATH" come out as "Paths" and "path".
  EXPECT_NE(written.find(R"("Paths":[{"path":"/a","root":"www")"), std::string::npos) << written;
}

TEST_F(ModelTest, WrongTypedFieldsStayUnsetAndTheRestIsRead) {
  HttpServerConfig s;
  // A wrong type is not an error. The text "80" is not converted, so Port stays 0, and a single
  // object does not count as a list of paths. The fields between the bad ones are still read.
  ASSERT_FALSE(FromJson(R"({"name": 5, "port": "80", "host": "h", "Paths": {"path": "/"},
      "directives": "one", "certfile": null, "keyfile": "k"})",
                        s));
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.Port, 0);
  EXPECT_EQ(s.Host, "h");
  EXPECT_FALSE(s.Paths.has_value());
  EXPECT_FALSE(s.Directives.has_value());
  EXPECT_EQ(s.CertFile, "");
  EXPECT_EQ(s.KeyFile, "k");
}

TEST_F(ModelTest, InvalidJsonSetsNothingAndSaysWhere) {
  Config.Admin = server("kept");
  std::string error;
  // The fault is the closing brace in the second line: after one space, "servers" with its quotes
  // fills columns 2 to 10, the colon is 11, the bracket 13 and the brace 14. The admin object
  // before it is complete, yet must not reach Config.
  const auto ec = FromJson("{\"admin\": {\"name\": \"new\"},\n \"servers\": [}", Config, &error);
  EXPECT_TRUE(ec);
  EXPECT_NE(error.find("line 2, column 14"), std::string::npos) << error;
  EXPECT_EQ(Config.Admin->Name, "kept");
  EXPECT_FALSE(Config.Servers.has_value());
}

TEST_F(ModelTest, NullAndNonObjectServerEntriesAreDropped) {
  ASSERT_FALSE(
      FromJson(R"({"admin": {}, "servers": [null, {"name": "a"}, 3, {"name": "b"}]})", Config));
  ASSERT_TRUE(Config.Servers);
  // Four entries shrink to two and the rest move up, so "b" is found at index 1 rather than 3.
  ASSERT_EQ(Config.Servers->size(), 2u);
  EXPECT_EQ((*Config.Servers)[1]->Name, "b");
}

// ---- writing ----

TEST_F(ModelTest, WriterFollowsTheFieldOrderAndSortsLoggingTables) {
  // The keys are deliberately out of order here. The output has a fixed field order and sorts the
  // two logging tables by byte, so "Alpha" comes before "alpha" and "zeta". What is inside keeps
  // its order: the appender list stays b, a and the mode object stays z, a.
  const std::string text = R"({"servers": [{"paths": [{"upstreams": ["http://a", "http://b"],
      "directives": "proxy_set_header X 1;", "path": "/p"}], "directives": [], "name": "s"},
      {"name": "bare"}], "admin": {"name": "admin", "Paths": [], "password": "<&>"},
      "logging": {"categories": {"zeta": {"level": "info"}, "Alpha": {"appenders": ["b", "a"],
      "level": "debug"}, "alpha": {"appenders": []}}, "appenders": {"b": {"type": "file",
      "options": {"file": "x.log", "mode": {"z": 1, "a": [true, null, 1.5]}}}, "a": {"type": "console"}}}})";
  ASSERT_FALSE(FromJson(text, Config));
  const std::string want =
      R"({"logging":{"appenders":{"a":{"type":"console","options":null},)"
      R"("b":{"type":"file","options":{"file":"x.log","mode":{"z":1,"a":[true,null,1.5]}}}},)"
      R"("categories":{"Alpha":{"level":"debug","appenders":["b","a"]},)"
      R"("alpha":{"level":"","appenders":null},"zeta":{"level":"info","appenders":null}}},)"
      R"("admin":{"name":"admin","server":"","port":0,"host":"","Paths":[],"username":"",)"
      R"("password":"\u003c\u0026\u003e","certfile":"","keyfile":"","directives":null},)"
      R"("servers":[{"name":"s","server":"","port":0,"host":"","Paths":[{"path":"/p","root":"",)"
      R"("default":"","upstreams":["http://a","http://b"],"directives":"proxy_set_header X 1;"}],)"
      R"("username":"","password":"","certfile":"","keyfile":"","directives":[]},)"
      R"({"name":"bare","server":"","port":0,"host":"","Paths":null,"username":"","password":"",)"
      R"("certfile":"","keyfile":"","directives":null}]})";
  EXPECT_EQ(ToJson(Config), want);
  // What is written reads back to the same thing.
  TarvexConfig again;
  ASSERT_FALSE(FromJson(ToJson(Config), again));
  // Comparing the second output with the same text shows that null and [] survive the round trip
  // too.
  EXPECT_EQ(ToJson(again), want);
}

TEST_F(ModelTest, EmptyConfigurationIsWrittenWithNulls) {
  EXPECT_EQ(ToJson(Config),
            R"({"logging":{"appenders":null,"categories":null},"admin":null,"servers":null})");
  // Creates a list that is present but empty, which is written as [] instead of null.
  Config.Servers.emplace();
  EXPECT_NE(ToJson(Config).find(R"("servers":[])"), std::string::npos);
}

// ---- lookup and save ----

TEST_F(ModelTest, GetServerConfigFindsTheFirstByExactName) {
  Config.Admin = server("admin");
  // Two records share a name so that the lookup has to choose; the comparison is between pointers,
  // so it tells the two apart.
  Config.Servers = std::vector<ServerRef>{server("a"), server("b"), server("b")};
  EXPECT_EQ(GetServerConfig("b"), (*Config.Servers)[1]);
  EXPECT_EQ(GetServerConfig("A"), nullptr);
  EXPECT_EQ(GetServerConfig("admin"), nullptr) << "the admin server is not searched";
  Config.Servers.reset();
  EXPECT_EQ(GetServerConfig("a"), nullptr);
}

TEST_F(ModelTest, SetServerConfigReplacesTheFirstMatchOrAppends) {
  struct Case {
    const char* why;
    std::vector<std::string> before;
    std::string name;
    std::vector<std::string> after;  // name:port, the given record has port 1
  };
  // The record given has port 1 and those already there have 8080, so the expected text shows
  // which slot was taken. For a, b, b only index 1 changes and the last b keeps 8080.
  const Case cases[] = {
      {"second of three replaced in place", {"a", "b", "c"}, "b", {"a:8080", "b:1", "c:8080"}},
      {"new name appended", {"a", "b", "c"}, "d", {"a:8080", "b:8080", "c:8080", "d:1"}},
      {"only the first of two namesakes", {"a", "b", "b"}, "b", {"a:8080", "b:1", "b:8080"}},
      {"admin's name is just another name", {"a"}, "admin", {"a:8080", "admin:1"}},
      {"no list yet", {}, "x", {"x:1"}},
  };
  for (const auto& c : cases) {
    Config.Admin = server("admin");
    Config.Servers.reset();
    // An empty before leaves Servers unset, so that case also checks that the list is created.
    if (!c.before.empty()) {
      std::vector<ServerRef> list;
      for (const auto& n : c.before) list.push_back(server(n));
      Config.Servers = std::move(list);
    }
    auto given = server(c.name);
    given->Port = 1;
    ASSERT_FALSE(SetServerConfig(given)) << c.why;
    EXPECT_EQ(namesOf(*Config.Servers), c.after) << c.why;
    // Holds with namesakes as well: the save and the lookup both pick the first match.
    EXPECT_EQ(GetServerConfig(c.name), given) << c.why << ": the caller's object is kept";
    EXPECT_EQ(Config.Admin->Port, 8080) << c.why;
    // The file is read back separately, since memory could be right while the save was not.
    TarvexConfig saved;
    ASSERT_FALSE(FromJson(ReadFile(path_), saved)) << c.why;
    EXPECT_EQ(namesOf(*saved.Servers), c.after) << c.why;
    EXPECT_EQ(ReadFile(path_), ToJson(Config)) << c.why << ": one line, no final line break";
  }
}

TEST_F(ModelTest, SaveCreatesNewFileWith0644AndKeepsAnExistingFilesMode) {
  Config.Admin = server("admin");
  // Under this umask a file created with 0644 would end up as 0600.
  umask(077);  // the new file's mode must not depend on the umask
  ASSERT_FALSE(SetServerConfig(server("a")));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A mode other than the default for new files, so keeping it can be told from setting 0644
  // again.
  chmod(path_.c_str(), 0600);
  ASSERT_FALSE(SetServerConfig(server("b")));
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The umask belongs to the process, so it must not stay at 077 for later tests.
  umask(022);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "config.json") << "no temporary file is left behind";
}

TEST_F(ModelTest, SaveThroughASymlinkReplacesItsTarget) {
  fs::create_directory(dir_ + "/real");
  const std::string target = dir_ + "/real/config.json";
  WriteFile(target, "{}");
  // Differs from the 0644 of a new file, so the check at the end shows that the mode came from the
  // target.
  chmod(target.c_str(), 0640);
  // A relative link is resolved from the directory that holds it, not from the working directory.
  fs::create_symlink("real/config.json", path_);  // relative link
  Config.Admin = server("admin");
  ASSERT_FALSE(SetServerConfig(server("a")));
  // A rename onto the link's own path would put a regular file in its place and leave the target
  // as it was.
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(ReadFile(target), ToJson(Config));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ModelTest, FailedSaveLeavesTheOldFileWholeAndIsLoggedAndReturned) {
  const std::string log = logToFile();
  const std::string old = R"({"admin":{"name":"admin"},"servers":[]})";
  WriteFile(path_, old);
  Config.Admin = server("admin");
  Config.Admin->Password = std::string(4096, 'p');  // far larger than the file size limit
  // A file size limit makes the temporary file's write fail, even for root.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. 1024 bytes is
  // less than the 4096 byte password alone, while the short log line still fits.
  small.rlim_cur = 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  const auto ec = SetServerConfig(server("a"));
  // Restored before any check, since the limit applies to all files the process writes, the test
  // output included.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);

  EXPECT_TRUE(ec);
  EXPECT_EQ(ReadFile(path_), old);
  // The failed save does not roll back, so memory and file differ from here until a later save
  // succeeds.
  EXPECT_EQ(namesOf(*Config.Servers), std::vector<std::string>{"a:8080"})
      << "the change stays in memory";
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path().filename() == "config.json" || e.path().filename() == "test.log")
        << e.path();
  // The logged reason is the message of the returned error code, so the log and the caller agree.
  EXPECT_NE(ReadFile(log).find("model : error - Save config error:" + ec.message() + "\n"),
            std::string::npos)
      << ReadFile(log);
}

TEST_F(ModelTest, SaveIntoAMissingDirectoryFails) {
  SetConfigPath(dir_ + "/missing/config.json");
  Config.Admin = server("admin");
  EXPECT_TRUE(SetServerConfig(server("a")));
  // A null record must come back as an error rather than crash.
  EXPECT_TRUE(SetServerConfig(nullptr));
}

TEST_F(ModelTest, ConcurrentSavesAndLookupsSeeWholeLists) {
  Config.Admin = server("admin");
  std::vector<std::thread> threads;
  // Thread and round numbers make 40 distinct names, so every call appends and none replaces.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(SetServerConfig(server("s" + std::to_string(t) + "-" + std::to_string(i))));
        // The thread's own first record was stored in round 0 and is not removed, so it has to be
        // found whatever the other threads are doing.
        EXPECT_NE(GetServerConfig("s" + std::to_string(t) + "-0"), nullptr);
      }
    });
  for (auto& th : threads) th.join();
  TarvexConfig saved;
  ASSERT_FALSE(FromJson(ReadFile(path_), saved));
  // 4 threads with 10 saves each. A smaller number would mean a lost append, or an older list
  // written over a newer one.
  EXPECT_EQ(saved.Servers->size(), 40u);
}

// ---- LoadConfig ----

TEST_F(ModelTest, LoadConfigNormalisesPathsConfiguresLoggingAndReportsSuccess) {
  // Relative paths are resolved against the directory of the executable, not the working directory
  // or that of config.json.
  const std::string exe = *utils::GetExecDir();
  const std::string log = dir_ + "/server.log";
  // The input mixes values to be changed with values to be left alone. Of the appenders, only
  // "rel" is due for a change: "f" is already absolute, "cap" has the type "File", which does not
  // match "file", and "num" holds a number.
  WriteFile(path_, R"({"logging": {"appenders": {"f": {"type": "file", "options": {"file": ")" +
                       log + R"("}}, "rel": {"type": "file", "options": {"file": "logs/app.log"}},
      "cap": {"type": "File", "options": {"file": "logs/x.log"}},
      "num": {"type": "file", "options": {"file": 3}}},
      "categories": {"Server": {"level": "info", "appenders": ["f"]}}},
      "admin": {"name": "admin", "certfile": "tls/c.pem", "keyfile": "/abs/k.pem",
        "paths": [{"path": "/", "root": "www"}, {"path": "/x", "root": ""},
                  {"path": "/y", "root": "/srv/../www", "upstreams": ["u"]}]},
      "servers": [{"name": "s", "Paths": [{"root": "../data/www", "default": "index.html"}],
        "certfile": "", "keyfile": "./a/../k.pem"}]})");
  std::string error;
  ASSERT_TRUE(LoadConfig(error)) << error;
  const auto& admin = *Config.Admin;
  EXPECT_EQ(admin.CertFile, exe + "/tls/c.pem");
  EXPECT_EQ(admin.KeyFile, "/abs/k.pem");
  EXPECT_EQ((*admin.Paths)[0].Root, exe + "/www");
  EXPECT_EQ((*admin.Paths)[1].Root, "") << "empty stays empty";
  // Cleaning goes with making a path absolute, so the ".." stays here, while the relative
  // "./a/../k.pem" below becomes k.pem under the executable's directory.
  EXPECT_EQ((*admin.Paths)[2].Root, "/srv/../www") << "absolute stays exactly as written";
  const auto& s = *(*Config.Servers)[0];
  EXPECT_EQ((*s.Paths)[0].Root, utils::CleanPath(exe + "/../data/www"));
  EXPECT_EQ((*s.Paths)[0].Default, "index.html");
  EXPECT_EQ(s.CertFile, "");
  EXPECT_EQ(s.KeyFile, exe + "/k.pem");
  const auto& appenders = Config.Logging.Appenders;
  EXPECT_EQ(appenders.at("rel").Options.at("file").as_string(), exe + "/logs/app.log");
  EXPECT_EQ(appenders.at("cap").Options.at("file").as_string(), "logs/x.log");
  EXPECT_EQ(appenders.at("num").Options.at("file").as_int64(), 3);
  // The line lands in the file that this very configuration names, so logging has to be set up
  // before success is reported.
  EXPECT_NE(ReadFile(log).find("Server : info - Load config success\n"), std::string::npos);
}

TEST_F(ModelTest, SaveWritesLoadedPathsAbsoluteAndTheGivenRecordAsItCame) {
  WriteFile(path_, R"({"admin": {"name": "admin", "Paths": [{"root": "www"}]},
      "servers": [{"name": "old", "certfile": "c.pem"}]})");
  std::string error;
  ASSERT_TRUE(LoadConfig(error)) << error;
  // This record is added after loading, so its root "site" does not pass through the path handling
  // of LoadConfig.
  ASSERT_FALSE(SetServerConfig(server("new", "site")));
  TarvexConfig saved;
  ASSERT_FALSE(FromJson(ReadFile(path_), saved));
  const std::string exe = *utils::GetExecDir();
  EXPECT_EQ((*saved.Admin->Paths)[0].Root, exe + "/www");
  EXPECT_EQ((*saved.Servers)[0]->CertFile, exe + "/c.pem");
  // The new record was appended behind "old", hence index 1.
  EXPECT_EQ((*(*saved.Servers)[1]->Paths)[0].Root, "site");
}

TEST_F(ModelTest, LoadConfigFailsWithOneLineNamingTheFileAndTheReason) {
  struct Case {
    const char* why;
    std::optional<std::string> file;  // nullopt: no file at all
    std::string reason;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "No such file or directory"},
      {"not JSON", "{\"admin\": {}\n,,}", "not valid JSON: syntax error at line 2, column 2"},
      {"empty file", "", "not valid JSON"},
      {"no admin", R"({"servers": []})", "has no \"admin\" object"},
      {"admin is null", R"({"admin": null})", "has no \"admin\" object"},
      {"admin is a text", R"({"admin": "x"})", "has no \"admin\" object"},
      {"not an object", "[1, 2]", "has no \"admin\" object"},
  };
  for (const auto& c : cases) {
    // Removes the file of the previous case, so that a case without a file really finds none.
    fs::remove(path_);
    if (c.file) WriteFile(path_, *c.file);
    std::string error;
    EXPECT_FALSE(LoadConfig(error)) << c.why;
    EXPECT_NE(error.find("config.json"), std::string::npos) << c.why << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.why << ": " << error;
    // The parser's message and the file name must fit on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.why;
  }
}

// An empty admin object is enough to load, and servers may be missing or empty.
TEST_F(ModelTest, AdminWithoutServersStillLoads) {
  for (const char* text : {R"({"admin": {"name": "a"}})", R"({"admin": {}, "servers": []})"}) {
    WriteFile(path_, text);
    std::string error;
    ASSERT_TRUE(LoadConfig(error)) << error;
    ASSERT_TRUE(Config.Admin) << text;
    // In the first text "a" is the name of admin, which the lookup does not search.
    EXPECT_EQ(GetServerConfig("a"), nullptr);
  }
}

}  // namespace
}  // namespace tarvex::model
