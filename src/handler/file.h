// The static file handler: the file system behind a configured path's file server. It opens
// names under its root and refuses climbing out, subdirectories and symbolic links.
#pragma once

#include <sys/stat.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <utility>

#include "platform/fileserver/file_system.h"

namespace tarvex::handler {

// The refusals of FileHandler::Open. Their messages are exactly the texts below; the file
// server answers each with 500.
enum class FileHandlerError {
  kNotPermitted = 1,        // "not permitted": a name that begins with "../"
  kNotPermitListDir,        // "not permit list dir": a directory other than the root
  kNotPermitFollowSymlink,  // "not permit follow symbol link": the name is a symbolic link
};
const boost::system::error_category& FileHandlerCategory();
boost::system::error_code make_error_code(FileHandlerError e);

// A plain value: copied freely, no mutable state. Open is safe from any thread.
struct FileHandler : platform::fileserver::FileSystem {
  std::string Root;     // the path's root as normalised by the configuration loader
  std::string Default;  // the path's "default"; no operation reads it

  FileHandler() = default;
  FileHandler(std::string root, std::string def) : Root(std::move(root)), Default(std::move(def)) {}
  FileHandler(const FileHandler&) = default;
  FileHandler& operator=(const FileHandler&) = default;

  // Opens name (a cleaned URL path such as "/css/site.css") under Root, read-only. Logs each
  // access at level 4 and each status or open failure at level 1 on "filehandler".
  boost::system::result<std::unique_ptr<platform::fileserver::File>> Open(
      const std::string& name) override;
};

FileHandler NewFileHandler(std::string root, std::string def);

// The status of path, following symbolic links, and the error of that call (none on success).
std::pair<struct stat, boost::system::error_code> FileExists(const std::string& path);

}  // namespace tarvex::handler

template <>
struct boost::system::is_error_code_enum<tarvex::handler::FileHandlerError> : std::true_type {};
