// Unit tests of the static file server: path cleaning, Range parsing, conditional requests,
// content types, redirects, index pages, listings and error replies, over an in-memory file
// system, answered into a recording writer. Real files: fileserver_os_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fileserver/conditional.h"
#include "platform/fileserver/file_server.h"
#include "platform/fileserver/file_system.h"
#include "platform/fileserver/mime_types.h"
#include "platform/fileserver/path.h"
#include "platform/fileserver/range.h"
#include "platform/http/date.h"
#include "unit/fileserver_test_support.h"

namespace {

namespace asio = boost::asio;
namespace sys = boost::system;
namespace fs = tarvex::platform::fileserver;
namespace http = tarvex::platform::http;

using namespace fileserver_test;

// The HTTP dates written out in the tests hang on this value: 22:13:20 is this very second and
// 22:13:19 the second before it. Changing it means changing those strings and the third tag in
// MakeETagTest.
constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// Files and directories held in memory, keyed by cleaned name; errors can be planted.
class MemoryFs final : public fs::FileSystem {
 public:
  // Names are stored as given and Open looks them up by exact match, so they must be in cleaned
  // form: "/docs", not "/docs/". Adding the same name again replaces the content.
  void AddFile(const std::string& name, std::string content) { files_[name] = std::move(content); }
  void AddDir(const std::string& name) { dirs_.insert(name); }
  // A planted error wins over a file or directory of the same name and stays until another is
  // planted for that name.
  void FailWith(const std::string& name, sys::error_code ec) { errors_[name] = ec; }
  // The list is a live reference that grows with each Open and is not reset, so a test that wants
  // the opens of one request must note the size before it.
  const std::vector<std::string>& opened() const { return opened_; }

  // The name is recorded before any look-up, so failed opens are in the list too. Planted errors
  // are looked at first, then files, then directories, and what is left is "no such file". Files
  // and directories both carry kMtime as their modification time, which is what the Last-Modified
  // and ETag checks expect.
  sys::result<fs::FilePtr> Open(const std::string& name) override {
    opened_.push_back(name);
    if (auto e = errors_.find(name); e != errors_.end()) return e->second;
    fs::FileInfo info;
    info.name = fs::BaseName(name);
    info.mtime.tv_sec = kMtime;
    if (auto f = files_.find(name); f != files_.end()) return fs::NewMemoryFile(info, f->second);
    if (dirs_.count(name)) return fs::NewMemoryDir(info, children(name));
    return sys::errc::make_error_code(sys::errc::no_such_file_or_directory);
  }

 private:
  // Finds the direct children of a directory by comparing prefixes over all names. For "/docs" the
  // prefix is "/docs/", so "/docs/b.css" gives "b.css", while "/docs/x/y" leaves "x/y" and is
  // skipped for its slash. The root is a special case because "/" plus "/" would match nothing.
  // Files come first and then directories, each group in name order, so the result as a whole is
  // not one sorted list.
  std::vector<fs::FileInfo> children(const std::string& dir) {
    std::string prefix = dir == "/" ? "/" : dir + "/";
    std::vector<fs::FileInfo> out;
    auto child = [&](const std::string& name, bool is_dir) {
      // The second test keeps the root from listing itself, since "/" starts with its own prefix.
      if (!name.starts_with(prefix) || name == dir) return;
      std::string rest = name.substr(prefix.size());
      if (rest.empty() || rest.find('/') != std::string::npos) return;
      fs::FileInfo info;
      info.name = rest;
      info.is_dir = is_dir;
      info.is_regular = !is_dir;
      out.push_back(info);
    };
    for (auto& [name, content] : files_) child(name, false);
    for (auto& name : dirs_) child(name, true);
    return out;
  }

  std::map<std::string, std::string> files_;
  std::set<std::string> dirs_;
  std::map<std::string, sys::error_code> errors_;
  std::vector<std::string> opened_;
};

class FileServerTest : public ::testing::Test {
 protected:
  // The server is built from mem_, so mem_ has to be declared before server_: members are
  // initialised in order of declaration. Both hold the same MemoryFs, so files a test adds later
  // are served as well. The root has an index page and "/docs" has none, which gives one directory
  // of each kind.
  FileServerTest() : mem_(std::make_shared<MemoryFs>()), server_(fs::FileServer(mem_)) {
    mem_->AddDir("/");
    mem_->AddFile("/a.txt", "0123456789");
    mem_->AddFile("/index.html", "<p>home</p>");
    mem_->AddDir("/docs");
    mem_->AddFile("/docs/b.css", "body{}");
  }
  // Sends one request to the fixture's server and returns the recorded reply. Header fields go in
  // as a list of pairs, so their order is kept for the tests that depend on it.
  Reply Get(std::string path, std::vector<std::pair<std::string, std::string>> h = {},
            std::string method = "GET") {
    return serve(server_, makeRequest(std::move(path), std::move(h), std::move(method)));
  }
  // Builds the tag the server should send for a file in MemoryFs. It depends on the length of the
  // content and on kMtime, not on the bytes: for ten bytes it is "17979cfe362a0000-a", so two
  // files of equal length share a tag here.
  std::string ETagOf(const std::string& content) {
    fs::FileInfo info;
    info.size = content.size();
    info.mtime.tv_sec = kMtime;
    return fs::MakeETag(info);
  }

  std::shared_ptr<MemoryFs> mem_;
  http::HandlerPtr server_;
};

// --- Names ---

TEST(CleanPathTest, ResolvesLexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},                             // empty is the current directory
      {"/", "/"},                            // the root keeps its slash
      {"//a//b/", "/a/b"},                   // repeated and trailing slashes go
      {"/a/./b/.", "/a/b"},                  // "." elements go
      {"/a/../../b", "/b"},                  // ".." never climbs above "/"
      {"/..", "/"},                          // not even alone
      {"a/../..", ".."},                     // a relative path keeps the ".." it cannot resolve
      {"../../a/..", "../.."},               // leading ".." elements are never popped
      {"a/b/../c", "a/c"},                   // ".." takes back the element before it
      {"/a\\..\\b", "/a\\..\\b"},            // a backslash is an ordinary byte, not a separator
      {"/srv/www/a.txt", "/srv/www/a.txt"},  // already clean: unchanged
      {"a/b", "a/b"},
      {"/a/b/..", "/a"},       // a clean-looking front with a ".." at the end
      {"/..a/b.", "/..a/b."},  // dots inside a name are ordinary
      {"./a", "a"},
      {"a//b", "a/b"},
      {".", "."},  // "." and ".." alone, and as the last element
      {"..", ".."},
      {"/.", "/"},
      {"a/b/.", "a/b"},
      {"/.a/b./c..", "/.a/b./c.."},  // an element that starts or ends with a dot is a name
  };
  for (const auto& c : cases) EXPECT_EQ(fs::CleanPath(c.in), c.want) << "in: " << c.in;
  // A trailing slash on the first part does not double the separator, and an empty second part
  // leaves the first without a slash at its end.
  EXPECT_EQ(fs::JoinPath("/srv/www/", "x"), "/srv/www/x");
  EXPECT_EQ(fs::JoinPath("/srv/www", ""), "/srv/www");
  // Joined into a string that held a longer path before: nothing of it stays.
  std::string reused = "/a/much/longer/path/from/before";
  // The rows run in order into the same string, so each one starts from the result of the row
  // before. A ".." in the second part can take back elements of the first: "/srv" with "../x"
  // gives "/x". Two empty parts give an empty string, unlike CleanPath, which turns an empty path
  // into ".".
  for (const auto& [a, b, want] :
       std::vector<std::array<std::string, 3>>{{"/srv", "x/y", "/srv/x/y"},
                                               {"/srv", "../x", "/x"},
                                               {"", "", ""},
                                               {"", "a//b", "a/b"},
                                               // The same root again and again, with names
                                               // that need cleaning between clean ones.
                                               {"/srv", "a.txt", "/srv/a.txt"},
                                               {"/srv", "a.txt", "/srv/a.txt"},
                                               {"/srv", "/a.txt", "/srv/a.txt"},
                                               {"/srv", "a/../../b", "/b"},
                                               {"/srv", "a/", "/srv/a"},
                                               {"/srv", ".", "/srv"},
                                               {"/srv", "..", "/"},
                                               {"/srv/", "a", "/srv/a"},
                                               {"/", "a", "/a"},
                                               {"/", "a", "/a"},
                                               {"/srv/.", "a", "/srv/a"},
                                               {"/srv/.", "a", "/srv/a"},
                                               {"srv", "a", "srv/a"},
                                               {"/srv", "a", "/srv/a"}}) {
    // The target is deliberately not cleared between rows, since replacing whatever it held is
    // part of what is tested.
    fs::JoinPathTo(reused, a, b);
    EXPECT_EQ(reused, want) << a << " + " << b;
  }
  // A trailing slash is skipped before the last element is taken, and the root, which has no
  // element, is its own base name.
  EXPECT_EQ(fs::BaseName("/a/b/"), "b");
  EXPECT_EQ(fs::BaseName("/"), "/");
}

// --- Range header ---

TEST(ParseRangeTest, Table) {
  using S = fs::RangeStatus;
  using R = std::vector<fs::ByteRange>;
  // The three statuses other than kSatisfiable lead to different replies, as RangeOutcomes shows:
  // kUnsatisfiable becomes 416, while kInvalid and kIgnore both fall back to the whole file with
  // 200.
  struct Case {
    const char* header;
    uint64_t size;
    S status;
    // Each pair is a start and a length, not a first and a last byte. "bytes=8-100" over ten bytes
    // is clamped to last byte 9 and gives {8, 2}; "bytes=-3" starts at 10 - 3 = 7 and gives {7,
    // 3}.
    R ranges;
    const char* why;
  } cases[] = {
      {"bytes=0-4", 10, S::kSatisfiable, {{0, 5}}, "first five bytes"},
      {"bytes=5-", 10, S::kSatisfiable, {{5, 5}}, "open-ended to the end"},
      {"bytes=-3", 10, S::kSatisfiable, {{7, 3}}, "suffix: the last three"},
      {"bytes=-30", 10, S::kSatisfiable, {{0, 10}}, "suffix longer than the file is all of it"},
      {"bytes=8-100", 10, S::kSatisfiable, {{8, 2}}, "last clamped to the end"},
      {"bytes=9-9", 10, S::kSatisfiable, {{9, 1}}, "the last byte alone"},
      {"BYTES=0-0", 10, S::kSatisfiable, {{0, 1}}, "the unit is case-insensitive"},
      {"bytes= 0-1 , 4-5", 10, S::kSatisfiable, {{0, 2}, {4, 2}}, "OWS around elements"},
      {"bytes=0-1,,", 10, S::kSatisfiable, {{0, 2}}, "empty list elements do not count"},
      {"bytes=4-5,0-1", 10, S::kSatisfiable, {{4, 2}, {0, 2}}, "request order is kept"},
      {"bytes=0-1,20-30", 10, S::kSatisfiable, {{0, 2}}, "unsatisfiable part dropped"},
      {"bytes=10-", 10, S::kUnsatisfiable, {}, "starts at the end"},
      {"bytes=-0", 10, S::kUnsatisfiable, {}, "empty suffix selects nothing"},
      {"bytes=0-", 0, S::kUnsatisfiable, {}, "nothing to select in an empty file"},
      {"bytes=99999999999999999999999-", 10, S::kUnsatisfiable, {}, "huge first saturates"},
      {"bytes=0-99999999999999999999999", 10, S::kSatisfiable, {{0, 10}}, "huge last clamps"},
      {"bytes=5-4", 10, S::kInvalid, {}, "last before first"},
      {"bytes=a-b", 10, S::kInvalid, {}, "not digits"},
      {"bytes=-", 10, S::kInvalid, {}, "neither end"},
      {"bytes=1-2;", 10, S::kInvalid, {}, "trailing junk"},
      {"bytes=", 10, S::kInvalid, {}, "no ranges at all"},
      {"bytes", 10, S::kInvalid, {}, "no '='"},
      {"items=0-1", 10, S::kIgnore, {}, "unknown unit is ignored (RFC 9110 14.2)"},
      {"bytes=0-5,3-8", 10, S::kIgnore, {}, "overlapping ranges"},
      {"bytes=0-9,-10", 10, S::kIgnore, {}, "ranges adding up to more than the file"},
  };
  for (const auto& c : cases) {
    auto got = fs::ParseRange(c.header, c.size);
    EXPECT_EQ(got.status, c.status) << c.header << ": " << c.why;
    // The ranges are compared for the failing statuses too, so a header that is refused must leave
    // the list empty rather than half filled.
    EXPECT_EQ(got.ranges, c.ranges) << c.header << ": " << c.why;
  }
}

TEST(ParseRangeTest, TooManyRangesAreIgnoredWithoutParsingThemAll) {
  std::string many = "bytes=";
  // Makes one hundred ranges of one byte each, 0-0 to 99-99. They do not overlap and cover 100 of
  // 1000 bytes, so neither of those rules can cause kIgnore and the count alone decides. The comma
  // left at the end is an empty element and does not count.
  for (int i = 0; i < 100; ++i) many += std::to_string(i) + "-" + std::to_string(i) + ",";
  EXPECT_EQ(fs::ParseRange(many, 1000).status, fs::RangeStatus::kSatisfiable);
  // The 101st range tips it over, and everything after it (even garbage) is never looked at.
  std::string hostile = many + "100-100," + std::string(100000, 'x');
  // Had the tail of x's been parsed, the answer would be kInvalid, as for any element that is not
  // digits. kIgnore shows that the limit was applied first.
  EXPECT_EQ(fs::ParseRange(hostile, 1000).status, fs::RangeStatus::kIgnore);
}

// --- Serving ranges ---

TEST_F(FileServerTest, SingleRangeIs206WithContentRange) {
  // Both ends of a range are inclusive, so 2-4 is three bytes. Content-Length counts the part that
  // is sent, while the number after the slash in Content-Range is the size of the whole file.
  auto r = Get("/a.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "234");
  EXPECT_EQ(r.header.Get("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(r.header.Get("Content-Length"), "3");
  EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
}

TEST_F(FileServerTest, MultipleRangesAreMultipartByteranges) {
  // The second range is a suffix: the last two of ten bytes, which the part header has to spell
  // out as 8-9.
  auto r = Get("/a.txt", {{"Range", "bytes=0-1,-2"}});
  ASSERT_EQ(r.status, 206);
  std::string type = r.header.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is chosen by the server, so it is read back from the header and the expected body
  // is built around it.
  std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  // The first delimiter has no line break before it, later ones start with CRLF, and the closing
  // one ends in two more dashes. Each part repeats the file's own type, because the reply's
  // Content-Type is taken by the multipart label.
  std::string want = "--" + b +
                     "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n01\r\n--" +
                     b +
                     "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n89\r\n--" +
                     b + "--\r\n";
  EXPECT_EQ(r.body, want);
  // The length covers delimiters and part headers as well, not just the four bytes taken from the
  // file.
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(want.size()));
}

TEST_F(FileServerTest, RangeOutcomes) {
  // A range that is not honoured is not an error: those rows expect 200 with all ten bytes, so a
  // client that asked for a part still gets a usable reply. Past the end of the file is the
  // exception, with 416.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    std::string body;
    const char* why;
  } cases[] = {
      {{{"Range", "bytes=20-"}},
       "GET",
       416,
       "416 Requested Range Not Satisfiable\n",
       "past the end"},
      {{{"Range", "bytes=5-1"}}, "GET", 200, "0123456789", "invalid spec: whole file"},
      {{{"Range", "bytes=0-5,3-8"}}, "GET", 200, "0123456789", "overlap: whole file"},
      {{{"Range", "bytes=0-1"}}, "POST", 200, "0123456789", "ranges are defined for GET only"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}},
       "GET",
       200,
       "0123456789",
       "If-Range tag differs"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:19 GMT"}},
       "GET",
       200,
       "0123456789",
       "If-Range date is not exactly Last-Modified"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}},
       "GET",
       206,
       "01",
       "If-Range date equals Last-Modified"},
  };
  for (const auto& c : cases) {
    auto r = Get("/a.txt", c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << c.why;
    EXPECT_EQ(r.body, c.body) << c.why;
  }
  auto r = Get("/a.txt", {{"Range", "bytes=20-"}});
  // With no range to name, the header has a star in its place and still tells the client the
  // current size.
  EXPECT_EQ(r.header.Get("Content-Range"), "bytes */10");
  auto tagged = Get("/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", ETagOf("0123456789")}});
  EXPECT_EQ(tagged.status, 206) << "If-Range with the current strong tag";
}

// --- Conditional requests ---

TEST_F(FileServerTest, ConditionalRequests) {
  const std::string tag = ETagOf("0123456789");
  // One second before the file's modification time, against exactly that time below. HTTP dates
  // have no finer unit than the second, so these two are the closest values on either side of the
  // "modified since" decision.
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string at = "Tue, 14 Nov 2023 22:13:20 GMT";
  // All rows ask for the same file, so the outcome depends on the fields and the method alone.
  // Where two fields are sent, they are chosen to disagree, so that the status shows which one was
  // obeyed: a matching If-Match with a failing If-Unmodified-Since gives 200, so the date was not
  // used.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    const char* why;
  } cases[] = {
      {{}, "GET", 200, "unconditional"},
      {{{"If-None-Match", tag}}, "GET", 304, "tag matches"},
      {{{"If-None-Match", "W/" + tag}}, "GET", 304, "weak comparison for If-None-Match"},
      {{{"If-None-Match", "\"x\", " + tag}}, "HEAD", 304, "any tag of the list"},
      {{{"If-None-Match", "*"}}, "GET", 304, "star matches an existing file"},
      {{{"If-None-Match", "\"x\""}}, "GET", 200, "tag differs"},
      {{{"If-None-Match", tag}}, "POST", 412, "a match on another method fails"},
      {{{"If-Modified-Since", at}}, "GET", 304, "not modified since"},
      {{{"If-Modified-Since", before}}, "GET", 200, "modified since"},
      {{{"If-Modified-Since", "yesterday"}}, "GET", 200, "invalid date is ignored"},
      {{{"If-Modified-Since", at}}, "POST", 200, "If-Modified-Since only for GET and HEAD"},
      {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}},
       "GET",
       200,
       "If-None-Match takes precedence over If-Modified-Since"},
      {{{"If-Match", tag}}, "GET", 200, "If-Match passes"},
      {{{"If-Match", "\"x\""}}, "GET", 412, "If-Match fails"},
      {{{"If-Match", "W/" + tag}}, "GET", 412, "If-Match compares strongly"},
      {{{"If-Match", "*"}}, "GET", 200, "If-Match star"},
      {{{"If-Unmodified-Since", before}}, "GET", 412, "modified after the date"},
      {{{"If-Unmodified-Since", at}}, "GET", 200, "unmodified since"},
      {{{"If-Match", tag}, {"If-Unmodified-Since", before}},
       "GET",
       200,
       "If-Match takes precedence over If-Unmodified-Since"},
      {{{"If-Match", "\"x\""}, {"If-None-Match", "\"y\""}}, "GET", 412, "If-Match is first"},
      {{{"if-none-match", tag}}, "GET", 304, "a name in lower case (as HTTP/2 sends it)"},
      {{{"Accept", "*/*"}, {"Iffy", tag}, {"If-None-Match", tag}},
       "GET",
       304,
       "a precondition after other fields, one of them named like it"},
      {{{"Iffy", "\"x\""}, {"If", "x"}}, "GET", 200, "names that are no precondition"},
  };
  for (const auto& c : cases) {
    auto r = Get("/a.txt", c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << c.why;
    // A 304 tells the client to use the copy it has, so it must not describe a body. The tag
    // stays, since it names the copy that is still current.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "") << c.why;
      EXPECT_FALSE(r.header.Has("Content-Type")) << c.why;
      EXPECT_FALSE(r.header.Has("Content-Length")) << c.why;
      EXPECT_FALSE(r.header.Has("Last-Modified")) << "an ETag makes it redundant: " << c.why;
      EXPECT_EQ(r.header.Get("ETag"), tag) << c.why;
    }
  }
}

// The time is counted in nanoseconds and written in lower-case hex without leading zeros: 1 s and
// 5 ns is 1000000005, or 3b9aca05, and size 1024 is 400. The quotes belong to the tag. The last
// row needs more than 32 bits for both numbers.
TEST(MakeETagTest, HexOfModificationNanosecondsAndSize) {
  struct Case {
    std::timespec mtime;
    uint64_t size;
    const char* tag;
  } cases[] = {
      {{0, 0}, 0, "\"0-0\""},
      {{1, 5}, 1024, "\"3b9aca05-400\""},
      {{kMtime, 999999999}, 0xffffffffffULL, "\"17979cfe71c4c9ff-ffffffffff\""},
  };
  for (const auto& c : cases) {
    fs::FileInfo info;
    info.mtime = c.mtime;
    info.size = c.size;
    EXPECT_EQ(fs::MakeETag(info), c.tag);
  }
}

TEST_F(FileServerTest, ValidatorsOnAFullReply) {
  auto r = Get("/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.header.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.header.Get("ETag"), ETagOf("0123456789"));
  EXPECT_EQ(r.header.Get("Content-Length"), "10");
  // HTTP/1 writes the names as they are kept: each in its canonical form ("Etag").
  ASSERT_GE(r.header.Fields().size(), 5u);
  // The size check above keeps this loop from passing on an empty header. Look-ups such as
  // Get("ETag") find the field although it is kept as "Etag", so the spelling has to be checked on
  // the stored names.
  for (const auto& [name, value] : r.header.Fields()) {
    EXPECT_EQ(name, http::CanonicalHeaderKey(name));
  }
}

// The thread keeps the last tag and length it made: files asked for in turn, and a range of
// one of them, must each get their own.
TEST_F(FileServerTest, EachReplyInTurnHasItsOwnLengthAndTag) {
  mem_->AddFile("/empty", "");
  mem_->AddFile("/k.txt", std::string(1024, 'k'));
  struct Case {
    // The tag is given by the content it is made from. For the range row that is the whole file
    // and not the three bytes sent, because a tag identifies the file and must be the same for
    // each part of it.
    std::string path, range, length, tag_of;
  };
  // Neighbouring rows differ in what may be reused: the fourth and fifth are the same file with
  // the same tag but lengths 3 and 10, while the others change both. The empty file checks that a
  // length of zero is not taken for "nothing kept yet".
  const Case cases[] = {
      {"/a.txt", "", "10", "0123456789"},
      {"/empty", "", "0", ""},
      {"/k.txt", "", "1024", std::string(1024, 'k')},
      {"/a.txt", "bytes=2-4", "3", "0123456789"},
      {"/a.txt", "", "10", "0123456789"},
      {"/empty", "", "0", ""},
  };
  // The second round begins with whatever the first one left behind, and so also covers the step
  // from the last row back to the first.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      std::vector<std::pair<std::string, std::string>> h;
      if (!c.range.empty()) h.emplace_back("Range", c.range);
      auto r = Get(c.path, h);
      EXPECT_EQ(r.status, c.range.empty() ? 200 : 206) << c.path << " " << c.range;
      EXPECT_EQ(r.header.Get("Content-Length"), c.length) << c.path << " " << c.range;
      EXPECT_EQ(r.body.size(), std::stoul(c.length)) << c.path << " " << c.range;
      EXPECT_EQ(r.header.Get("ETag"), ETagOf(c.tag_of)) << c.path << " " << c.range;
    }
  }
}

TEST_F(FileServerTest, HeadHasTheHeadersOfGetAndNoBody) {
  auto r = Get("/a.txt", {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The length is that of the body a GET would send, although nothing follows the headers here.
  EXPECT_EQ(r.header.Get("Content-Length"), "10");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

// --- Content types ---

TEST_F(FileServerTest, ContentTypeFromExtensionElseSniffed) {
  struct Case {
    // Content with bytes that are not text is built with an explicit length, because the binary
    // sample starts with a NUL and would otherwise come out empty. The bytes of "/p.png" do not
    // fit its name on purpose: sniffing them would give another type.
    std::string name, content, type;
    const char* why;
  } cases[] = {
      {"/s.css", "body{}", "text/css; charset=utf-8", "built-in table"},
      {"/m.JS", "x=1", "text/javascript; charset=utf-8", "extension case is ignored"},
      {"/p.png", "not really", "image/png", "the extension wins over the bytes"},
      {"/page", "<!DOCTYPE html><p>x", "text/html; charset=utf-8", "no extension: sniffed"},
      {"/img", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png", "sniffed signature"},
      {"/blob.zzzunknown", std::string("\x00\x01\x02", 3), "application/octet-stream",
       "unknown extension: sniffed binary"},
      {"/archive.tar.gz", "x", "application/gzip", "the last extension counts"},
  };
  // The files are all added before the first request, so names in the table must be unique; a
  // repeated one would replace the earlier content.
  for (const auto& c : cases) mem_->AddFile(c.name, c.content);
  for (const auto& c : cases) {
    auto r = Get(c.name);
    EXPECT_EQ(r.status, 200) << c.why;
    EXPECT_EQ(r.header.Get("Content-Type"), c.type) << c.why;
    EXPECT_EQ(r.body, c.content) << c.why;
  }
}

TEST(MimeTypesTest, ParsesSystemTableFormat) {
  // Keys come out with a leading dot and in lower case, so "THG2" is found as ".thg2". An
  // extension listed twice keeps its first type. Lines without an extension add nothing, which
  // leaves three entries: .thg, .thg2 and .dup.
  auto table = fs::ParseMimeTypes(
      "# comment line\n"
      "application/x-thing\tthg THG2  # trailing comment\n"
      "text/x-first\tdup\n"
      "text/x-second\tdup\n"
      "application/no-extensions\n"
      "garbage\n");
  EXPECT_EQ(table.at(".thg"), "application/x-thing");
  EXPECT_EQ(table.at(".thg2"), "application/x-thing");
  EXPECT_EQ(table.at(".dup"), "text/x-first");
  EXPECT_EQ(table.size(), 3u);
  // A dot in a directory name does not count; the extension is looked for in the last element.
  EXPECT_EQ(fs::Extension("/a.b/c"), "");
  EXPECT_EQ(fs::Extension("/a/b.tar.gz"), ".gz");
}

TEST(MimeTypesTest, EachLookupAnswersForItsOwnExtension) {
  // In this order, a thread's kept answer would leak into the next look-up if it were matched
  // loosely: the same length, the same name in another case, an unknown one between known ones.
  const std::pair<std::string_view, std::string_view> lookups[] = {
      {".css", "text/css; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".CSS", "text/css; charset=utf-8"},
      {".zzzunknown", ""},
      {".zzzunknown", ""},
      {".txt", "text/plain; charset=utf-8"},
      {".tx", ""},
      {".txt", "text/plain; charset=utf-8"},
      {"", ""},
      {".txt", "text/plain; charset=utf-8"},
  };
  // An unknown extension is answered with an empty type rather than a default one, so the caller
  // can tell that it has to find the type another way.
  for (const auto& [ext, type] : lookups) EXPECT_EQ(fs::TypeByExtension(ext), type) << ext;
}

// --- Redirects, index pages, listings ---

TEST_F(FileServerTest, Redirects) {
  // The locations are relative and are resolved by the client against the URL it asked for:
  // "docs/" from "/docs" leads to "/docs/", "./" from "/docs/index.html" to "/docs/", and
  // "../a.txt" from "/a.txt/" to "/a.txt".
  struct Case {
    const char* path;
    const char* location;
    const char* why;
  } cases[] = {
      {"/index.html", "./", "the index page by name goes to its directory"},
      {"/docs/index.html", "./", "also below the root, before anything is opened"},
      {"/docs", "docs/", "a directory without its slash"},
      {"/docs?x=1", "docs/?x=1", "the query is kept"},
      {"/a.txt/", "../a.txt", "a file with a trailing slash"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, 301) << c.why;
    EXPECT_EQ(r.header.Get("Location"), c.location) << c.why;
  }
  // The list spans all five requests. "/docs" is there twice because the query is not part of the
  // name, and "/a.txt/" is opened without its slash, which is how the server finds out that it is
  // a file.
  EXPECT_EQ(mem_->opened(), (std::vector<std::string>{"/docs", "/docs", "/a.txt"}))
      << "the index.html redirects open nothing";
}

TEST_F(FileServerTest, RedirectLocationCannotBeSplitOrMadeAbsolute) {
  // These have to be directories: asking for one without its trailing slash makes the server put
  // the name itself into Location.
  mem_->AddDir("/x\r\nSet-Cookie: a=b");
  mem_->AddDir("/http:evil.example");
  auto split = Get("/x\r\nSet-Cookie: a=b");
  EXPECT_EQ(split.status, 301);
  // CR and LF are escaped, so the value stays on one header line and the rest of the name cannot
  // become a field of its own.
  EXPECT_EQ(split.header.Get("Location"), "x%0D%0ASet-Cookie%3A%20a=b/");
  auto scheme = Get("/http:evil.example");
  // With a bare colon, "http:" at the front would be read as a scheme. Escaped, the whole value is
  // a relative path.
  EXPECT_EQ(scheme.header.Get("Location"), "http%3Aevil.example/");
}

TEST_F(FileServerTest, RootServesItsIndexPage) {
  auto r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>home</p>");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  // The directory is opened first and its index page second, within the same request and without a
  // redirect.
  EXPECT_EQ(mem_->opened(), (std::vector<std::string>{"/", "/index.html"}));
}

// A File that keeps no status of its own answers only through Stat(), which can fail.
class AskedFile final : public fs::File {
 public:
  // Takes over the inner file and passes reads on to it. Only Stat() can be made to fail, so an
  // error reply in the test below comes from the missing status and not from unreadable content.
  AskedFile(fs::FilePtr inner, bool stat_fails) : inner_(std::move(inner)), fails_(stat_fails) {}
  sys::result<fs::FileInfo> Stat() override {
    if (fails_) return sys::errc::make_error_code(sys::errc::io_error);
    return inner_->Stat();
  }
  sys::result<size_t> ReadAt(char* buf, size_t size, uint64_t offset) override {
    return inner_->ReadAt(buf, size, offset);
  }
  sys::result<size_t> Read(char* buf, size_t size) override { return inner_->Read(buf, size); }
  sys::result<std::vector<fs::FileInfo>> ReadDir() override { return inner_->ReadDir(); }

 private:
  fs::FilePtr inner_;
  bool fails_;
};

class AskedFs final : public fs::FileSystem {
 public:
  explicit AskedFs(std::shared_ptr<MemoryFs> mem) : mem_(std::move(mem)) {}
  // Names whose files get a failing Stat(). It is looked at when a file is opened, by the exact
  // cleaned name, so it must be filled before the request.
  std::set<std::string> failing;
  sys::result<fs::FilePtr> Open(const std::string& name) override {
    auto f = mem_->Open(name);
    // Errors from opening pass through as they are; there is no file to wrap then, and the result
    // must not be dereferenced.
    if (!f) return f.error();
    return std::make_unique<AskedFile>(std::move(*f), failing.count(name) != 0);
  }

 private:
  std::shared_ptr<MemoryFs> mem_;
};

// Files without a status of their own are asked for it: a file, the root's index page (whose
// status replaces the directory's), a listing, and a status that cannot be had.
TEST_F(FileServerTest, FilesThatMustBeAskedForTheirStatus) {
  // Wraps the fixture's own file system, so the usual files are there, but a server of its own is
  // needed because server_ talks to mem_ directly.
  auto asked = std::make_shared<AskedFs>(mem_);
  asked->failing = {"/docs/b.css"};
  auto server = fs::FileServer(asked);
  struct Case {
    std::string path;
    int status;
    // An empty length means that Content-Length is not checked, as for the listing and the error.
    // For "/" the 11 is the size of "<p>home</p>", which shows that the index page's status was
    // used and not the directory's.
    std::string body_start, length;
  };
  const Case cases[] = {
      {"/a.txt", 200, "0123456789", "10"},
      {"/", 200, "<p>home</p>", "11"},
      {"/docs/", 200, "<!doctype html>", ""},
      {"/docs/b.css", 500, "500 Internal Server Error", ""},
  };
  for (const auto& c : cases) {
    auto r = serve(server, makeRequest(c.path, {}, "GET"));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.path << ": " << r.body;
    if (!c.length.empty()) {
      EXPECT_EQ(r.header.Get("Content-Length"), c.length) << c.path;
    }
  }
}

TEST_F(FileServerTest, DirectoryWithoutIndexIsListedSortedAndEscaped) {
  // This name needs escaping in both places: percent signs in the link, character references in
  // the visible text. The next one has an ampersand, which stays legal in a URL but still has to
  // be written as &amp; inside the attribute.
  mem_->AddFile("/docs/<img src=x onerror=alert(1)>", "x");
  mem_->AddFile("/docs/a&b \"q\".txt", "x");
  mem_->AddFile("/docs/javascript:alert(1)", "x");
  mem_->AddDir("/docs/sub");
  auto r = Get("/docs/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  // Entries are in byte order, which puts "<" before the letters. The "./" in front and the
  // escaped colon keep "javascript:alert(1)" a relative link instead of a scheme. Directories get
  // a slash, which saves the client a redirect.
  EXPECT_EQ(r.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"./%3Cimg%20src=x%20onerror=alert(1)%3E\">&lt;img src=x "
            "onerror=alert(1)&gt;</a>\n"
            "<a href=\"./a&amp;b%20%22q%22.txt\">a&amp;b &#34;q&#34;.txt</a>\n"
            "<a href=\"./b.css\">b.css</a>\n"
            "<a href=\"./javascript%3Aalert(1)\">javascript:alert(1)</a>\n"
            "<a href=\"./sub/\">sub/</a>\n"
            "</pre>\n");
  // The date is that of the directory itself, as set by MemoryFs::Open, and the request below
  // shows that a listing can be answered with 304 from it.
  EXPECT_EQ(r.header.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  auto cached = Get("/docs/", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
}

// --- Errors ---

TEST_F(FileServerTest, OpenErrorsChooseTheReply) {
  struct Case {
    sys::error_code ec;
    int status;
    const char* body;
  } cases[] = {
      {sys::error_code(ENOENT, sys::system_category()), 404, "404 page not found\n"},
      {sys::error_code(ENOTDIR, sys::system_category()), 404, "404 page not found\n"},
      {sys::error_code(EACCES, sys::system_category()), 403, "403 Forbidden\n"},
      {sys::error_code(EPERM, sys::system_category()), 403, "403 Forbidden\n"},
      {sys::error_code(ELOOP, sys::system_category()), 500, "500 Internal Server Error\n"},
      {sys::error_code(EIO, sys::system_category()), 500, "500 Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    // Each round replaces the error planted before. The file exists all along, so the reply can
    // come from nothing but the planted error.
    mem_->FailWith("/a.txt", c.ec);
    auto r = Get("/a.txt");
    EXPECT_EQ(r.status, c.status) << c.ec.message();
    EXPECT_EQ(r.body, c.body) << c.ec.message();
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  }
  // This error comes from MemoryFs itself and is in the generic category, while the table uses the
  // system category; both have to be recognised as "not found".
  EXPECT_EQ(Get("/missing").status, 404);
}

TEST_F(FileServerTest, CleanedNameIsWhatGetsOpened) {
  // The replies are not looked at, since some of these names do not exist. What counts is the name
  // that reaches Open: cleaned as a rooted path, so ".." stops at "/" and "a.txt" gains its slash,
  // with backslashes left alone.
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"/../../etc/passwd", "/etc/passwd"},   {"/docs/../a.txt", "/a.txt"},
      {"//docs//b.css", "/docs/b.css"},       {"a.txt", "/a.txt"},
      {"/..\\..\\secret", "/..\\..\\secret"},
  };
  for (const auto& c : cases) {
    // The list holds the opens of earlier rows too, so its size now is the index of the first name
    // this request opens. The assertion after the request guards that index.
    auto before = mem_->opened().size();
    Get(c.url);
    ASSERT_GT(mem_->opened().size(), before) << c.url;
    EXPECT_EQ(mem_->opened()[before], c.name) << c.url;
  }
}

TEST_F(FileServerTest, NulInThePathIsABadRequestAndOpensNothing) {
  // The explicit length, 6 + 1 + 4 = 11, keeps the NUL and what follows it. Without it the string
  // would end at "/a.txt", which exists, and the test would ask for an ordinary file.
  auto r = Get(std::string("/a.txt\0.png", 11));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "400 Bad Request\n");
  // MemoryFs records a name before it looks anything up, so an empty list proves that the path was
  // refused before any open was tried.
  EXPECT_TRUE(mem_->opened().empty());
}

}  // namespace
