// The file-system seam of the static file server: an open file (a real descriptor or bytes in
// memory) and the object that opens files by name. The OS calls (open, stat, lstat, readdir)
// live here and nowhere else.
#pragma once

#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::platform::fileserver {

// What the file server needs to know of a file.
struct FileInfo {
  std::string name;  // last element of the path ("" when unknown)
  uint64_t size = 0;
  std::timespec mtime{};  // modification time; {0, 0} when unknown
  // Status change time; {0, 0} when unknown. Every write, rename or mtime change moves it, and
  // unlike mtime no one can set it back.
  std::timespec ctime{};
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // only ever set for directory entries (their own status)
  uint32_t mode = 0;        // permission bits and type as st_mode
  uint64_t dev = 0;         // device and inode: which file this is (0 when unknown)
  uint64_t ino = 0;
  // The content type sniffed from the first bytes, when known: one of the sniffer's strings,
  // which live as long as the program.
  std::string_view sniffed_type;
};

// An open file or directory. One File is used by one request at a time.
class File {
 public:
  virtual ~File() = default;

  virtual boost::system::result<FileInfo> Stat() = 0;
  // The status Stat() would answer, when the File holds it fixed for its whole life (then it
  // lives as long as the File): a caller reads it in place instead of copying it. nullptr when
  // only Stat() can tell.
  virtual const FileInfo* Info() const { return nullptr; }
  // Reads up to size bytes at offset without moving the sequential position; 0 at the end.
  virtual boost::system::result<size_t> ReadAt(char* buf, size_t size, uint64_t offset) = 0;
  // Reads up to size bytes from the sequential position and advances it; 0 at the end.
  virtual boost::system::result<size_t> Read(char* buf, size_t size) = 0;
  // The entries of a directory (without "." and ".."), in no particular order; each entry's
  // status is its own (a symbolic link is reported as a link). An error for a non-directory.
  virtual boost::system::result<std::vector<FileInfo>> ReadDir() = 0;
  // The descriptor for sendfile, or -1 when the file is not a real file.
  virtual int fd() const { return -1; }
  // All of the file's bytes when it is held in memory (they live as long as the File), so
  // that a reader can take them without a copy; nullptr for a real file.
  virtual const std::string* InMemory() const { return nullptr; }
  // Those bytes shared, for a reply that sends them after the File is gone; nullptr for a
  // real file.
  virtual std::shared_ptr<const std::string> SharedBytes() const { return nullptr; }
};
using FilePtr = std::unique_ptr<File>;

// Opens files by name for the file server. Implementations decide which names may be opened.
// REQUIRES: Open is safe to call from many request threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual boost::system::result<FilePtr> Open(const std::string& name) = 0;
};

// --- The operating system's files ---

// Opens path read-only. Never follows a symbolic link in the last element (that fails with
// ELOOP) and never blocks on a FIFO or device; a path holding a NUL byte fails with EINVAL.
// The file's status is taken once, at the open; its Stat() answers from that.
boost::system::result<FilePtr> OpenOsFile(const std::string& path);

// The status of path, following symbolic links or not; the error is empty on success.
std::pair<struct stat, boost::system::error_code> StatPath(const std::string& path,
                                                           bool follow_links);

// FileInfo from a stat record.
FileInfo ToFileInfo(const struct stat& st, std::string name);

// --- In-memory files (tests, generated content) ---

// A regular file's status and all of its bytes, as held in memory.
struct HeldFile {
  FileInfo info;
  std::string content;
};
// A HeldFile of content with info's size and type flags made to match it.
std::shared_ptr<const HeldFile> HoldFile(FileInfo info, std::string content);

// A regular file holding content; info.size and the type flags are taken from content.
FilePtr NewMemoryFile(FileInfo info, std::string content);
// A regular file over a HeldFile shared with others (a cache): neither its status nor its
// bytes are copied.
FilePtr NewMemoryFile(std::shared_ptr<const HeldFile> held);
// A directory with the given entries.
FilePtr NewMemoryDir(FileInfo info, std::vector<FileInfo> entries);

}  // namespace tarvex::platform::fileserver
