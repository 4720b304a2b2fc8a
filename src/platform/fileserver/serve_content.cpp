// Sending a regular file: validators, preconditions, content type, ranges and the body.
#include "platform/fileserver/serve_content.h"

#include <array>
#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "platform/fileserver/conditional.h"
#include "platform/fileserver/mime_types.h"
#include "platform/fileserver/range.h"
#include "platform/http/date.h"
#include "platform/http/handler.h"
#include "platform/http/sniff.h"

namespace tarvex::platform::fileserver {
namespace {

namespace asio = boost::asio;
namespace sys = boost::system;

constexpr size_t kSniffLen = 512;
constexpr size_t kCopyChunk = 64 * 1024;
// Files up to this size are read whole and sent in one write together with the head: for a
// small file, one copy costs less than a second send (and a second packet to the client).
constexpr uint64_t kSmallFile = 32 * 1024;

// The four helpers below answer with a reference into storage their thread keeps and reuses.
// REQUIRES: the caller is done with the answer before its next co_await, since another request
// of the same thread may run then and replace it (copying it into a header does that).

// Last-Modified of mtime; the thread's previous answer is kept, as a site's files mostly
// come from one deployment and so share few modification times.
const std::string& lastModified(std::time_t mtime) {
  thread_local std::time_t cached_for = 0;
  thread_local std::string cached;
  if (mtime != cached_for || cached.empty()) {
    cached = http::FormatHttpDate(mtime);
    cached_for = mtime;
  }
  return cached;
}

// The entity tag of a file; the thread's previous answer is kept, as one file is often asked
// for many times in a row.
const std::string& eTagOf(const FileInfo& info) {
  thread_local std::timespec for_mtime{};
  thread_local uint64_t for_size = 0;
  thread_local std::string cached;
  if (cached.empty() || info.size != for_size || info.mtime.tv_sec != for_mtime.tv_sec ||
      info.mtime.tv_nsec != for_mtime.tv_nsec) {
    cached = MakeETag(info);
    for_mtime = info.mtime;
    for_size = info.size;
  }
  return cached;
}

// The decimal digits of a length; the thread's previous answer is kept, as a site's files are
// often asked for one after another.
std::string_view lengthDigits(uint64_t length) {
  thread_local uint64_t for_length = 0;
  thread_local char digits[24] = {'0'};
  thread_local size_t size = 1;
  if (length != for_length) {
    size = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, length).ptr - digits);
    for_length = length;
  }
  return std::string_view(digits, size);
}

// The whole of a small file: its own bytes when it is held in memory, else read into a buffer
// reused by the requests of one thread. An error when the file cannot be read or no longer
// holds size bytes (it changed since its status).
sys::result<std::string_view> readSmallFile(File& file, uint64_t size) {
  if (const std::string* bytes = file.InMemory()) {
    if (bytes->size() != size) return sys::errc::make_error_code(sys::errc::io_error);
    return std::string_view(*bytes);
  }
  thread_local std::string buf;
  buf.resize(static_cast<size_t>(size) + 1);  // one byte more tells a file that grew
  size_t got = 0;
  while (got < buf.size()) {
    const size_t want = buf.size() - got;
    auto n = file.ReadAt(buf.data() + got, want, got);
    if (!n) return n.error();
    got += *n;
    if (*n < want) break;  // the end of the file: a regular file reads short only there
  }
  if (got != size) return sys::errc::make_error_code(sys::errc::io_error);
  return std::string_view(buf.data(), got);
}

// Body bytes of a file that has no descriptor (in-memory), in chunks with backpressure.
asio::awaitable<sys::error_code> copyRange(http::ResponseWriter& w, File& file, uint64_t offset,
                                           uint64_t count) {
  std::string buf(static_cast<size_t>(std::min<uint64_t>(count, kCopyChunk)), '\0');
  while (count > 0) {
    auto n =
        file.ReadAt(buf.data(), static_cast<size_t>(std::min<uint64_t>(count, buf.size())), offset);
    if (!n) co_return n.error();
    if (*n == 0) co_return sys::errc::make_error_code(sys::errc::io_error);  // file shrank
    w.Write(std::string_view(buf.data(), *n));
    offset += *n;
    count -= *n;
    auto ec = co_await w.Flush();
    if (ec) co_return ec;
  }
  co_return sys::error_code{};
}

asio::awaitable<sys::error_code> sendRange(http::ResponseWriter& w, File& file, uint64_t offset,
                                           uint64_t count) {
  if (count == 0) co_return sys::error_code{};
  if (file.fd() >= 0) co_return co_await w.SendFile(file.fd(), offset, count);
  co_return co_await copyRange(w, file, offset, count);
}

std::string contentRange(const ByteRange& range, uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

std::string randomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b(30, '0');
  for (char& c : b) c = kHex[rng() & 15];
  return b;
}

bool sameTime(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The types this thread sniffed from the first bytes of large files without an extension,
// a few at a time, so that such a file asked for again costs no read. An entry holds while the
// file's identity, size and times do: a change of its bytes moves its ctime, which no one can
// set back.
class SniffedTypes {
 public:
  std::string_view Find(const FileInfo& info) const {
    const Entry& e = slots_[slot(info)];
    if (!known(info) || e.type.empty() || e.dev != info.dev || e.ino != info.ino ||
        e.size != info.size || !sameTime(e.mtime, info.mtime) || !sameTime(e.ctime, info.ctime)) {
      return {};
    }
    return e.type;
  }
  void Keep(const FileInfo& info, std::string_view type) {
    if (known(info))
      slots_[slot(info)] = {info.dev, info.ino, info.size, info.mtime, info.ctime, type};
  }

 private:
  struct Entry {
    uint64_t dev = 0, ino = 0, size = 0;
    std::timespec mtime{}, ctime{};
    std::string_view type;  // one of the sniffer's strings, which live as long as the program
  };
  static constexpr size_t kSlots = 16;
  // A file of no file system (in memory), or one whose status change time is unknown, is
  // sniffed each time.
  static bool known(const FileInfo& info) {
    return (info.dev != 0 || info.ino != 0) && (info.ctime.tv_sec != 0 || info.ctime.tv_nsec != 0);
  }
  static size_t slot(const FileInfo& info) { return (info.ino ^ info.dev) % kSlots; }
  std::array<Entry, kSlots> slots_{};
};

// The content type of the extension, else sniffed from the first bytes (those of content
// when the file was read already). An error when the file cannot be read.
sys::result<std::string_view> contentType(File& file, const FileInfo& info, std::string_view name,
                                          const std::string_view* content) {
  std::string_view type = TypeByExtension(Extension(name));
  if (!type.empty()) return type;
  if (!info.sniffed_type.empty()) return info.sniffed_type;
  if (content != nullptr) return http::DetectContentType(content->substr(0, kSniffLen));
  thread_local SniffedTypes sniffed;
  if (std::string_view known = sniffed.Find(info); !known.empty()) return known;
  std::array<char, kSniffLen> buf;
  auto n = file.ReadAt(buf.data(), buf.size(), 0);
  if (!n) return n.error();
  type = http::DetectContentType(std::string_view(buf.data(), *n));
  sniffed.Keep(info, type);
  return type;
}

// RFC 9110 14.2: only GET defines range handling; a coded body's ranges would not be ours.
RangeResult requestedRanges(http::ResponseWriter& w, const http::Request& r, std::string_view etag,
                            std::time_t mtime, uint64_t size) {
  const std::string* range = r.header.Find("Range");
  if (range == nullptr || r.method != "GET" || w.GetHeader().Has("Content-Encoding")) return {};
  if (!IfRangeAllows(r, etag, mtime)) return {};
  return ParseRange(*range, size);
}

asio::awaitable<void> sendMultipart(http::ResponseWriter& w, File& file,
                                    const std::vector<ByteRange>& ranges, uint64_t size,
                                    const std::string& type) {
  const std::string boundary = randomBoundary();
  std::vector<std::string> heads;
  uint64_t length = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string head = (i == 0 ? "--" : "\r\n--") + boundary +
                       "\r\nContent-Range: " + contentRange(ranges[i], size) +
                       "\r\nContent-Type: " + type + "\r\n\r\n";
    length += head.size() + ranges[i].length;
    heads.push_back(std::move(head));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  length += tail.size();

  auto& h = w.GetHeader();
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (w.IsHead()) co_return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    w.Write(heads[i]);
    // The part head must be on the wire before the file bytes that sendfile adds.
    auto flushed = co_await w.Flush();
    if (flushed) co_return;
    auto sent = co_await sendRange(w, file, ranges[i].start, ranges[i].length);
    if (sent) co_return;
  }
  w.Write(tail);
}

}  // namespace

void WriteNotModified(http::ResponseWriter& w) {
  auto& h = w.GetHeader();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

ContentRest ServeContentHead(http::ResponseWriter& w, const http::Request& r, File& file,
                             const FileInfo& info, std::string_view name) {
  auto& h = w.GetHeader();
  const std::time_t mtime = info.mtime.tv_sec;
  if (mtime != 0) h.SetCanonical("Last-Modified", lastModified(mtime));
  // A tag set by a handler before us is kept. etag is read only here, where nothing waits, so
  // the thread's cached tag cannot change meanwhile.
  std::string given_etag;
  std::string_view etag;
  if (const std::string* given = h.Find("ETag")) {
    given_etag = *given;
    etag = given_etag;
  } else {
    const std::string& made = eTagOf(info);
    h.SetCanonical("Etag", made);
    etag = made;
  }

  switch (CheckPreconditions(r, etag, mtime)) {
    case Precondition::kNotModified:
      WriteNotModified(w);
      return {};
    case Precondition::kFailed:
      http::Error(w, "412 Precondition Failed", 412);
      return {};
    case Precondition::kProceed:
      break;
  }

  const uint64_t size = info.size;
  std::string_view content;
  const bool small = size <= kSmallFile && !w.IsHead();
  if (small) {
    auto read = readSmallFile(file, size);
    if (!read) {
      http::Error(w, "500 Internal Server Error", 500);
      return {};
    }
    content = *read;
  }

  if (!h.Has("Content-Type")) {
    auto type = contentType(file, info, name, small ? &content : nullptr);
    if (!type) {
      http::Error(w, "500 Internal Server Error", 500);
      return {};
    }
    h.SetCanonical("Content-Type", *type);
  }

  RangeResult ranges = requestedRanges(w, r, etag, mtime, size);
  h.SetCanonical("Accept-Ranges", "bytes");
  if (ranges.status == RangeStatus::kUnsatisfiable) {
    h.Set("Content-Range", "bytes */" + std::to_string(size));  // RFC 9110 15.5.17
    http::Error(w, "416 Requested Range Not Satisfiable", 416);
    return {};
  }
  if (ranges.status == RangeStatus::kSatisfiable && ranges.ranges.size() > 1) {
    ContentRest rest;
    rest.kind = ContentRest::Kind::kMultipart;
    rest.ranges = std::move(ranges.ranges);
    rest.size = size;
    rest.type = h.Get("Content-Type");
    return rest;
  }
  ByteRange whole{0, size};
  const ByteRange& range =
      ranges.status == RangeStatus::kSatisfiable ? ranges.ranges.front() : whole;
  if (ranges.status == RangeStatus::kSatisfiable) {
    h.Set("Content-Range", contentRange(range, size));
  }
  h.SetCanonical("Content-Length", lengthDigits(range.length));
  w.WriteHeader(ranges.status == RangeStatus::kSatisfiable ? 206 : 200);
  if (w.IsHead()) return {};
  if (small) {
    // A cached file's bytes go whole as they lie, when the writer can send them from there.
    if (range.start == 0 && range.length == size) {
      if (auto shared = file.SharedBytes()) {
        w.WriteShared(std::move(shared));
        return {};
      }
    }
    w.Write(content.substr(static_cast<size_t>(range.start), static_cast<size_t>(range.length)));
    return {};
  }
  ContentRest rest;
  rest.kind = ContentRest::Kind::kRange;
  rest.range = range;
  return rest;
}

asio::awaitable<void> ServeContentRest(http::ResponseWriter& w, File& file,
                                       const ContentRest& rest) {
  switch (rest.kind) {
    case ContentRest::Kind::kNone:
      break;
    case ContentRest::Kind::kRange:
      co_await sendRange(w, file, rest.range.start, rest.range.length);
      break;
    case ContentRest::Kind::kMultipart:
      co_await sendMultipart(w, file, rest.ranges, rest.size, rest.type);
      break;
  }
}

asio::awaitable<void> ServeContent(http::ResponseWriter& w, const http::Request& r, File& file,
                                   const FileInfo& info, std::string_view name) {
  const ContentRest rest = ServeContentHead(w, r, file, info, name);
  if (rest.kind != ContentRest::Kind::kNone) co_await ServeContentRest(w, file, rest);
}

}  // namespace tarvex::platform::fileserver
