// In-memory files and directories behind the File interface.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/fileserver/file_system.h"

namespace tarvex::platform::fileserver {
namespace {

namespace sys = boost::system;

// info with its size and type made to match a regular file of size bytes, or a directory.
FileInfo matched(FileInfo info, uint64_t size, bool is_dir) {
  info.size = is_dir ? 0 : size;
  info.is_dir = is_dir;
  info.is_regular = !is_dir;
  info.is_symlink = false;
  info.mode = (info.mode & 07777) | (is_dir ? S_IFDIR : S_IFREG);
  return info;
}

class MemoryFile final : public File {
 public:
  // A regular file, or (entries given through a directory's HeldFile) a directory of entries.
  MemoryFile(std::shared_ptr<const HeldFile> held, std::vector<FileInfo> entries)
      : held_(std::move(held)), entries_(std::move(entries)) {}

  // A cached file is served as a new MemoryFile per request: their blocks are kept per thread
  // for the next ones, so that a cache hit allocates nothing.
  static void* operator new(size_t size) {
    if (size != sizeof(MemoryFile) || !t_blocks_alive) return ::operator new(size);
    auto& free = freeBlocks();
    if (free.empty()) return ::operator new(size);
    void* p = free.back();
    free.pop_back();
    return p;
  }
  static void operator delete(void* p, size_t size) {
    // After the thread's list is gone (a file freed late in the thread's exit) it is not used.
    if (size != sizeof(MemoryFile) || !t_blocks_alive || freeBlocks().size() >= kKeptBlocks) {
      ::operator delete(p);
      return;
    }
    freeBlocks().push_back(p);
  }

  sys::result<FileInfo> Stat() override { return held_->info; }
  const FileInfo* Info() const override { return &held_->info; }

  sys::result<size_t> ReadAt(char* buf, size_t size, uint64_t offset) override {
    if (isDir()) return sys::error_code(EISDIR, sys::system_category());
    const std::string& content = held_->content;
    if (offset >= content.size()) return size_t{0};
    size_t n = std::min<uint64_t>(size, content.size() - offset);
    std::memcpy(buf, content.data() + offset, n);
    return n;
  }

  sys::result<size_t> Read(char* buf, size_t size) override {
    auto n = ReadAt(buf, size, pos_);
    if (n) pos_ += *n;
    return n;
  }

  const std::string* InMemory() const override { return isDir() ? nullptr : &held_->content; }
  std::shared_ptr<const std::string> SharedBytes() const override {
    // The bytes keep the whole HeldFile alive: no second count to keep.
    return isDir() ? nullptr : std::shared_ptr<const std::string>(held_, &held_->content);
  }

  sys::result<std::vector<FileInfo>> ReadDir() override {
    if (!isDir()) return sys::error_code(ENOTDIR, sys::system_category());
    return entries_;
  }

 private:
  bool isDir() const { return held_->info.is_dir; }

  std::shared_ptr<const HeldFile> held_;
  std::vector<FileInfo> entries_;
  uint64_t pos_ = 0;

  static constexpr size_t kKeptBlocks = 64;
  // Blocks go back to the list of the thread that frees them; their memory is the process's.
  struct Blocks {
    std::vector<void*> list;
    Blocks() { t_blocks_alive = true; }
    ~Blocks() {
      t_blocks_alive = false;
      for (void* p : list) ::operator delete(p);
    }
  };
  static inline thread_local bool t_blocks_alive = true;  // trivial: readable to the very end
  static std::vector<void*>& freeBlocks() {
    thread_local Blocks blocks;
    return blocks.list;
  }
};

}  // namespace

std::shared_ptr<const HeldFile> HoldFile(FileInfo info, std::string content) {
  const uint64_t size = content.size();
  return std::make_shared<const HeldFile>(
      HeldFile{matched(std::move(info), size, /*is_dir=*/false), std::move(content)});
}

FilePtr NewMemoryFile(FileInfo info, std::string content) {
  return NewMemoryFile(HoldFile(std::move(info), std::move(content)));
}

FilePtr NewMemoryFile(std::shared_ptr<const HeldFile> held) {
  // A cached file is served as a new one per request: it takes only a count of the HeldFile.
  return std::make_unique<MemoryFile>(std::move(held), std::vector<FileInfo>{});
}

FilePtr NewMemoryDir(FileInfo info, std::vector<FileInfo> entries) {
  return std::make_unique<MemoryFile>(
      std::make_shared<const HeldFile>(HeldFile{matched(std::move(info), 0, /*is_dir=*/true), {}}),
      std::move(entries));
}

}  // namespace tarvex::platform::fileserver
