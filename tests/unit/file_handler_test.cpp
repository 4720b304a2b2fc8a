// Unit tests of the static file handler's Open over a real temporary tree: what it opens, its
// three refusals, the forms of its root, and the lines it logs on "filehandler".
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log_capture.h"
#include "handler/file.h"
#include "logging/logger.h"
#include "platform/fileserver/file_cache.h"
#include "platform/fileserver/file_server.h"

namespace {

namespace sys = boost::system;
namespace logging = tarvex::logging;
using tarvex::handler::FileExists;
using tarvex::handler::FileHandler;
using tarvex::handler::FileHandlerError;
using tarvex::handler::NewFileHandler;

// Each test gets its own tree with one example of each kind of name: plain files, a directory, a
// link to a file, a link to nothing and a link to a directory.
class FileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("/a.txt", "alpha");
    write("/index.html", "<p>home</p>");
    std::filesystem::create_directory(root_ + "/sub");
    write("/sub/index.html", "<p>sub</p>");
    std::filesystem::create_symlink(root_ + "/a.txt", root_ + "/link.txt");
    std::filesystem::create_symlink(root_ + "/nowhere", root_ + "/dangling");
    std::filesystem::create_directory_symlink(root_ + "/sub", root_ + "/linkdir");
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(root_ + name, std::ios::binary) << content;
  }
  // Reads at most 64 bytes, which is enough for the short contents used here; anything longer
  // would be cut without notice.
  static std::string contentOf(tarvex::platform::fileserver::File& f) {
    std::string out(64, '\0');
    auto n = f.ReadAt(out.data(), out.size(), 0);
    EXPECT_TRUE(n.has_value());
    out.resize(n ? *n : 0);
    return out;
  }
  // Joins level and message, as in "4 access:/path", so that one comparison covers both along with
  // the order of the lines. The category is checked on the way.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : log_.Lines()) {
      EXPECT_EQ(l.category, "filehandler");
      out.push_back(std::to_string(l.level) + " " + l.message);
    }
    return out;
  }

  tarvex::test::LogCapture log_{{{"filehandler", "debug"}}};
  tarvex::test::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are built in order of
  // declaration.
  std::string root_ = tmp_.path();
};

TEST_F(FileHandlerTest, OpensFilesAndTheRootOnly) {
  // A default name is set here, yet opening "/" below still gives the directory itself: Open does
  // not put the default name in its place.
  FileHandler h = NewFileHandler(root_, "index.html");
  EXPECT_EQ(h.Root, root_);
  EXPECT_EQ(h.Default, "index.html");
  struct Case {
    const char* name;
    const char* content;  // nullptr: the root directory
  } cases[] = {
      {"/a.txt", "alpha"},
      {"a.txt", "alpha"},                     // the leading "/" is optional
      {"/sub/index.html", "<p>sub</p>"},      // files in subdirectories are fine
      {"/linkdir/index.html", "<p>sub</p>"},  // links in earlier elements are followed
      {"/sub/../a.txt", "alpha"},             // cleaned after joining
      {"/", nullptr},
      {"", nullptr},
  };
  // "/a.txt" and "a.txt" lead to the same file, so without a reset the second could be served from
  // memory with descriptor -1 and fail the descriptor check.
  for (const auto& c : cases) {
    tarvex::platform::fileserver::ResetFileCache();  // a first open, not a cached copy
    auto f = h.Open(c.name);
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
    auto info = (*f)->Stat();
    ASSERT_TRUE(info.has_value());
    if (c.content) {
      EXPECT_TRUE(info->is_regular) << c.name;
      EXPECT_EQ(contentOf(**f), c.content) << c.name;
      EXPECT_GE((*f)->fd(), 0) << "a real descriptor for sendfile";
    } else {
      EXPECT_TRUE(info->is_dir) << c.name;
    }
  }
}

TEST_F(FileHandlerTest, RefusalsHaveTheirMessagesAndMapTo500) {
  FileHandler h = NewFileHandler(root_, "");
  // The first row is refused for its name alone; the others name things that exist and are refused
  // for what they turn out to be.
  struct Case {
    const char* name;
    FileHandlerError error;
    const char* message;
  } cases[] = {
      {"../etc/passwd", FileHandlerError::kNotPermitted, "not permitted"},
      {"/sub", FileHandlerError::kNotPermitListDir, "not permit list dir"},
      {"/sub/", FileHandlerError::kNotPermitListDir, "not permit list dir"},
      {"/linkdir", FileHandlerError::kNotPermitListDir, "not permit list dir"},  // dir check first
      {"/link.txt", FileHandlerError::kNotPermitFollowSymlink, "not permit follow symbol link"},
  };
  for (const auto& c : cases) {
    auto f = h.Open(c.name);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error(), sys::error_code(c.error)) << c.name;
    EXPECT_EQ(f.error().message(), c.message) << c.name;
    EXPECT_EQ(tarvex::platform::fileserver::ErrorReplyFor(f.error()).status, 500) << c.name;
  }
  // Names that climb out anywhere, not only at the front, are refused as well.
  for (const char* name : {"..", "/..", "/../a.txt", "sub/../../x", "/sub/../../../etc/passwd"}) {
    // "sub/../../x" goes down one, back to the root and then one above it, so it is refused.
    // "/sub/../a.txt" stops at the root and is allowed. A climb is not clamped to the root either:
    // "/../a.txt" does not open a.txt.
    auto f = h.Open(name);
    ASSERT_FALSE(f.has_value()) << name;
    EXPECT_EQ(f.error(), sys::error_code(FileHandlerError::kNotPermitted)) << name;
  }
  EXPECT_EQ(h.Open("../").error(), sys::error_code(FileHandlerError::kNotPermitted));
}

TEST_F(FileHandlerTest, LogsAccessAndFailuresButNotRefusals) {
  FileHandler h = NewFileHandler(root_, "");
  (void)h.Open("/a.txt");
  (void)h.Open("../x");
  (void)h.Open("/../x");
  (void)h.Open("/sub");
  (void)h.Open("/link.txt");
  auto missing = h.Open("/missing");
  EXPECT_EQ(missing.error(), sys::errc::no_such_file_or_directory);
  // The result is "no such file" and not the symbolic link refusal, because the missing target is
  // noticed before the link itself is judged.
  auto dangling = h.Open("/dangling");
  EXPECT_EQ(dangling.error(), sys::errc::no_such_file_or_directory) << "dangling link: 404";
  // Seven opens leave five access lines. The two climbing names are turned away before anything is
  // logged, the directory and the link log their access but no error, and the two missing targets
  // log both. Path and error text are joined with nothing between them.
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "4 access:" + root_ + "/a.txt",
                         "4 access:" + root_ + "/sub",
                         "4 access:" + root_ + "/link.txt",
                         "4 access:" + root_ + "/missing",
                         "1 access file error:" + root_ + "/missingNo such file or directory",
                         "4 access:" + root_ + "/dangling",
                         "1 access file error:" + root_ + "/danglingNo such file or directory",
                     }));
}

TEST_F(FileHandlerTest, OpenFailureAfterStatIsLoggedAndReturned) {
  // A Unix socket has a status but cannot be opened (ENXIO), even by root.
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root_ + "/sock";
  // sun_path is a fixed array. The strict comparison leaves room for the terminating zero that
  // strcpy adds.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  // bind creates the socket's node in the tree, and that node is what Open finds.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  FileHandler h = NewFileHandler(root_, "");
  auto f = h.Open("/sock");
  ::close(s);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), sys::error_code(ENXIO, sys::system_category()));
  EXPECT_EQ(tarvex::platform::fileserver::ErrorReplyFor(f.error()).status, 500);
  // Reading the status worked and opening failed, so the second line has its own wording, "open
  // file fail", and carries no path, unlike the "access file error" lines for a missing file.
  EXPECT_EQ(texts(), (std::vector<std::string>{"4 access:" + path,
                                               "1 open file fail" + f.error().message()}));
}

TEST_F(FileHandlerTest, UnreadableFileIs403) {
  // Root may read a file whatever its mode, so the open would succeed and there would be no error
  // to map.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  write("/secret", "s");
  ::chmod((root_ + "/secret").c_str(), 0);
  auto f = NewFileHandler(root_, "").Open("/secret");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(tarvex::platform::fileserver::ErrorReplyFor(f.error()).status, 403);
}

TEST_F(FileHandlerTest, RootForms) {
  std::filesystem::create_directory_symlink(root_, root_ + "-link");
  const std::string link = root_ + "-link";
  // The third row is cut from the real root: for "/tmp/x", substr(1, 4) is "tmp/" and substr(5) is
  // "x", which makes "/tmp//x".
  struct Case {
    std::string root;
    bool root_dir_opens;
    const char* why;
  } cases[] = {
      {root_, true, "the root as written"},
      {root_ + "/", true, "one trailing slash is allowed"},
      {"/" + root_.substr(1, 4) + "/" + root_.substr(5), false, "unclean: an inner '//'"},
      {root_ + "/.", false, "unclean: a trailing '/.'"},
      {link, false, "a root that is a symbolic link cannot itself be opened"},
  };
  // The slicing above counts on this five-character prefix. With another root the doubled slash
  // would land elsewhere, or not appear at all.
  ASSERT_EQ(root_.substr(0, 5), "/tmp/");
  for (const auto& c : cases) {
    FileHandler h = NewFileHandler(c.root, "");
    auto dir = h.Open("/");
    EXPECT_EQ(dir.has_value(), c.root_dir_opens) << c.why;
    // The linked root is refused for being a link. The unclean spellings do name the root
    // directory, but are refused like any other directory.
    if (!dir && c.root == link) {
      EXPECT_EQ(dir.error(), sys::error_code(FileHandlerError::kNotPermitFollowSymlink));
    } else if (!dir) {
      EXPECT_EQ(dir.error(), sys::error_code(FileHandlerError::kNotPermitListDir)) << c.why;
    }
    auto file = h.Open("/a.txt");
    ASSERT_TRUE(file.has_value()) << "files below the root open whatever its form: " << c.why;
    EXPECT_EQ(contentOf(**file), "alpha");
  }
  // The link stands beside the temporary directory, not inside it, so it is removed here by hand.
  // This takes away the link and leaves its target alone.
  std::filesystem::remove(link);
}

// One name asked for again and again, under one root and then another, and between them names
// that climb out: each open is of that root's own file, and a refusal stays one.
TEST_F(FileHandlerTest, RepeatedNamesOpenUnderTheirOwnRoot) {
  tarvex::test::TempDir other_dir;
  const std::string other = other_dir.path();
  std::ofstream(other + "/a.txt", std::ios::binary) << "other";
  FileHandler mine = NewFileHandler(root_, "");
  FileHandler theirs = NewFileHandler(other, "");
  // The rows run in order against shared state: the same name alternates between two roots, so a
  // result remembered by name alone would hand "alpha" to the second root. "/x/../../a.txt" ends
  // one level above the root and comes twice, so that a remembered answer is tested as well; x
  // does not exist.
  struct Case {
    FileHandler* h;
    const char* name;
    const char* content;  // nullptr: refused
  } cases[] = {
      {&mine, "/a.txt", "alpha"},         {&mine, "/a.txt", "alpha"},
      {&theirs, "/a.txt", "other"},       {&theirs, "/a.txt", "other"},
      {&mine, "/a.txt", "alpha"},         {&mine, "/x/../../a.txt", nullptr},
      {&mine, "/x/../../a.txt", nullptr}, {&theirs, "/a.txt", "other"},
  };
  for (const auto& c : cases) {
    auto f = c.h->Open(c.name);
    if (c.content == nullptr) {
      EXPECT_FALSE(f.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
    EXPECT_EQ(contentOf(**f), c.content) << c.h->Root << c.name;
  }
}

TEST_F(FileHandlerTest, FileExistsFollowsLinks) {
  // The status is that of the target, a regular file with the 5 bytes of "alpha", and not that of
  // the link.
  auto [st, ec] = FileExists(root_ + "/link.txt");
  EXPECT_FALSE(ec);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  auto [dst, dec] = FileExists(root_ + "/dangling");
  EXPECT_EQ(dec, sys::errc::no_such_file_or_directory);
  // a.txt is a file used as if it were a directory, which gives "not a directory" and not "no such
  // file". A caller that tests for the latter alone would not recognise this case.
  auto [nst, nec] = FileExists(root_ + "/a.txt/x");
  EXPECT_EQ(nec, sys::errc::not_a_directory);
}

}  // namespace
