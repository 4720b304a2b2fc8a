// The configuration records: their JSON forms (keys read without regard to case, written in
// config.json's fixed order), the process-wide instance, and the crash-safe save.
#include "model/model.h"

#include <algorithm>
#include <boost/json/error.hpp>
#include <boost/system/errc.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/process/whole_file.h"
#include "utils/util.h"

namespace tarvex::model {
namespace {
namespace pj = platform::json;
using boost::json::object;

// ---- reading ----

void readAppender(const object& o, logging::LogAppenderConfig& out) {
  pj::GetString(o, "type", out.Type);
  if (const object* options = pj::GetObject(o, "options")) {
    out.Options.clear();
    for (const auto& m : *options) out.Options[std::string(m.key())] = m.value();
  }
}

void readCategory(const object& o, logging::LogConfig& out) {
  pj::GetString(o, "level", out.Level);
  pj::GetStringList(o, "appenders", out.Appenders);
}

// Appender and category names are matched exactly; an entry that is not an object is skipped.
template <class Config, class ReadFn>
void readTable(const object& o, std::string_view key, std::map<std::string, Config>& out,
               ReadFn read) {
  const object* table = pj::GetObject(o, key);
  if (!table) return;
  out.clear();
  for (const auto& m : *table) {
    if (!m.value().is_object()) continue;
    Config c;
    read(m.value().get_object(), c);
    out[std::string(m.key())] = std::move(c);
  }
}

void readLogging(const object& o, logging::LoggersConfig& out) {
  readTable(o, "appenders", out.Appenders, readAppender);
  readTable(o, "categories", out.Categories, readCategory);
}

// The JSON name of a value's kind, as a decoder's message gives it.
const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    default:
      return "number";
  }
}

// Reads the members of one JSON object into a record's fields. A member of the wrong type
// leaves its field unset (null counts as absent); when the caller asks for the mismatches, the
// first one is also kept, named by its place in the record, e.g.
// "json: cannot decode string into field port of type integer".
class FieldReader {
 public:
  FieldReader(const object& o, std::string place, std::string* mismatch)
      : o_(o), place_(std::move(place)), mismatch_(mismatch) {}

  void String(std::string_view key, std::string& out) {
    if (!pj::GetString(o_, key, out)) check(key, "string");
  }
  void Int(std::string_view key, int64_t& out) {
    if (!pj::GetInt(o_, key, out)) check(key, "integer");
  }
  void StringList(std::string_view key, std::optional<std::vector<std::string>>& out) {
    if (!pj::GetStringList(o_, key, out)) {
      check(key, "array of strings");
    } else if (mismatch_) {
      eachEntry(
          key, [](const boost::json::value& v) { return v.is_string(); }, "string");
    }
  }
  // The array under key, its entries that are not objects left out (and reported).
  const boost::json::array* Objects(std::string_view key) {
    const boost::json::array* list = pj::GetArray(o_, key);
    if (!list) {
      check(key, "array of objects");
    } else if (mismatch_) {
      eachEntry(
          key, [](const boost::json::value& v) { return v.is_object(); }, "object");
    }
    return list;
  }
  // The reader of the object at entry i of the list under key.
  FieldReader Entry(std::string_view key, size_t i, const object& entry) const {
    return FieldReader(entry, field(key) + "[" + std::to_string(i) + "]", mismatch_);
  }

 private:
  std::string field(std::string_view key) const {
    return place_.empty() ? std::string(key) : place_ + "." + std::string(key);
  }
  void report(const std::string& field, const boost::json::value& v, const char* type) {
    if (!mismatch_ || !mismatch_->empty()) return;
    *mismatch_ = "json: cannot decode " + std::string(kindName(v)) + " into field " + field +
                 " of type " + type;
  }
  void check(std::string_view key, const char* type) {
    if (!mismatch_) return;
    const boost::json::value* v = pj::Find(o_, key);
    if (v && !v->is_null()) report(field(key), *v, type);
  }
  template <class Fits>
  void eachEntry(std::string_view key, const Fits& fits, const char* type) {
    const boost::json::value* list = pj::Find(o_, key);
    size_t i = 0;
    for (const auto& entry : list->get_array()) {
      if (!fits(entry)) report(field(key) + "[" + std::to_string(i) + "]", entry, type);
      ++i;
    }
  }

  const object& o_;
  std::string place_;
  std::string* mismatch_;
};

void readPath(FieldReader f, HttpPath& out) {
  f.String("path", out.Path);
  f.String("root", out.Root);
  f.String("default", out.Default);
  f.StringList("upstreams", out.Upstreams);
  f.String("directives", out.Directives);
}

// mismatch: when given, gets the first member of the wrong type (see FieldReader).
void readServer(const object& o, HttpServerConfig& out, std::string* mismatch = nullptr) {
  FieldReader f(o, "", mismatch);
  f.String("name", out.Name);
  f.String("server", out.ServerName);
  f.Int("port", out.Port);
  f.String("host", out.Host);
  if (const auto* paths = f.Objects("Paths")) {
    std::vector<HttpPath> list;
    for (size_t i = 0; i < paths->size(); ++i) {
      const auto& item = (*paths)[i];
      if (!item.is_object()) continue;  // nothing to keep from a non-object entry
      readPath(f.Entry("Paths", i, item.get_object()), list.emplace_back());
    }
    out.Paths = std::move(list);
  }
  f.String("username", out.Username);
  f.String("password", out.Password);
  f.String("certfile", out.CertFile);
  f.String("keyfile", out.KeyFile);
  f.StringList("directives", out.Directives);
}

void readConfig(const object& o, TarvexConfig& out) {
  if (const object* logging = pj::GetObject(o, "logging")) readLogging(*logging, out.Logging);
  if (const object* admin = pj::GetObject(o, "admin")) {
    auto record = std::make_shared<HttpServerConfig>();
    readServer(*admin, *record);
    out.Admin = std::move(record);
  }
  if (const auto* servers = pj::GetArray(o, "servers")) {
    std::vector<ServerRef> list;
    for (const auto& item : *servers) {
      // A null or non-object entry describes no server; keeping it would leave a null record.
      if (!item.is_object()) continue;
      auto record = std::make_shared<HttpServerConfig>();
      readServer(item.get_object(), *record);
      list.push_back(std::move(record));
    }
    out.Servers = std::move(list);
  }
}

template <class Record, class ReadFn>
boost::system::error_code fromJson(std::string_view text, Record& out, std::string* error_text,
                                   ReadFn read) {
  auto parsed = pj::Parse(text, error_text);
  if (!parsed) return parsed.error();
  // A text that is JSON but not an object sets nothing, like a file without those keys.
  if (parsed->is_object()) read(parsed->get_object(), out);
  return {};
}

// ---- writing ----

void writeOptionalList(pj::Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (list) {
    w.StringList(*list);
  } else {
    w.Null();
  }
}

// Tables have no "absent" state of their own: an empty one is written as null, as a table
// that was never given is.
template <class Config, class WriteFn>
void writeTable(pj::Writer& w, const std::map<std::string, Config>& table, WriteFn write) {
  if (table.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [name, c] : table) {  // std::map: ascending byte order of the keys
    w.Key(name);
    write(w, c);
  }
  w.EndObject();
}

void writeAppender(pj::Writer& w, const logging::LogAppenderConfig& a) {
  w.BeginObject().Key("type").String(a.Type).Key("options");
  writeTable(w, a.Options, [](pj::Writer& w, const boost::json::value& v) { w.Value(v); });
  w.EndObject();
}

void writeCategory(pj::Writer& w, const logging::LogConfig& c) {
  w.BeginObject().Key("level").String(c.Level).Key("appenders");
  if (c.Appenders.empty()) {
    w.Null();
  } else {
    w.StringList(c.Appenders);
  }
  w.EndObject();
}

void writePath(pj::Writer& w, const HttpPath& p) {
  w.BeginObject().Key("path").String(p.Path).Key("root").String(p.Root);
  w.Key("default").String(p.Default).Key("upstreams");
  writeOptionalList(w, p.Upstreams);
  w.Key("directives").String(p.Directives).EndObject();
}

void writeServer(pj::Writer& w, const HttpServerConfig& s) {
  w.BeginObject().Key("name").String(s.Name).Key("server").String(s.ServerName);
  w.Key("port").Int(s.Port).Key("host").String(s.Host).Key("Paths");
  if (s.Paths) {
    w.BeginArray();
    for (const auto& p : *s.Paths) writePath(w, p);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("username").String(s.Username).Key("password").String(s.Password);
  w.Key("certfile").String(s.CertFile).Key("keyfile").String(s.KeyFile).Key("directives");
  writeOptionalList(w, s.Directives);
  w.EndObject();
}

void writeServerRef(pj::Writer& w, const ServerRef& s) {
  if (s) {
    writeServer(w, *s);
  } else {
    w.Null();
  }
}

}  // namespace

std::string ToJson(const HttpServerConfig& server) {
  std::string out;
  pj::Writer w(out);
  writeServer(w, server);
  return out;
}

std::string ToJson(const TarvexConfig& config) {
  std::string out;
  pj::Writer w(out);
  w.BeginObject().Key("logging").BeginObject().Key("appenders");
  writeTable(w, config.Logging.Appenders, writeAppender);
  w.Key("categories");
  writeTable(w, config.Logging.Categories, writeCategory);
  w.EndObject().Key("admin");
  writeServerRef(w, config.Admin);
  w.Key("servers");
  if (config.Servers) {
    w.BeginArray();
    for (const auto& s : *config.Servers) writeServerRef(w, s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  return out;
}

boost::system::error_code FromJson(std::string_view text, HttpServerConfig& out,
                                   std::string* error_text) {
  return fromJson(text, out, error_text,
                  [](const object& o, HttpServerConfig& record) { readServer(o, record); });
}

boost::system::error_code FromJson(std::string_view text, TarvexConfig& out,
                                   std::string* error_text) {
  return fromJson(text, out, error_text, readConfig);
}

boost::system::error_code DecodeJson(std::string_view text, HttpServerConfig& out,
                                     std::string& error_text) {
  auto parsed = pj::Parse(text, &error_text);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) {
    error_text = "json: cannot decode " + std::string(kindName(*parsed)) +
                 " into a server record of type object";
    return boost::json::error::not_object;
  }
  std::string mismatch;
  HttpServerConfig record;
  readServer(parsed->get_object(), record, &mismatch);
  if (!mismatch.empty()) {
    error_text = std::move(mismatch);
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  }
  out = std::move(record);
  return {};
}

// ---- the process-wide configuration and saving it ----

TarvexConfig Config;

std::mutex& ConfigMutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

std::mutex pathMutex;
std::string configPathOverride;

}  // namespace

std::string ConfigPath() {
  {
    std::lock_guard lock(pathMutex);
    if (!configPathOverride.empty()) return configPathOverride;
  }
  return utils::NormalizePath("./config.json");
}

void SetConfigPath(std::string path) {
  std::lock_guard lock(pathMutex);
  configPathOverride = std::move(path);
}

ServerRef GetServerConfig(const std::string& name) {
  std::lock_guard lock(ConfigMutex());
  if (!Config.Servers) return nullptr;
  for (const auto& s : *Config.Servers)
    if (s && s->Name == name) return s;
  return nullptr;
}

void NormalizeServerPaths(const ServerRef& server) {
  if (!server) return;
  if (server->Paths) {
    for (auto& path : *server->Paths)
      if (!path.Root.empty()) path.Root = utils::NormalizePath(path.Root);
  }
  if (!server->CertFile.empty()) server->CertFile = utils::NormalizePath(server->CertFile);
  if (!server->KeyFile.empty()) server->KeyFile = utils::NormalizePath(server->KeyFile);
}

boost::system::error_code RefreshServersFromFile() {
  auto text = platform::process::ReadWholeFile(ConfigPath());
  if (!text) return text.error();
  TarvexConfig fresh;
  if (auto ec = FromJson(*text, fresh)) return ec;
  if (fresh.Servers)
    for (const auto& server : *fresh.Servers) NormalizeServerPaths(server);
  std::lock_guard lock(ConfigMutex());
  Config.Servers = std::move(fresh.Servers);
  return {};
}

boost::system::error_code SetServerConfig(ServerRef server) {
  const logging::Logger logger = logging::GetLogger("model");
  if (!server) {
    const auto ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    logger.Error("Save config error:", ec);
    return ec;
  }
  // One lock over the change and the write: readers never see a half-changed list, and two
  // saves never interleave their writes.
  std::lock_guard lock(ConfigMutex());
  if (!Config.Servers) Config.Servers.emplace();
  auto& servers = *Config.Servers;
  auto it = std::find_if(servers.begin(), servers.end(),
                         [&](const ServerRef& s) { return s && s->Name == server->Name; });
  if (it != servers.end()) {
    *it = std::move(server);
  } else {
    servers.push_back(std::move(server));
  }
  const std::string text = ToJson(Config);
  if (const auto ec = platform::process::ReplaceFile(ConfigPath(), text)) {
    logger.Error("Save config error:", ec);
    return ec;
  }
  return {};
}

}  // namespace tarvex::model
