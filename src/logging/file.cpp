// The file appender: appends plain lines through the platform's append file, holds back
// high-rate lines per thread, and reopens its file for log rotation.
#include <atomic>
#include <condition_variable>
#include <thread>

#include "logging/internal.h"

namespace tarvex::logging {
namespace {

constexpr const char* kDefaultFile = "default.log";

std::atomic<uint64_t> nextAppenderId{1};

// One thread for the process that writes held-back lines of every appender that has some,
// every kFlushInterval. Stopped and joined when the process's statics go.
class Flusher final {
 public:
  static Flusher& Get() {
    static Flusher flusher;
    return flusher;
  }
  void Add(std::weak_ptr<LoggerAppender> appender) {
    std::lock_guard lock(mu_);
    appenders_.push_back(std::move(appender));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  ~Flusher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      cv_.wait_for(lock, FileAppender::kFlushInterval, [this] { return stopping_; });
      std::vector<std::shared_ptr<LoggerAppender>> live;
      for (auto it = appenders_.begin(); it != appenders_.end();) {
        if (auto a = it->lock()) {
          live.push_back(std::move(a));
          ++it;
        } else {
          it = appenders_.erase(it);
        }
      }
      lock.unlock();
      for (const auto& a : live) a->Flush();
      live.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::weak_ptr<LoggerAppender>> appenders_;
  std::thread thread_;
};

}  // namespace

FileAppender::FileAppender(std::string file_path, bool message_only)
    : file_(std::move(file_path)), messageOnly_(message_only), id_(nextAppenderId++) {}

FileAppender::~FileAppender() {
  // Nothing held back may be lost with the appender.
  for (const auto& b : buffers_) {
    if (!b->data.empty()) file_.Append(b->data);
  }
}

void FileAppender::render(const LogEvent& event, std::string& out) const {
  if (messageOnly_) {
    appendMessage(out, event.Data);
    out += '\n';
  } else {
    appendFormatted(out, event);
  }
}

// A line that cannot be written is lost; the next one tries to open the file again.
void FileAppender::Append(const LogEvent& event) {
  std::string line;
  render(event, line);
  file_.Append(line);
}

FileAppender::ThreadBuffer& FileAppender::threadBuffer() {
  struct Slot {
    uint64_t id;
    std::shared_ptr<ThreadBuffer> buffer;
  };
  // Keyed by the appender's id, never by its address: a later appender at the same address
  // must not find an old one's buffer.
  thread_local std::vector<Slot> slots;
  for (const Slot& s : slots) {
    if (s.id == id_) return *s.buffer;
  }
  auto buffer = std::make_shared<ThreadBuffer>();
  {
    std::lock_guard lock(buffersMutex_);
    buffers_.push_back(buffer);
  }
  std::call_once(registered_, [this] { Flusher::Get().Add(weak_from_this()); });
  slots.push_back(Slot{id_, buffer});
  return *buffer;
}

void FileAppender::AppendBuffered(const LogEvent& event) {
  ThreadBuffer& b = threadBuffer();
  std::lock_guard lock(b.mu);
  render(event, b.data);
  if (b.data.size() >= kBufferBytes) {
    file_.Append(b.data);
    b.data.clear();
  }
}

void FileAppender::Flush() {
  std::vector<std::shared_ptr<ThreadBuffer>> buffers;
  {
    std::lock_guard lock(buffersMutex_);
    buffers = buffers_;
  }
  for (const auto& b : buffers) {
    std::lock_guard lock(b->mu);
    if (b->data.empty()) continue;
    file_.Append(b->data);
    b->data.clear();
  }
}

std::error_code FileAppender::Reopen() {
  // Lines logged before the rotation go to the file they were logged for.
  Flush();
  return file_.Reopen();
}

AppenderPtr makeFileAppender(const LogAppenderConfig& config) {
  std::string path = kDefaultFile;
  // A "file" option that is not a text falls back to the default like a missing one.
  if (auto it = config.Options.find("file"); it != config.Options.end() && it->second.is_string())
    path = std::string(it->second.get_string());
  // "format": "message" writes the message alone (a plain access log); any other value, or
  // none, writes the usual line.
  bool message_only = false;
  if (auto it = config.Options.find("format"); it != config.Options.end() && it->second.is_string())
    message_only = it->second.get_string() == "message";
  return std::make_shared<FileAppender>(std::move(path), message_only);
}

}  // namespace tarvex::logging
