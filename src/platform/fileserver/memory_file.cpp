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

class MemoryFile final : public File {
 public:
  // A regular file holding content, or (is_dir) a directory of entries; info's size and type
  // are made to match.
  MemoryFile(const FileInfo& info, std::shared_ptr<const std::string> content,
             std::vector<FileInfo> entries, bool is_dir)
      : info_(info), content_(std::move(content)), entries_(std::move(entries)) {
    info_.size = is_dir ? 0 : content_->size();
    info_.is_dir = is_dir;
    info_.is_regular = !is_dir;
    info_.is_symlink = false;
    info_.mode = (info_.mode & 07777) | (is_dir ? S_IFDIR : S_IFREG);
  }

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

  sys::result<FileInfo> Stat() override { return info_; }

  sys::result<size_t> ReadAt(char* buf, size_t size, uint64_t offset) override {
    if (info_.is_dir) return sys::error_code(EISDIR, sys::system_category());
    if (offset >= content_->size()) return size_t{0};
    size_t n = std::min<uint64_t>(size, content_->size() - offset);
    std::memcpy(buf, content_->data() + offset, n);
    return n;
  }

  sys::result<size_t> Read(char* buf, size_t size) override {
    auto n = ReadAt(buf, size, pos_);
    if (n) pos_ += *n;
    return n;
  }

  const std::string* InMemory() const override { return info_.is_dir ? nullptr : content_.get(); }
  std::shared_ptr<const std::string> SharedBytes() const override {
    return info_.is_dir ? nullptr : content_;
  }

  sys::result<std::vector<FileInfo>> ReadDir() override {
    if (!info_.is_dir) return sys::error_code(ENOTDIR, sys::system_category());
    return entries_;
  }

 private:
  FileInfo info_;
  std::shared_ptr<const std::string> content_;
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

FilePtr NewMemoryFile(FileInfo info, std::string content) {
  return NewMemoryFile(info, std::make_shared<const std::string>(std::move(content)));
}

FilePtr NewMemoryFile(const FileInfo& info, std::shared_ptr<const std::string> content) {
  // Made from info in place: a cached file is served as a new one per request.
  return std::make_unique<MemoryFile>(info, std::move(content), std::vector<FileInfo>{},
                                      /*is_dir=*/false);
}

FilePtr NewMemoryDir(FileInfo info, std::vector<FileInfo> entries) {
  return std::make_unique<MemoryFile>(info, std::make_shared<const std::string>(),
                                      std::move(entries), /*is_dir=*/true);
}

}  // namespace tarvex::platform::fileserver
