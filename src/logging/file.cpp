// The file appender: opens its file on the first line (creating missing directories) and
// appends one plain line per event.
#include "logging/internal.h"

namespace tarvex::logging {
namespace {

constexpr const char* kDefaultFile = "default.log";

}  // namespace

// A line that cannot be written is lost; the next one tries to open the file again.
void FileAppender::Append(const LogEvent& event) { file_.Append(format(event)); }

AppenderPtr makeFileAppender(const LogAppenderConfig& config) {
  std::string path = kDefaultFile;
  // A "file" option that is not a text falls back to the default like a missing one.
  if (auto it = config.Options.find("file"); it != config.Options.end() && it->second.is_string())
    path = std::string(it->second.get_string());
  return std::make_shared<FileAppender>(std::move(path));
}

}  // namespace tarvex::logging
