// Static files end to end: the file server over the file handler, served in-process by the
// HTTP server on a loopback port and fetched with libcurl over HTTP/1.1 and HTTP/2 (TLS):
// index, listing, prefixes, refusals, ranges, conditional requests, types and traversal.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "handler/file.h"
#include "platform/fileserver/file_server.h"
#include "platform/http/server.h"
#include "platform/net/conn_mux.h"
#include "platform/net/event_loops.h"
#include "support/harness.h"
#include "support/test_server.h"

namespace tarvex::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One static server: a tree under a temporary directory, its FileServer behind the HTTP server
// on 127.0.0.1, stopped (listener closed, Serve returned, loops joined) by the destructor.
class StaticSite {
 public:
  // The tree is complete before the server is built, so the first request already finds its files.
  // Member order matters here: root_ is computed from dir_, which is declared above it.
  explicit StaticSite(Protocol protocol) : root_(dir_.path() + "/www") {
    std::filesystem::create_directories(root_ + "/static");
    std::filesystem::create_directories(root_ + "/sub");
    WriteFile(root_ + "/index.html", "<h1>home</h1>");
    // Each byte's value is its own offset, so a range can be read off its body: bytes=2-4 must
    // give "234".
    WriteFile(root_ + "/ten.txt", "0123456789");
    WriteFile(root_ + "/static/site.css", "body{}");
    WriteFile(root_ + "/static/app.js", "let x = 1;");
    WriteFile(root_ + "/sub/index.html", "<p>sub</p>");
    // The eight-byte PNG signature in a file without an extension, so image/png can only come from
    // the content.
    WriteFile(root_ + "/blob", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
    // A legal file name that is also an HTML tag, there to show whether the listing escapes names.
    WriteFile(root_ + "/<script>", "x");
    WriteFile(dir_.path() + "/secret.txt", "TOPSECRET");  // beside the root, never served

    auto files = std::make_shared<handler::FileHandler>(handler::NewFileHandler(root_, ""));
    server_ = std::make_unique<TestServer>(protocol, platform::fileserver::FileServer(files),
                                           platform::http::ServerOptions{}, loops_);
  }

  // Port 0 means that no loopback port was obtained; SetUp checks this before a test sends
  // anything.
  bool ok() const { return server_->port() != 0; }
  int port() const { return server_->port(); }
  const std::string& root() const { return root_; }

  // path_as_is keeps libcurl from collapsing "/../" before it sends the request. Without it the
  // traversal attempts would be cleaned up by the client and never reach the server.
  HttpReply Get(const std::string& path, std::vector<std::string> headers = {},
                const std::string& method = "GET") const {
    return server_->Fetch(path,
                          {.method = method, .headers = std::move(headers), .path_as_is = true});
  }

 private:
  // Declared first and so destroyed last: the tree stays on disk until server_ is gone.
  TempDir dir_;
  std::string root_;
  // The process's loops: they outlive every test, so no context is destroyed while a
  // connection's frames on another loop still refer to it.
  platform::net::EventLoops& loops_ = platform::net::EventLoops::Default();
  // Declared last and so destroyed first, while the files and root_ still exist.
  std::unique_ptr<TestServer> server_;
};

// Each test gets a site of its own, once per protocol, so a test may delete or replace files
// without affecting another.
class StaticTest : public ::testing::TestWithParam<Protocol> {
 protected:
  void SetUp() override {
    site_ = std::make_unique<StaticSite>(GetParam());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a site
    // without a port.
    ASSERT_TRUE(site_->ok()) << "no loopback port";
  }
  // Fetches and also checks the transfer itself. The HTTP version is verified because a fallback
  // to HTTP/1.1 would otherwise let the HTTP/2 runs pass without testing HTTP/2. The checks are
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  HttpReply Get(const std::string& path, std::vector<std::string> headers = {},
                const std::string& method = "GET") {
    auto f = site_->Get(path, std::move(headers), method);
    EXPECT_EQ(f.curl_code, CURLE_OK) << path << ": " << curl_easy_strerror(f.curl_code);
    if (GetParam() == Protocol::kHttp2 && f.curl_code == CURLE_OK) {
      EXPECT_EQ(f.http_version, CURL_HTTP_VERSION_2_0);
    }
    return f;
  }
  std::unique_ptr<StaticSite> site_;
};

TEST_P(StaticTest, RootServesIndexPage) {
  auto r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<h1>home</h1>");
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  // The index page has one address: asking for it by name gives a relative redirect to its
  // directory.
  auto named = Get("/index.html");
  EXPECT_EQ(named.status, 301);
  EXPECT_EQ(named.Header("location"), "./");
}

TEST_P(StaticTest, RootWithoutIndexIsListedHarmlessly) {
  std::filesystem::remove(site_->root() + "/index.html");
  auto r = Get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  // The name is encoded twice over, for two contexts: percent-encoded in the link (%3Cscript%3E)
  // and as HTML entities in the visible text.
  EXPECT_NE(r.body.find("<a href=\"./%3Cscript%3E\">&lt;script&gt;</a>\n"), std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("<script>"), std::string::npos) << "the name never becomes markup";
  // Sorted by name, directories marked with "/".
  auto blob = r.body.find("./blob\""), stat = r.body.find("./static/\""),
       sub = r.body.find("./sub/\""), ten = r.body.find("./ten.txt\"");
  // Offsets in the page stand for the listing order: blob, static/, sub/, ten.txt. The closing
  // quote in each search string pins the end of the name.
  ASSERT_NE(blob, std::string::npos);
  EXPECT_LT(blob, stat);
  EXPECT_LT(stat, sub);
  EXPECT_LT(sub, ten);
}

TEST_P(StaticTest, PrefixIsPartOfTheFileName) {
  auto r = Get("/static/site.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body{}");
  EXPECT_EQ(r.Header("content-type"), "text/css; charset=utf-8");
}

TEST_P(StaticTest, RefusalsAndMissingFiles) {
  struct Case {
    const char* path;
    long status;
    const char* body;
    const char* why;
  } cases[] = {
      {"/sub/", 500, "500 Internal Server Error\n", "a subdirectory, even with an index.html"},
      {"/sub", 500, "500 Internal Server Error\n", "a subdirectory without its slash"},
      {"/static/", 500, "500 Internal Server Error\n", "the prefix's own directory"},
      {"/sub/index.html", 301, "", "redirected to ./ first (which then gives 500)"},
      {"/missing.txt", 404, "404 page not found\n", "no such file"},
      {"/ten.txt/x", 404, "404 page not found\n", "a file used as a directory"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << c.why;
    // The redirect row is checked for its status only; its empty body is not compared.
    if (c.status != 301) {
      EXPECT_EQ(r.body, c.body) << c.path;
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8") << c.path;
      EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.path;
    }
  }
}

TEST_P(StaticTest, TraversalNeverReadsOutsideTheRoot) {
  const char* attempts[] = {
      "/../secret.txt",       "/static/../../secret.txt", "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt", "/..%2fsecret.txt",         "/static/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/..%5csecret.txt",     "/..%5c..%5csecret.txt",    "/%00",
      "/ten.txt%00.png",      "//../secret.txt",
  };
  for (const char* path : attempts) {
    // Calls the site directly, not the fixture's Get, because a failed transfer is an acceptable
    // outcome here: what counts is that no attempt yields the secret or a 200.
    auto r = site_->Get(path);
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos) << path;
    EXPECT_NE(r.status, 200) << path;
    // Aimed at /ten.txt%00.png: the type must not be taken from ".png" while the name is cut at
    // the zero byte and ten.txt is opened.
    EXPECT_NE(r.Header("content-type"), "image/png") << path;
  }
}

TEST_P(StaticTest, ByteRanges) {
  auto one = Get("/ten.txt", {"Range: bytes=2-4"});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "234");
  EXPECT_EQ(one.Header("content-range"), "bytes 2-4/10");

  // "0-0" is the first byte and "-1" the last one, so the parts are 0-0 and 9-9 of 10.
  auto many = Get("/ten.txt", {"Range: bytes=0-0,-1"});
  EXPECT_EQ(many.status, 206);
  EXPECT_TRUE(many.Header("content-type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(many.body.find("Content-Range: bytes 0-0/10\r\n"), std::string::npos);
  EXPECT_NE(many.body.find("Content-Range: bytes 9-9/10\r\n"), std::string::npos);
  // The length covers the whole multipart body, with boundaries and part headers, not just the two
  // bytes asked for.
  EXPECT_EQ(many.Header("content-length"), std::to_string(many.body.size()));

  auto none = Get("/ten.txt", {"Range: bytes=10-"});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.Header("content-range"), "bytes */10");

  // Five hundred one-byte ranges ask for 500 bytes of a 10-byte file, each with part headers of
  // its own.
  std::string hostile = "Range: bytes=";
  for (int i = 0; i < 500; ++i) hostile += "0-0,";
  auto ignored = Get("/ten.txt", {hostile});
  EXPECT_EQ(ignored.status, 200) << "too many ranges: the whole file";
  EXPECT_EQ(ignored.body, "0123456789");
}

TEST_P(StaticTest, ConditionalRequests) {
  auto first = Get("/ten.txt");
  ASSERT_EQ(first.status, 200);
  // The validators depend on when the file was written, so they are read from a first reply; the
  // cases hold only while ten.txt stays unchanged.
  const std::string etag = first.Header("etag");
  const std::string modified = first.Header("last-modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  struct Case {
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {{"If-None-Match: " + etag}, 304},
      {{"If-Modified-Since: " + modified}, 304},
      {{"If-None-Match: \"other\""}, 200},
      {{"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"}, 200},
      {{"If-Match: \"other\""}, 412},
      {{"If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT"}, 412},
      {{"If-Match: " + etag}, 200},
  };
  // The file was written moments ago, so against the year 2000 it counts as modified:
  // If-Modified-Since sends it (200) and If-Unmodified-Since fails (412).
  for (const auto& c : cases) {
    auto r = Get("/ten.txt", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers[0];
    if (c.status == 304) {
      EXPECT_EQ(r.body, "") << c.headers[0];
    }
  }
}

TEST_P(StaticTest, ContentTypesAndHead) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/static/app.js", "text/javascript; charset=utf-8"},
      {"/ten.txt", "text/plain; charset=utf-8"},
      {"/blob", "image/png"},  // no extension: sniffed
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.path).Header("content-type"), c.type) << c.path;
  auto head = Get("/ten.txt", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD reports the length a GET would have, though no body follows.
  EXPECT_EQ(head.Header("content-length"), "10");
}

TEST_P(StaticTest, LargeFileArrivesWhole) {
  // 3 MiB and 7 bytes, 3145735 in all, so blocks of any larger power of two leave a short last
  // one.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The pattern repeats every 26 bytes, which divides no power of two, so a lost, repeated or
  // swapped power-of-two block of data shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  WriteFile(site_->root() + "/big.bin", big);
  auto r = Get("/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(r.body == big);
  auto tail = Get("/big.bin", {"Range: bytes=-5"});
  EXPECT_EQ(tail.body, big.substr(big.size() - 5));
}

// Files change under a running server: each request sees the file as it is at that moment,
// whichever loop thread (and its cache) serves it.
TEST_P(StaticTest, ChangedFilesAreServedAsTheyAreNow) {
  const std::string file = site_->root() + "/live.txt";
  for (int i = 0; i < 6; ++i) {
    // Every version is nine bytes long, so the size alone never reveals a change.
    const std::string content = "version " + std::to_string(i);
    if (i % 2 == 0) {
      WriteFile(file, content);
    } else {  // replaced whole, as a deployment does
      WriteFile(file + ".new", content);
      std::filesystem::rename(file + ".new", file);
    }
    // Repeated because the first fetch may fill a cache that the next ones are served from.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(Get("/live.txt").body, content) << i << "/" << j;
  }
  // A cached copy must not outlive the file.
  std::filesystem::remove(file);
  EXPECT_EQ(Get("/live.txt").status, 404);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StaticTest,
                         ::testing::Values(Protocol::kHttp1, Protocol::kHttp2), ProtocolParamName);

}  // namespace
}  // namespace tarvex::test
