// Request helpers: target parsing and path escaping, cookies, Basic credentials, request-scoped
// values, bodies, and the handler helpers (error reply, StripPrefix, Set-Cookie).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/handler.h"
#include "platform/http/request.h"

namespace tarvex::platform::http {
namespace {

// Exercises target parsing, cookies, credentials, request values, bodies and the small handler
// helpers by calling them directly, with no socket or server. Tables drive the cases that differ
// only in their input; the other tests build a Request, Url or Header by hand and compare the
// result. Coroutines go through runAwaitable, which drives each one to its end on a private
// io_context, and replies land in a RecordingWriter, whose public fields are read afterwards.
template <class T>
T runAwaitable(asio::awaitable<T> a) {
  asio::io_context ctx;
  // The future also carries an exception thrown by the coroutine, so it surfaces in get() and
  // fails the calling test.
  auto f = asio::co_spawn(ctx, std::move(a), asio::use_future);
  // This thread is the only one running the context, so get() before run() would wait forever.
  ctx.run();
  return f.get();
}

// An in-memory writer: records what a handler answers.
class RecordingWriter final : public ResponseWriter {
 public:
  Header& GetHeader() override { return header; }
  Header& GetTrailer() override { return trailer; }
  void WriteHeader(int s) override {
    // Zero means no status yet: the first call wins and later ones change nothing.
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    // A body written without a status counts as 200, which is how the inner handler of the
    // StripPrefix test gets its status.
    if (status == 0) status = 200;
    body += d;
  }
  asio::awaitable<boost::system::error_code> Flush() override {
    co_return boost::system::error_code();
  }
  asio::awaitable<boost::system::error_code> SendFile(int, uint64_t, uint64_t) override {
    co_return boost::system::error_code();
  }
  asio::awaitable<boost::system::error_code> WriteInterim(int, const Header&) override {
    co_return boost::system::error_code();
  }
  int Status() const override { return status; }
  // Stays false even after a write, so code that asks is told the headers can still change.
  bool HeadersSent() const override { return false; }
  bool IsHead() const override { return false; }

  Header header, trailer;
  int status = 0;
  std::string body;
};

TEST(ParseRequestTargetTest, Table) {
  struct Case {
    const char* target;
    // When this is false the string columns are mere fillers: the loop stops before comparing
    // them.
    bool ok;
    const char* scheme;
    const char* host;
    const char* path;
    // Expected only where escaping the decoded path would not give the target's own spelling.
    // "/a%20b" decodes to "/a b" and escapes back to the same text, so this is empty; "/a%2Fb"
    // decodes to "/a/b", which escapes to "/a/b", so the original is kept.
    const char* raw_path;
    // Without the '?', so "/a?" and "/a" both give an empty query and cannot be told apart here.
    const char* query;
  } cases[] = {
      {"/", true, "", "", "/", "", ""},
      {"/a/b?x=1&y", true, "", "", "/a/b", "", "x=1&y"},
      {"/a%20b", true, "", "", "/a b", "", ""},        // escaping round-trips: no raw path
      {"/a%2Fb", true, "", "", "/a/b", "/a%2Fb", ""},  // an escaped slash is kept raw
      {"/%7Euser", true, "", "", "/~user", "/%7Euser", ""},
      {"http://example.com:8080/p?q", true, "http", "example.com:8080", "/p", "", "q"},
      {"*", true, "", "", "*", "", ""},
      {"example.com:443", true, "", "example.com:443", "", "", ""},  // CONNECT form
      {"/bad%zz", false, "", "", "", "", ""},
      {"/bad%2", false, "", "", "", "", ""},
      {"http://user:pw@example.com/", false, "", "", "", "", ""},  // userinfo refused
      {"", false, "", "", "", "", ""},
      {"/a?b=%41&c=?d/e", true, "", "", "/a", "", "b=%41&c=?d/e"},  // query stays escaped
      {"/a?b=%4", false, "", "", "", "", ""},
      {"/a b", false, "", "", "", "", ""},
      {"/a?b c", false, "", "", "", "", ""},
      {"//double/slash", true, "", "", "//double/slash", "", ""},
      {"/a?", true, "", "", "/a", "", ""},
      {"/?q", true, "", "", "/", "", "q"},
      {"/a?%", false, "", "", "", "", ""},
      {"/a\x7f", false, "", "", "", "", ""},
      {"/a?b\x80", false, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    Url url;
    auto ec = ParseRequestTarget(c.target, url);
    EXPECT_EQ(!ec, c.ok) << c.target << " " << ec.message();
    // Leaves out refused targets, and also those that failed unexpectedly, whose parts would only
    // add noise to the failure above.
    if (!c.ok || ec) continue;
    EXPECT_EQ(url.scheme, c.scheme) << c.target;
    EXPECT_EQ(url.host, c.host) << c.target;
    EXPECT_EQ(url.path, c.path) << c.target;
    EXPECT_EQ(url.raw_path, c.raw_path) << c.target;
    EXPECT_EQ(url.raw_query, c.query) << c.target;
  }
}

// A connection parses each request into the Url its last one left: nothing of that one stays.
TEST(ParseRequestTargetTest, ReusedUrlKeepsNothingOfTheLastTarget) {
  Url url;
  // Fills every part, the raw path included because of %2F, so that the next target has something
  // to clear in each. An error code converts to false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(ParseRequestTarget("http://example.com/a%2Fb?q=1", url));
  ASSERT_FALSE(ParseRequestTarget("/next?r", url));
  EXPECT_EQ(url.scheme, "");
  EXPECT_EQ(url.host, "");
  EXPECT_EQ(url.path, "/next");
  EXPECT_EQ(url.raw_path, "");
  EXPECT_EQ(url.raw_query, "r");
  // The target before had a query; one with no '?' at all must clear it too.
  ASSERT_FALSE(ParseRequestTarget("/last", url));
  EXPECT_EQ(url.path, "/last");
  EXPECT_EQ(url.raw_query, "");
}

TEST(UrlTest, EscapingAndRequestUri) {
  EXPECT_EQ(EscapePath("/a b/c?d#e%"), "/a%20b/c%3Fd%23e%25");
  EXPECT_EQ(EscapePath("/keep-._~!$&'()*+,;=:@"), "/keep-._~!$&'()*+,;=:@");
  // Bytes above 0x7F are escaped one by one, in upper-case hex: this two-byte UTF-8 letter becomes
  // two escapes.
  EXPECT_EQ(EscapePath("/\xc3\xa9"), "/%C3%A9");
  Url u;
  // An empty path still gives "/", since a request line needs a target that is not empty.
  EXPECT_EQ(u.RequestURI(), "/");
  u.path = "/a b";
  u.raw_query = "x=1";
  EXPECT_EQ(u.RequestURI(), "/a%20b?x=1");
  // Decodes to the path set above, so the raw form and the escaped path agree.
  u.raw_path = "/a%20b";
  EXPECT_EQ(u.EscapedPath(), "/a%20b");
  u.scheme = "http";
  u.host = "h:1";
  EXPECT_EQ(u.String(), "http://h:1/a%20b?x=1");
}

TEST(RequestTest, CookiesFromEveryCookieLine) {
  Request r;
  r.header.Add("Cookie", "a=1; theme=x;b=\"quoted\"");
  // Only "c=" counts here: an entry needs an '=' and a valid, non-empty name, but its value may be
  // empty.
  r.header.Add("Cookie", "novalue; =empty; bad name=1; c=");
  auto cookies = r.Cookies();
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"theme", "x"}, {"b", "quoted"}, {"c", ""}};
  // Compares order as well: pairs come line by line, left to right, with the quotes round b's
  // value gone.
  EXPECT_EQ(cookies, want);
  std::string v;
  EXPECT_TRUE(r.FindCookie("theme", &v));
  EXPECT_EQ(v, "x");
  EXPECT_FALSE(r.FindCookie("THEME", &v));  // names are case-sensitive
}

TEST(RequestTest, BasicAuth) {
  struct Case {
    const char* header;  // nullptr: no Authorization
    bool ok;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"basic dXNlcjpwYXNz", true, "user", "pass"},       // scheme in any case
      {"Basic dXNlcjpwOmFzcw==", true, "user", "p:ass"},  // only the first ':' splits
      {"Basic OnB3", true, "", "pw"},                     // empty user name
      {"Basic dXNlcnBhc3M=", false, "", ""},              // no ':'
      {"Basic !!!!", false, "", ""},                      // bad base64
      {"Basic dXNlcjpwYXNz=", false, "", ""},             // bad length
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basic", false, "", ""},
      {nullptr, false, "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    // With nullptr the field is absent altogether, which differs from a field with an empty value.
    if (c.header) r.header.Set("Authorization", c.header);
    std::string user, password;
    EXPECT_EQ(r.BasicAuth(&user, &password), c.ok) << (c.header ? c.header : "(none)");
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

// KeyA and KeyB have the same layout, so only their type can tell their keys apart.
struct KeyA {
  const char* value;
};
struct KeyB {
  const char* value;
};

TEST(RequestTest, ValuesAreKeyedByTypeAndSharedUntilSet) {
  Request r;
  r.SetValue(KeyA{"data"}, 1);
  EXPECT_EQ(std::any_cast<int>(*r.Value(KeyA{"data"})), 1);
  EXPECT_EQ(r.Value(KeyB{"data"}), nullptr);  // another key type finds nothing
  EXPECT_EQ(r.Value(KeyA{"other"}), nullptr);
  // The copy starts with the same values, but setting one in it must not show through in the
  // original: r keeps 1 while copy reads 2.
  Request copy = r;
  copy.SetValue(KeyA{"data"}, 2);
  EXPECT_EQ(std::any_cast<int>(*r.Value(KeyA{"data"})), 1);
  EXPECT_EQ(std::any_cast<int>(*copy.Value(KeyA{"data"})), 2);
  r.ClearValues();
  EXPECT_EQ(r.Value(KeyA{"data"}), nullptr);
}

TEST(BodyTest, ReadAllHonoursTheLimit) {
  auto body = NewMemoryBody("0123456789");
  // The limit is inclusive: ten bytes pass with a limit of 10. With 9 the read fails with
  // message_size instead of returning a shortened body.
  auto all = runAwaitable(ReadAll(*body, 10));
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, "0123456789");

  // The temporary body lives until the end of this full expression, and runAwaitable finishes the
  // read within it.
  auto over = runAwaitable(ReadAll(*NewMemoryBody("0123456789"), 9));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), boost::system::errc::message_size);

  auto empty = NewMemoryBody();
  // The empty body is a real object with a non-null buffer, so callers need no special case for
  // it.
  ASSERT_NE(empty->Buffered(), nullptr);
  EXPECT_EQ(*runAwaitable(ReadAll(*empty, 0)), "");
}

// A reused request's body becomes the empty one whatever it was: a body with bytes, none at
// all, or the empty one already (which stays the very same).
TEST(BodyTest, ResetToEmptyBodyLeavesNothingOfTheLastBody) {
  // The pointer comparison below holds only if NewMemoryBody() hands out one shared object for the
  // empty body.
  const BodyPtr empty = NewMemoryBody();
  for (BodyPtr body : {NewMemoryBody("left over"), BodyPtr(), NewMemoryBody()}) {
    ResetToEmptyBody(body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body, empty);
    EXPECT_EQ(*runAwaitable(ReadAll(*body, 100)), "");
  }
}

TEST(HandlerTest, ErrorReplyReplacesLengthAndType) {
  RecordingWriter w;
  // Stands for headers prepared for a different reply. If 999 stayed, it would announce far more
  // bytes than the short error text has.
  w.GetHeader().Set("Content-Length", "999");
  w.GetHeader().Set("Content-Type", "text/html");
  Error(w, "Unauthorized.", 401);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, "Unauthorized.\n");
  EXPECT_EQ(w.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.header.Has("Content-Length"));
  // A fresh writer is needed, because w already holds a status and would ignore the 404.
  RecordingWriter nf;
  NotFound(nf);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
}

TEST(HandlerTest, StripPrefix) {
  struct Case {
    const char* path;
    const char* raw_path;
    int status;
    // Null marks the cases where the inner handler must not be reached. Stripping "/api" from
    // "/api" itself leaves an empty path, not "/".
    const char* seen_path;
    const char* seen_raw;
  } cases[] = {
      {"/api/config", "", 200, "/config", ""},           {"/api", "", 200, "", ""},
      {"/api/a/b", "/api/a%2Fb", 200, "/a/b", "/a%2Fb"}, {"/other", "", 404, nullptr, nullptr},
      {"/api/x", "/apx", 404, nullptr, nullptr},  // raw path must match too
  };
  for (const Case& c : cases) {
    std::string seen_path, seen_raw;
    bool called = false;
    // The captures are locals of this loop turn; they outlive the coroutine because runAwaitable
    // returns only once it has finished.
    auto inner = HandlerFunc([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      called = true;
      seen_path = r.url.path;
      seen_raw = r.url.raw_path;
      w.Write("ok");
      co_return;
    });
    auto h = StripPrefix("/api", inner);
    Request r;
    r.url.path = c.path;
    r.url.raw_path = c.raw_path;
    RecordingWriter w;
    runAwaitable(h->ServeHTTP(w, r));
    EXPECT_EQ(w.status, c.status) << c.path;
    EXPECT_EQ(called, c.seen_path != nullptr) << c.path;
    if (called) {
      EXPECT_EQ(seen_path, c.seen_path);
      EXPECT_EQ(seen_raw, c.seen_raw);
      EXPECT_EQ(r.url.path, c.path);  // the caller's request is unchanged
    }
  }
}

TEST(HandlerTest, SetCookieFormattingAndNames) {
  EXPECT_EQ(FormatSetCookie("s", "1"), "s=1");
  EXPECT_EQ(FormatSetCookie("s", "a b,c"), "s=\"a b,c\"");
  // The semicolon, CR and LF are dropped, so the value can neither start an attribute nor a new
  // header line. The space that remains is what calls for the quotes.
  EXPECT_EQ(FormatSetCookie("s", "x;\r\nSet-Cookie: evil"), "s=\"xSet-Cookie: evil\"");
  // A quote or backslash is dropped, not escaped, and what is left needs no quoting.
  EXPECT_EQ(FormatSetCookie("s", "x\"y\\z"), "s=xyz");
  EXPECT_EQ(FormatSetCookie("bad name", "1"), "");  // nothing rather than an injection
  EXPECT_EQ(FormatSetCookie("", "1"), "");

  Header h;
  h.Add("Set-Cookie", "s=1; Path=/");
  h.Add("Set-Cookie", " S =2");
  h.Add("Set-Cookie", "novalue");
  h.Add("Set-Cookie", "=x");
  h.Add("Other", "t=3");
  // A name is the text before '=', trimmed, with its case kept, so " S =2" gives "S" beside "s".
  // Lines with no '=' or an empty name are skipped, as are other header fields.
  EXPECT_EQ(SetCookieNames(h), (std::vector<std::string>{"s", "S"}));
}

TEST(HandlerTest, StatusText) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  // A code with no known reason gives an empty text, not an error.
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace tarvex::platform::http
