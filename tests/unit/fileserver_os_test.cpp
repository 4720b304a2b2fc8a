// Unit tests of the static file server over real files in a temporary directory: sendfile
// for large files, one write for small ones, listings read from the directory, special files
// refused, and a file that changes under a request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fileserver/file_server.h"
#include "platform/fileserver/file_system.h"
#include "unit/fileserver_test_support.h"

namespace {

using namespace fileserver_test;
namespace fs = tarvex::platform::fileserver;

// Serves real files from a temporary directory through the file server and inspects status, body,
// headers and the number of sendfile calls. DirFs joins its root to the requested name and opens
// the result without further checks, so the refusals seen here are the server's own. The fixture
// makes a new directory and server for a test and deletes the directory afterwards. A separate
// test swaps DirFs for a file system that alters the file right after opening it.
class OsFileServerTest : public ::testing::Test {
 protected:
  // Opens names under a directory with no rules of its own, as the plain OS would.
  struct DirFs final : fs::FileSystem {
    std::string root;
    sys::result<fs::FilePtr> Open(const std::string& name) override {
      // No separator is added between the two, so the name has to begin with a slash.
      return fs::OpenOsFile(root + name);
    }
  };

  void SetUp() override {
    char tmpl[] = "/tmp/fileserver_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto dfs = std::make_shared<DirFs>();
    dfs->root = root_;
    server_ = fs::FileServer(dfs);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(root_ + name, std::ios::binary) << content;
  }

  std::string root_;
  http::HandlerPtr server_;
};

TEST_F(OsFileServerTest, RegularFilesGoOutBySendfile) {
  std::string big(200000, 'x');
  // A single different byte far into the file shows whether a range starts at the right offset;
  // one byte off would return x.
  big[150000] = 'y';
  Write("/big.bin", big);
  auto whole = serve(server_, makeRequest("/big.bin"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, big);
  EXPECT_EQ(whole.sendfile_calls, 1);
  // Both ends of a range are inclusive, so this asks for exactly one byte.
  auto part = serve(server_, makeRequest("/big.bin", {{"Range", "bytes=150000-150000"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "y");
  auto multi = serve(server_, makeRequest("/big.bin", {{"Range", "bytes=0-0,150000-150000"}}));
  EXPECT_EQ(multi.status, 206);
  // One call per part: the file bytes go out by sendfile, while the headers and boundaries between
  // them do not come from the file.
  EXPECT_EQ(multi.sendfile_calls, 2);
  // A part's data starts after the blank line that ends its headers and stops at the line break
  // before the next boundary, which begins with "--".
  EXPECT_NE(multi.body.find("\r\n\r\nx\r\n--"), std::string::npos);
  EXPECT_NE(multi.body.find("\r\n\r\ny\r\n--"), std::string::npos);
}

TEST_F(OsFileServerTest, ListsARealDirectory) {
  // b.txt is created before a.txt, while the listing is expected in name order.
  Write("/b.txt", "b");
  Write("/a.txt", "a");
  ASSERT_EQ(::mkdir((root_ + "/d").c_str(), 0755), 0);
  auto r = serve(server_, makeRequest("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<a href=\"./a.txt\">a.txt</a>\n<a href=\"./b.txt\">b.txt</a>\n"
                        "<a href=\"./d/\">d/</a>\n"),
            std::string::npos)
      << r.body;
}

TEST_F(OsFileServerTest, FifoIsRefusedWithoutBlocking) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // the test and not just fail it.
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
  auto r = serve(server_, makeRequest("/pipe"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "403 Forbidden\n");
}

TEST_F(OsFileServerTest, EmptyFileHasZeroLengthAndSniffedType) {
  Write("/empty", "");
  auto r = serve(server_, makeRequest("/empty"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header.Get("Content-Length"), "0");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  // The range starts at byte 0, but in a file of length 0 even that lies past the end, so it
  // cannot be satisfied.
  EXPECT_EQ(serve(server_, makeRequest("/empty", {{"Range", "bytes=0-"}})).status, 416);
}

// A large file without an extension is labelled by its first bytes as they are at each
// request, also after they changed in place to the same size with the old mtime put back.
TEST_F(OsFileServerTest, LargeFileWithoutExtensionIsLabelledByItsBytesOfNow) {
  const std::string path = root_ + "/blob";
  struct Version {
    std::string first;
    const char* type;
  } versions[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},  // asked again, unchanged
      {"<html><body>", "text/html; charset=utf-8"},
      {"GIF89a", "image/gif"},
  };
  struct stat first {};
  for (const Version& v : versions) {
    // Rewritten in place: same inode, same size.
    std::string bytes = v.first + std::string(100000 - v.first.size(), 'x');
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) << bytes;
    if (first.st_ino == 0) {
      ASSERT_EQ(::stat(path.c_str(), &first), 0);
    } else {
      const struct timespec times[2] = {first.st_atim, first.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    auto r = serve(server_, makeRequest("/blob"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), v.type) << v.first;
    EXPECT_EQ(r.body.substr(0, v.first.size()), v.first);
  }
}

TEST_F(OsFileServerTest, SmallFilesAreReadWholeAndSentWithoutSendfile) {
  Write("/s.txt", "hello, small world");
  auto whole = serve(server_, makeRequest("/s.txt"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "hello, small world");
  EXPECT_EQ(whole.sendfile_calls, 0);
  // "hello, " fills bytes 0 to 6, so 7 to 11 are the five letters of "small"; the total of 18
  // appears after the slash in Content-Range.
  auto part = serve(server_, makeRequest("/s.txt", {{"Range", "bytes=7-11"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "small");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 7-11/18");
  auto head = serve(server_, makeRequest("/s.txt", {}, "HEAD"));
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the length that GET would send, although its body is empty.
  EXPECT_EQ(head.header.Get("Content-Length"), "18");
  EXPECT_EQ(head.body, "");
}

// A file that changes length between its status and its read is never sent with a
// Content-Length that does not match its bytes.
TEST(OsFileChangeTest, SmallFileThatChangedLengthIs500) {
  struct ChangingFs final : fs::FileSystem {
    std::string path, after;
    sys::result<fs::FilePtr> Open(const std::string&) override {
      // The file is opened first and rewritten afterwards. Truncating keeps the inode, so the
      // returned file reads the new bytes through its old descriptor.
      auto f = fs::OpenOsFile(path);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << after;
      return f;
    }
  };
  char tmpl[] = "/tmp/fileserver_change.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The original has 10 bytes; these have 4 and 16. Growth needs its own case, because reading
  // just the expected 10 bytes would succeed and hide the change.
  for (const std::string after : {"0123", "0123456789abcdef"}) {
    SCOPED_TRACE(after);
    auto cfs = std::make_shared<ChangingFs>();
    cfs->path = dir + "/f.txt";
    cfs->after = after;
    // Restores the 10 bytes, since the previous round left its replacement in the file.
    std::ofstream(cfs->path, std::ios::binary | std::ios::trunc) << "0123456789";
    auto r = serve(fs::FileServer(cfs), makeRequest("/f.txt"));
    // A 500 is still possible because the bytes are read and counted before a status goes out.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "500 Internal Server Error\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
