// The static file server's request path: name cleaning, redirects, index pages, directory
// listings and error replies; regular files go to ServeContent.
#include "platform/fileserver/file_server.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/fileserver/conditional.h"
#include "platform/fileserver/path.h"
#include "platform/fileserver/serve_content.h"
#include "platform/http/date.h"

namespace tarvex::platform::fileserver {
namespace {

namespace asio = boost::asio;
namespace sys = boost::system;

constexpr std::string_view kIndexPage = "/index.html";

void errorReply(http::ResponseWriter& w, const sys::error_code& ec) {
  // Validators set for the file must not describe the error text.
  auto& h = w.GetHeader();
  h.Del("ETag");
  h.Del("Last-Modified");
  h.Del("Content-Encoding");
  auto reply = ErrorReplyFor(ec);
  http::Error(w, reply.message, reply.status);
}

// The query of a redirect target is taken over with its control and non-ASCII bytes escaped,
// so nothing the client sent can break the Location header.
std::string escapeQuery(std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : query) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A redirect relative to the request's URL, keeping its query (301, as browsers cache it).
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string target) {
  if (!r.url.raw_query.empty()) target += "?" + escapeQuery(r.url.raw_query);
  w.GetHeader().Set("Location", std::move(target));
  w.WriteHeader(301);
}

std::string listingPage(std::vector<FileInfo> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  std::string page =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : entries) {
    std::string name = e.is_dir ? e.name + "/" : e.name;
    // "./" keeps a name such as "a:b" from reading as a scheme in the link.
    page += "<a href=\"./" + HtmlEscape(EscapeUrlPath(name)) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  page += "</pre>\n";
  return page;
}

asio::awaitable<void> serveListing(http::ResponseWriter& w, const http::Request& r, File& dir,
                                   const FileInfo& info) {
  auto& h = w.GetHeader();
  const std::time_t mtime = info.mtime.tv_sec;
  switch (CheckPreconditions(r, "", mtime)) {
    case Precondition::kNotModified:
      if (mtime != 0) h.Set("Last-Modified", http::FormatHttpDate(mtime));
      WriteNotModified(w);
      co_return;
    case Precondition::kFailed:
      http::Error(w, "412 Precondition Failed", 412);
      co_return;
    case Precondition::kProceed:
      break;
  }
  auto entries = dir.ReadDir();
  if (!entries) {
    errorReply(w, entries.error());
    co_return;
  }
  if (mtime != 0) h.Set("Last-Modified", http::FormatHttpDate(mtime));
  std::string page = listingPage(std::move(*entries));
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Length", std::to_string(page.size()));
  w.WriteHeader(200);
  w.Write(page);
  co_return;
}

class FileServerHandler final : public http::Handler {
 public:
  explicit FileServerHandler(std::shared_ptr<FileSystem> fs) : fs_(std::move(fs)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The path as it came, unless it lacks its leading "/": no copy of it for the usual request.
    std::string_view upath = r.url.path;
    std::string rooted;
    if (upath.empty() || upath.front() != '/') {
      rooted = "/" + r.url.path;
      upath = rooted;
    }
    // A NUL byte can name no file, and a C string would end at it.
    if (upath.find('\0') != std::string::npos) {
      http::Error(w, "400 Bad Request", 400);
      co_return;
    }
    if (upath.ends_with(kIndexPage)) {
      localRedirect(w, r, "./");
      co_return;
    }
    const std::string name = CleanPath(upath);
    Opened opened;
    if (!open(opened, w, r, name, upath)) co_return;  // answered already
    const FileInfo& info = *opened.info;
    if (info.is_dir) {
      co_await serveListing(w, r, *opened.file, info);
      co_return;
    }
    // The rest of a reply, when it has one that waits, is sent from this frame: a small file's
    // needs none.
    const std::string_view served_name = opened.index.empty() ? name : opened.index;
    const ContentRest rest = ServeContentHead(w, r, *opened.file, info, served_name);
    if (rest.kind != ContentRest::Kind::kNone) co_await ServeContentRest(w, *opened.file, rest);
  }

 private:
  // What a name opens as: the file with its status. A directory with an index page opens as
  // that page.
  struct Opened {
    FilePtr file;
    const FileInfo* info = nullptr;      // the file's own (Info()), else asked_info
    std::optional<FileInfo> asked_info;  // made only for a file that must be asked
    std::string index;                   // the index page's name, when it is the one opened
  };

  // The status of file: the one it holds, else asked for into own. nullptr (and the error
  // in ec) when it cannot be had.
  static const FileInfo* statusOf(File& file, std::optional<FileInfo>& own, sys::error_code& ec) {
    if (const FileInfo* held = file.Info()) return held;
    auto info = file.Stat();
    if (!info) {
      ec = info.error();
      return nullptr;
    }
    return &own.emplace(std::move(*info));
  }

  // Fills opened in place (a status of its own stays where its pointer finds it); false when
  // the reply is made already.
  bool open(Opened& opened, http::ResponseWriter& w, const http::Request& r,
            const std::string& name, std::string_view upath) {
    auto file = fs_->Open(name);
    if (!file) {
      errorReply(w, file.error());
      return false;
    }
    sys::error_code ec;
    const FileInfo* info = statusOf(**file, opened.asked_info, ec);
    if (info == nullptr) {
      errorReply(w, ec);
      return false;
    }
    // Directories are named with a trailing "/" and files without, so that relative links
    // inside a page resolve against the right base.
    if (info->is_dir && !upath.ends_with('/')) {
      localRedirect(w, r, EscapeUrlPath(BaseName(upath)) + "/");
      return false;
    }
    if (!info->is_dir && upath.ends_with('/')) {
      localRedirect(w, r, "../" + EscapeUrlPath(BaseName(upath)));
      return false;
    }
    if (info->is_dir) {
      std::string index = (name == "/" ? std::string() : name) + std::string(kIndexPage);
      if (auto index_file = fs_->Open(index)) {
        std::optional<FileInfo> index_own;
        sys::error_code index_ec;
        const FileInfo* index_info = statusOf(**index_file, index_own, index_ec);
        if (index_info != nullptr && !index_info->is_dir) {
          file = std::move(index_file);
          if (index_own && index_info == &*index_own) {
            index_info = &opened.asked_info.emplace(std::move(*index_own));
          }
          info = index_info;
          opened.index = std::move(index);
        }
      }
    }
    // A FIFO, socket or device has no length and could block the loop on read.
    if (!info->is_dir && !info->is_regular) {
      errorReply(w, sys::error_code(EACCES, sys::system_category()));
      return false;
    }
    opened.file = std::move(*file);
    opened.info = info;
    return true;
  }

  std::shared_ptr<FileSystem> fs_;
};

}  // namespace

http::HandlerPtr FileServer(std::shared_ptr<FileSystem> fs) {
  return std::make_shared<FileServerHandler>(std::move(fs));
}

ErrorReply ErrorReplyFor(const sys::error_code& ec) {
  if (ec == sys::errc::no_such_file_or_directory || ec == sys::errc::not_a_directory) {
    return {"404 page not found", 404};
  }
  if (ec == sys::errc::permission_denied || ec == sys::errc::operation_not_permitted) {
    return {"403 Forbidden", 403};
  }
  return {"500 Internal Server Error", 500};
}

std::string EscapeUrlPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tarvex::platform::fileserver
