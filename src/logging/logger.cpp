// The logger registry: level table, appender factories, configured appenders and the cache of
// built loggers, with the fallback to the "default" category.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <unordered_map>

#include "logging/internal.h"

namespace tarvex::logging {
namespace {

using AppenderList = std::vector<AppenderPtr>;

// Written during start-up initialisation and Configure only, read by every thread afterwards.
struct Registry {
  // Keys are in lower case because levelOf lowers a name before it looks here. reset() leaves this
  // table as it is.
  std::map<std::string, int64_t, std::less<>> logLevelMap{{"off", kOff},     {"error", kError},
                                                          {"warn", kWarn},   {"info", kInfo},
                                                          {"debug", kDebug}, {"trace", kTrace}};
  // Filled by makeLogger alone, so it holds configured categories and never a logger derived from
  // "default".
  std::unordered_map<std::string, Logger> loggerMap;
  std::map<std::string, AppenderFactory> appenderFactoryMap;
  std::map<std::string, AppenderPtr> appenders;
  LoggersConfig loggerConfig;
  AppenderPtr consoleAppender;
  Logger defaultLogger;

  Registry() { reset(); }

  // The console appender must exist before defaultLogger, whose list shares it. Loggers handed out
  // earlier keep their own list, and so their old appenders, alive.
  void reset() {
    loggerMap.clear();
    appenders.clear();
    appenderFactoryMap.clear();
    loggerConfig = {};
    consoleAppender = std::make_shared<ConsoleAppender>();
    defaultLogger = Logger("", kError, std::make_shared<const AppenderList>(1, consoleAppender));
    appenderFactoryMap["console"] = makeConsoleAppender;
    appenderFactoryMap["file"] = makeFileAppender;
  }
};

// Built on the first call, so a logger can be asked for even during static initialisation of
// another source file.
Registry& registry() {
  static Registry r;
  return r;
}

// Matches without regard to case: "WARN" becomes "warn" and gives 2. A name the table lacks, such
// as "warning", gives 0, and such a logger admits nothing from error (1) upwards.
int64_t levelOf(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& table = registry().logLevelMap;
  auto it = table.find(name);
  return it == table.end() ? kOff : it->second;
}

// The console stands in only when the category lists no appenders at all. If it lists names and
// none is known, the list stays empty and the logger writes nowhere.
Logger makeLogger(const std::string& category, const LogConfig& config) {
  Registry& r = registry();
  auto list = std::make_shared<AppenderList>();
  if (config.Appenders.empty()) {
    list->push_back(r.consoleAppender);
  } else {
    for (const auto& name : config.Appenders) {
      // A name the appender table lacks contributes nothing; the others keep their order.
      if (auto it = r.appenders.find(name); it != r.appenders.end()) list->push_back(it->second);
    }
  }
  Logger logger(category, levelOf(config.Level), std::move(list));
  r.loggerMap[category] = logger;
  return logger;
}

const AppenderList& noAppenders() {
  static const AppenderList empty;
  return empty;
}

}  // namespace

const std::vector<AppenderPtr>& Logger::appenders() const {
  return appenders_ ? *appenders_ : noAppenders();
}

// Does not check the level; log() has done so. The event only refers to category_ and values, so
// an appender that keeps anything after Append returns must copy it.
void Logger::emit(int64_t level, const std::vector<LogValue>& values) const {
  if (!appenders_) return;
  const LogEvent event{category_, std::chrono::system_clock::now(), level, values};
  for (const auto& appender : *appenders_) appender->Append(event);
}

void Logger::LogBuffered(int64_t level, std::string_view message) const {
  // A higher number is more detailed: an info logger (3) drops debug (4) and passes warn (2).
  if (level_ < level || !appenders_) return;
  // The event's one value keeps its storage on this thread, so a warm line allocates nothing.
  thread_local std::vector<LogValue> values{LogValue("")};
  values.front().text.assign(message);
  const LogEvent event{category_, std::chrono::system_clock::now(), level, values};
  for (const auto& appender : *appenders_) appender->AppendBuffered(event);
}

void ReopenAppenders() {
  for (const auto& [name, appender] : registry().appenders) {
    if (std::error_code ec = appender->Reopen()) {
      GetLogger("main").Error("cannot reopen the file of appender ", name, ": ", ec);
    }
  }
}

void FlushAppenders() {
  for (const auto& [name, appender] : registry().appenders) appender->Flush();
}

Logger GetLogger(std::string_view category) {
  Registry& r = registry();
  const std::string name(category);
  if (auto it = r.loggerMap.find(name); it != r.loggerMap.end()) return it->second;
  if (auto it = r.loggerConfig.Categories.find(name); it != r.loggerConfig.Categories.end())
    return makeLogger(name, it->second);
  // Ends the recursion below: without this line an unconfigured "default" would call itself
  // forever.
  if (name == "default") return r.defaultLogger;
  // Built afresh each time and not cached, so it always follows the current "default".
  return GetLogger("default").WithCategory(name);
}

namespace {
// Kept outside Registry so that reset() cannot turn it back to a number that a caller has already
// seen.
std::atomic<uint64_t> generation{1};
}  // namespace

uint64_t RegistryGeneration() { return generation.load(std::memory_order_acquire); }

// Appenders come before categories, because makeLogger looks their names up and skips missing
// ones. Loggers cached by an earlier call are not rebuilt; ResetRegistry clears them.
void Configure(const LoggersConfig& config) {
  generation.fetch_add(1, std::memory_order_acq_rel);
  Registry& r = registry();
  r.loggerConfig = config;
  for (const auto& [name, appenderConfig] : config.Appenders) {
    auto factory = r.appenderFactoryMap.find(appenderConfig.Type);
    AppenderPtr appender;
    if (factory != r.appenderFactoryMap.end() && factory->second)
      appender = factory->second(appenderConfig);
    // An unknown type, a null factory or a factory that returns null all end here, so the table
    // never holds a null pointer, which the flush and reopen loops rely on.
    if (!appender) appender = std::make_shared<ConsoleAppender>();
    r.appenders[name] = std::move(appender);
  }
  // Builds and caches each configured logger now, so that later GetLogger calls only read the
  // maps, which have no lock.
  for (const auto& entry : r.loggerConfig.Categories) GetLogger(entry.first);
}

// Must run before Configure, the only place that looks factories up.
void RegistAppender(const std::string& type, AppenderFactory factory) {
  registry().appenderFactoryMap[type] = factory;
}

void ResetRegistry() {
  generation.fetch_add(1, std::memory_order_acq_rel);
  registry().reset();
}

}  // namespace tarvex::logging
