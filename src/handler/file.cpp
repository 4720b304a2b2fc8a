// FileHandler::Open: which names under the root may be opened, and the log lines of each try.
#include "handler/file.h"

#include "logging/logger.h"
#include "platform/base/http_syntax.h"
#include "platform/fileserver/file_cache.h"
#include "platform/fileserver/path.h"

namespace tarvex::handler {
namespace {

namespace fs = platform::fileserver;
namespace sys = boost::system;

class FileHandlerCategoryImpl final : public sys::error_category {
 public:
  const char* name() const noexcept override { return "filehandler"; }
  std::string message(int ev) const override {
    switch (static_cast<FileHandlerError>(ev)) {
      case FileHandlerError::kNotPermitted:
        return "not permitted";
      case FileHandlerError::kNotPermitListDir:
        return "not permit list dir";
      case FileHandlerError::kNotPermitFollowSymlink:
        return "not permit follow symbol link";
    }
    return "unknown file handler error";
  }
};

// Whether the cleaned path lies at or below the cleaned root, compared element-wise.
bool insideRoot(const std::string& path, const std::string& clean_root) {
  if (clean_root == "/") return path.starts_with('/');
  if (clean_root == ".") return path != ".." && !path.starts_with("../") && !path.starts_with('/');
  return path == clean_root || (path.starts_with(clean_root) && path[clean_root.size()] == '/');
}

// CleanPath(root), remembered per thread for the root it was last asked for.
const std::string& cleanRoot(const std::string& root) {
  thread_local std::string last_root;
  thread_local std::string clean = ".";
  if (root != last_root || last_root.empty()) {
    last_root = root;
    clean = fs::CleanPath(root);
  }
  return clean;
}

std::string_view withoutTrailingSlash(std::string_view s) {
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

const sys::error_category& FileHandlerCategory() {
  static const FileHandlerCategoryImpl category;
  return category;
}

sys::error_code make_error_code(FileHandlerError e) {
  return sys::error_code(static_cast<int>(e), FileHandlerCategory());
}

FileHandler NewFileHandler(std::string root, std::string def) {
  return FileHandler(std::move(root), std::move(def));
}

std::pair<struct stat, sys::error_code> FileExists(const std::string& path) {
  return fs::StatPath(path, /*follow_links=*/true);
}

namespace {

// The "filehandler" logger, kept per thread: every request logs through it.
const logging::Logger& fileLogger() {
  thread_local uint64_t taken_at = 0;
  thread_local logging::Logger logger;
  if (const uint64_t now = logging::RegistryGeneration(); now != taken_at) {
    logger = logging::GetLogger("filehandler");
    taken_at = now;
  }
  return logger;
}

}  // namespace

sys::result<std::unique_ptr<fs::File>> FileHandler::Open(const std::string& name) {
  const logging::Logger& log = fileLogger();
  if (name.size() >= 3 && name.starts_with("../")) return FileHandlerError::kNotPermitted;
  std::string_view rel = name;
  if (rel.starts_with('/')) rel.remove_prefix(1);
  // Both strings are kept per thread and refilled in place: a request allocates none of them.
  // The thread also keeps the root and name path was last made of (when it lay under the
  // root): the same file asked for again needs no join and no check.
  thread_local std::string path;
  thread_local std::string path_root;
  thread_local std::string path_name;
  // Compared in place, a word or two at a time for the usual short name and root, rather than
  // by two calls that compare bytes.
  if (!platform::base::SameBytes(name, path_name) || !platform::base::SameBytes(Root, path_root) ||
      path_name.empty()) {
    path_name.clear();  // path is of no name until it passes
    fs::JoinPathTo(path, Root, rel);
    // The "../" test above only sees the front of the name; "/../x" or "a/../../x" would climb
    // out as well once cleaned, so the result itself must stay under the root.
    if (!insideRoot(path, cleanRoot(Root))) return FileHandlerError::kNotPermitted;
    path_root.assign(Root);
    path_name.assign(name);
  }
  log.log(logging::kDebug, "access:", path);

  // The common case in two system calls: the open never follows a link in the last element,
  // and its status tells a directory. Every failure of it is looked at again below, in the
  // order of the rules, so that each refusal and its log line stay what they are.
  // A cached small file stands for exactly this outcome: inotify drops it on any change.
  if (auto cached = fs::CachedOpen(path)) return cached;
  if (auto file = fs::OpenOsFile(path)) {
    auto info = (*file)->Stat();
    if (info && !(info->is_dir && path != withoutTrailingSlash(Root))) {
      fs::OfferToCache(path, **file);
      return std::move(*file);
    }
    if (info) return FileHandlerError::kNotPermitListDir;
  }

  auto [st, stat_error] = FileExists(path);
  if (stat_error) {
    log.log(logging::kError, "access file error:", path, stat_error);
    return stat_error;
  }
  // Only the root itself may be opened as a directory (compared as written, less one "/").
  if (S_ISDIR(st.st_mode) && path != withoutTrailingSlash(Root)) {
    return FileHandlerError::kNotPermitListDir;
  }
  if (auto [own, own_error] = fs::StatPath(path, /*follow_links=*/false);
      !own_error && S_ISLNK(own.st_mode)) {
    return FileHandlerError::kNotPermitFollowSymlink;
  }
  auto file = fs::OpenOsFile(path);
  if (!file) {
    log.log(logging::kError, "open file fail", file.error());
    return file.error();
  }
  return std::move(*file);
}

}  // namespace tarvex::handler
