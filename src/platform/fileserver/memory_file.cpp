// In-memory files and directories behind the File interface.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/fileserver/file_system.h"

namespace tarvex::platform::fileserver {
namespace {

namespace sys = boost::system;

class MemoryFile final : public File {
 public:
  MemoryFile(FileInfo info, std::shared_ptr<const std::string> content,
             std::vector<FileInfo> entries)
      : info_(std::move(info)), content_(std::move(content)), entries_(std::move(entries)) {}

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

  sys::result<std::vector<FileInfo>> ReadDir() override {
    if (!info_.is_dir) return sys::error_code(ENOTDIR, sys::system_category());
    return entries_;
  }

 private:
  FileInfo info_;
  std::shared_ptr<const std::string> content_;
  std::vector<FileInfo> entries_;
  uint64_t pos_ = 0;
};

}  // namespace

FilePtr NewMemoryFile(FileInfo info, std::string content) {
  return NewMemoryFile(std::move(info), std::make_shared<const std::string>(std::move(content)));
}

FilePtr NewMemoryFile(FileInfo info, std::shared_ptr<const std::string> content) {
  info.size = content->size();
  info.is_dir = false;
  info.is_regular = true;
  info.is_symlink = false;
  info.mode = (info.mode & 07777) | S_IFREG;
  return std::make_unique<MemoryFile>(std::move(info), std::move(content), std::vector<FileInfo>{});
}

FilePtr NewMemoryDir(FileInfo info, std::vector<FileInfo> entries) {
  info.size = 0;
  info.is_dir = true;
  info.is_regular = false;
  info.is_symlink = false;
  info.mode = (info.mode & 07777) | S_IFDIR;
  return std::make_unique<MemoryFile>(std::move(info), std::make_shared<const std::string>(),
                                      std::move(entries));
}

}  // namespace tarvex::platform::fileserver
