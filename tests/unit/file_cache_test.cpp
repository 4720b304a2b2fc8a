// Unit tests of the small-file cache behind the static file handler: a second open is served
// from memory, and every kind of change to the file, its name or a directory on its path is
// seen by the very next open, exactly as an uncached open would see it.
#include "platform/fileserver/file_cache.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "handler/file.h"
#include "logging/logger.h"

namespace {

namespace fs = tarvex::platform::fileserver;
using tarvex::handler::FileHandler;
using tarvex::handler::NewFileHandler;

// The cache belongs to the process and not to the handler, as the free functions that reset and
// query it show. A fresh h_ alone would therefore not isolate one test from the next.
class FileCacheTest : public ::testing::Test {
 public:  // the change cases of the table reach in
  void SetUp() override {
    tarvex::logging::ResetRegistry();
    fs::ResetFileCache();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/file_cache_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The root sits one level below base_, so a test can rename or replace the root itself and
    // TearDown still finds the remains under base_.
    root_ = base_ + "/www";
    std::filesystem::create_directories(root_ + "/sub");
    write("/a.txt", "alpha");
    write("/sub/b.txt", "bravo");
    h_ = NewFileHandler(root_, "");
  }
  void TearDown() override {
    fs::ResetFileCache();
    ::umount2((root_ + "/sub").c_str(), MNT_DETACH);  // left by a failed mount test, if any
    // Detaching comes before this because a directory that is still a mount point cannot be
    // removed, and this overload throws on failure.
    std::filesystem::remove_all(base_);
  }
  void write(const std::string& name, const std::string& content) {
    // Truncating keeps the same inode, so this is a change in place, unlike a rename over the
    // name. The temporary stream closes at the end of the statement, so the bytes are in the file
    // before the caller's next step.
    std::ofstream(root_ + name, std::ios::binary | std::ios::trunc) << content;
  }
  // What an open of name gives: the content, or "error: " and the message.
  std::string open(const std::string& name) {
    auto f = h_.Open(name);
    if (!f) return "error: " + f.error().message();
    auto info = (*f)->Stat();
    // The length comes from the reported status, so a stale status shows up as wrong text: after
    // "+more" is appended, an old size of 5 would still give "alpha".
    std::string out(static_cast<size_t>(info->size), '\0');
    auto n = (*f)->ReadAt(out.data(), out.size(), 0);
    EXPECT_TRUE(n.has_value());
    out.resize(n ? *n : 0);
    return out;
  }
  // Asks the cache directly with the joined path. Going through h_ would open the file and could
  // fill the very entry being asked about.
  bool cachedNow(const std::string& name) { return fs::CachedOpen(root_ + name) != nullptr; }

  std::string base_, root_;
  FileHandler h_;
};

TEST_F(FileCacheTest, ASecondOpenIsServedFromMemory) {
  EXPECT_EQ(open("/a.txt"), "alpha");
  EXPECT_EQ(fs::CachedFileCount(), 1u);
  // The open above read the file and left an entry behind; this one is answered from that entry.
  auto f = h_.Open("/a.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->fd(), -1) << "no descriptor: the bytes are in memory";
  auto info = (*f)->Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_regular);
  EXPECT_EQ(info->size, 5u);
  char buf[8];
  // Read moves a position forward: 3 of the 5 bytes, then the 2 that are left although 5 are asked
  // for, then 0 at the end.
  EXPECT_EQ((*f)->Read(buf, 3).value(), 3u);
  EXPECT_EQ((*f)->Read(buf + 3, 5).value(), 2u);
  EXPECT_EQ(std::string(buf, 5), "alpha");
  EXPECT_EQ((*f)->Read(buf, 5).value(), 0u);
  EXPECT_FALSE((*f)->ReadDir().has_value());
  // Shared for a reply that outlives the file: the very bytes held, not a copy.
  std::shared_ptr<const std::string> shared = (*f)->SharedBytes();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared.get(), (*f)->InMemory());
  EXPECT_EQ(*shared, "alpha");
  // The status is read in place; it and the bytes outlive the entry they were served from.
  const fs::FileInfo* held = (*f)->Info();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->size, info->size);
  EXPECT_EQ(held->ino, info->ino);
  // The entry is dropped while f is still open. held is a raw pointer, so it has to stay valid
  // through the open file and not through the cache.
  fs::ResetFileCache();
  EXPECT_EQ(fs::CachedFileCount(), 0u);
  EXPECT_EQ(held->size, 5u);
  EXPECT_TRUE(held->is_regular);
  EXPECT_EQ(*(*f)->InMemory(), "alpha");
  EXPECT_EQ(*shared, "alpha");
}

TEST_F(FileCacheTest, AHitKnowsItsSniffedType) {
  // The name has no extension, so the type can come only from the leading bytes.
  write("/pixels", std::string("\x89PNG\r\n\x1a\n", 8) + "data");
  auto first = h_.Open("/pixels");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Stat()->sniffed_type, "") << "an open file leaves sniffing to its reader";
  auto hit = h_.Open("/pixels");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)->fd(), -1);
  EXPECT_EQ((*hit)->Stat()->sniffed_type, "image/png");
}

// Each change is made after the file was cached; the next open must see it.
TEST_F(FileCacheTest, EveryChangeIsSeenByTheNextOpen) {
  struct Case {
    const char* what;
    const char* name;
    // The change receives the fixture as an argument because the rows capture nothing; they act on
    // whichever tree is current when they run.
    std::function<void(FileCacheTest&)> change;
    const char* expect;
  };
  const Case cases[] = {
      {"rewritten in place", "/a.txt", [](FileCacheTest& t) { t.write("/a.txt", "ALPHA"); },
       "ALPHA"},
      {"appended to", "/a.txt",
       [](FileCacheTest& t) { std::ofstream(t.root_ + "/a.txt", std::ios::app) << "+more"; },
       "alpha+more"},
      {"truncated", "/a.txt",
       [](FileCacheTest& t) { ASSERT_EQ(::truncate((t.root_ + "/a.txt").c_str(), 2), 0); }, "al"},
      {"replaced by a rename", "/a.txt",
       [](FileCacheTest& t) {
         // The new content is written under another name first, so "/a.txt" switches to a
         // different inode in one step and its old inode is never written to.
         t.write("/new.txt", "replacement");
         std::filesystem::rename(t.root_ + "/new.txt", t.root_ + "/a.txt");
       },
       "replacement"},
      {"removed", "/a.txt", [](FileCacheTest& t) { std::filesystem::remove(t.root_ + "/a.txt"); },
       "error: No such file or directory"},
      {"replaced by a symbolic link", "/a.txt",
       [](FileCacheTest& t) {
         std::filesystem::remove(t.root_ + "/a.txt");
         // The target exists and is readable, so following the link by mistake would yield "bravo"
         // and not pass for some other failure.
         std::filesystem::create_symlink(t.root_ + "/sub/b.txt", t.root_ + "/a.txt");
       },
       "error: not permit follow symbol link"},
      {"replaced by a directory", "/a.txt",
       [](FileCacheTest& t) {
         std::filesystem::remove(t.root_ + "/a.txt");
         std::filesystem::create_directory(t.root_ + "/a.txt");
       },
       "error: not permit list dir"},
      {"its directory renamed away", "/sub/b.txt",
       [](FileCacheTest& t) { std::filesystem::rename(t.root_ + "/sub", t.root_ + "/old"); },
       "error: No such file or directory"},
      {"its directory replaced", "/sub/b.txt",
       [](FileCacheTest& t) {
         std::filesystem::rename(t.root_ + "/sub", t.root_ + "/old");
         std::filesystem::create_directory(t.root_ + "/sub");
         t.write("/sub/b.txt", "other");
       },
       "other"},
      {"the root renamed away", "/sub/b.txt",
       [](FileCacheTest& t) { std::filesystem::rename(t.root_, t.base_ + "/gone"); },
       "error: No such file or directory"},
      {"the root replaced by a link to another tree", "/sub/b.txt",
       [](FileCacheTest& t) {
         // The new tree is complete before the root is moved, and the root then becomes a link.
         // Links in earlier path elements are followed, so the file opens as "v2", whereas a link
         // as the last element is refused.
         std::filesystem::create_directories(t.base_ + "/v2/sub");
         std::ofstream(t.base_ + "/v2/sub/b.txt") << "v2";
         std::filesystem::rename(t.root_, t.base_ + "/v1");
         std::filesystem::create_directory_symlink(t.base_ + "/v2", t.root_);
       },
       "v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row wrecks its tree, so the fixture is rebuilt by hand in a new temporary directory.
    // gtest's own SetUp and TearDown still frame the whole test: its first tree is discarded here,
    // and its final TearDown removes the last row's tree.
    TearDown();
    SetUp();
    ASSERT_EQ(open(c.name), c.name == std::string("/a.txt") ? "alpha" : "bravo");
    ASSERT_EQ(open(c.name), open(c.name));
    // Without this check a row could pass merely because the file was never cached, and the change
    // would prove nothing about dropping an entry.
    ASSERT_TRUE(cachedNow(c.name));
    c.change(*this);
    // There is no wait between the change and this open, so the cache may not rely on noticing a
    // change some time later.
    EXPECT_EQ(open(c.name), c.expect);
    EXPECT_EQ(open(c.name), c.expect) << "and again, cached or not";
  }
}

TEST_F(FileCacheTest, AttributeChangesAreSeen) {
  open("/a.txt");
  ASSERT_TRUE(cachedNow("/a.txt"));
  // A chmod alters neither the content, the size nor the modification time, so a cache that
  // compared just those would go on reporting the old mode.
  ASSERT_EQ(::chmod((root_ + "/a.txt").c_str(), 0600), 0);
  auto f = h_.Open("/a.txt");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->Stat()->mode & 0777, 0600u);

  // The new time lies in the past, so looking for a newer modification time would miss this
  // change.
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/a.txt").c_str(), times, 0), 0);
  auto g = h_.Open("/a.txt");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->Stat()->mtime.tv_sec, 1000000000);
}

TEST_F(FileCacheTest, ChangesElsewhereKeepTheEntry) {
  open("/a.txt");
  open("/sub/b.txt");
  // Adding and removing neighbours modifies the directories on the cached paths, yet what the two
  // cached names refer to stays the same, so their entries must survive.
  write("/sibling.txt", "s");
  write("/sub/other.txt", "o");
  std::filesystem::remove(root_ + "/sub/other.txt");
  EXPECT_TRUE(cachedNow("/a.txt"));
  EXPECT_TRUE(cachedNow("/sub/b.txt"));
  write("/sub/b.txt", "BRAVO");
  EXPECT_TRUE(cachedNow("/a.txt")) << "a change to one file drops only that file";
  EXPECT_FALSE(cachedNow("/sub/b.txt"));
}

TEST_F(FileCacheTest, OnlySmallRegularFilesOnLocalFileSystemsAreKept) {
  // This is 40960 bytes, more than the default limits let in.
  write("/big.bin", std::string(40 * 1024, 'x'));
  open("/big.bin");
  EXPECT_FALSE(cachedNow("/big.bin"));
  auto big = h_.Open("/big.bin");
  ASSERT_TRUE(big.has_value());
  EXPECT_GE((*big)->fd(), 0) << "large files keep going out by sendfile";

  auto dir = h_.Open("/");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE((*dir)->Stat()->is_dir);
  EXPECT_EQ(fs::CachedOpen(root_), nullptr) << "directories are never kept";

  // /proc reports no change to anyone: a regular file there must never be kept.
  auto proc = fs::OpenOsFile("/proc/self/status");
  ASSERT_TRUE(proc.has_value());
  // The offer is made directly, without the handler, so the refusal has to come from the cache
  // itself.
  fs::OfferToCache("/proc/self/status", **proc);
  EXPECT_EQ(fs::CachedOpen("/proc/self/status"), nullptr);
}

TEST_F(FileCacheTest, AFullCacheStartsAfreshAndStaysRight) {
  // Ten files of 9 bytes each stay far below both byte limits, so the limit of three entries is
  // the one that takes effect, and it does so several times per round.
  fs::ResetFileCache({.file_bytes = 32 * 1024, .entries = 3, .total_bytes = 1 << 20});
  for (int i = 0; i < 10; ++i) write("/f" + std::to_string(i), "content " + std::to_string(i));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(open("/f" + std::to_string(i)), "content " + std::to_string(i));
    }
  }
  EXPECT_LE(fs::CachedFileCount(), 3u);
  // This was the last file opened, so it is the likeliest to be in memory when it changes.
  write("/f9", "changed");
  EXPECT_EQ(open("/f9"), "changed");
}

// A mount changes what a path names without an event on any watched inode; a thread watching
// the mount table reports it a moment later.
TEST_F(FileCacheTest, AMountOnThePathIsSeen) {
  // Tries up to 500 times with 10 ms between, about five seconds, then opens once more for the
  // result. On a timeout the caller's comparison therefore prints what was really served.
  const auto soon = [this](const std::string& name, const std::string& want) {
    for (int i = 0; i < 500 && open(name) != want; ++i) ::usleep(10 * 1000);
    return open(name);
  };
  EXPECT_EQ(open("/sub/b.txt"), "bravo");
  ASSERT_TRUE(cachedNow("/sub/b.txt"));
  const std::string sub = root_ + "/sub";
  // Mounting needs privileges, so an ordinary user skips the rest. The new file system is empty
  // and hides b.txt without touching it.
  if (::mount("none", sub.c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  EXPECT_EQ(soon("/sub/b.txt", "error: No such file or directory"),
            "error: No such file or directory");
  // This lands on the mounted file system, not in the directory beneath, which is why "bravo" is
  // back after the unmount.
  std::ofstream(sub + "/b.txt") << "mounted";
  EXPECT_EQ(open("/sub/b.txt"), "mounted") << "a new file in the mounted directory, at once";
  EXPECT_EQ(open("/sub/b.txt"), "mounted");
  ASSERT_EQ(::umount(sub.c_str()), 0);
  EXPECT_EQ(soon("/sub/b.txt", "bravo"), "bravo");
}

TEST_F(FileCacheTest, RelativeRootsAreWatchedFromTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(base_);
  FileHandler rel = NewFileHandler("www", "");
  auto text = [&](const std::string& name) {
    auto f = rel.Open(name);
    if (!f) return std::string("error");
    std::string out(64, '\0');
    out.resize((*f)->ReadAt(out.data(), out.size(), 0).value());
    return out;
  };
  EXPECT_EQ(text("/a.txt"), "alpha");
  EXPECT_EQ(text("/a.txt"), "alpha");
  // The entry is found under the relative path as joined from the root "www", not under an
  // absolute one.
  EXPECT_NE(fs::CachedOpen("www/a.txt"), nullptr);
  std::filesystem::rename("www", "www-old");
  EXPECT_EQ(text("/a.txt"), "error");
  // The working directory belongs to the whole process, so leaving it changed would affect tests
  // that run later.
  std::filesystem::current_path(cwd);
}

}  // namespace
