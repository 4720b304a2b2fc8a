// One HTTP/2 stream as a handler sees it: the request body read with flow control, and the
// response writer that turns headers, body bytes and trailers into nghttp2 submissions.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "platform/base/http_syntax.h"
#include "platform/http/date.h"
#include "platform/http/h1_parser.h"
#include "platform/http/h2_session.h"
#include "platform/http/sniff.h"

namespace tarvex::platform::http {

namespace {

namespace errc = boost::system::errc;
using boost::system::error_code;

constexpr size_t kSniffLength = 512;
constexpr size_t kFileChunk = 64 * 1024;
// What Flush lets stay queued (see there).
constexpr size_t kFlushSlack = 16 * 1024;
// A pooled stream keeps body buffers up to this size for its next request.
constexpr size_t kKeptBody = 64 * 1024;

error_code goneError() { return errc::make_error_code(errc::connection_reset); }

std::string lowerName(std::string_view name) {
  std::string out;
  LowerFieldNameInto(name, out);
  return out;
}

// RFC 9113 8.2.2: connection-specific fields have no place in HTTP/2.
bool isHopByHop(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "te";
}

// The forms of the names a reply's commit looks for: returned as these very views, so that a
// known name is told by where its bytes lie.
constexpr std::string_view kDateField = "date";
constexpr std::string_view kContentTypeField = "content-type";
constexpr std::string_view kContentLengthField = "content-length";

// The lower-case forms of the names that replies carry most, by the canonical form a Header
// stores them in: literals that nghttp2 points at instead of copying, and that need neither
// lowering nor checking (none is connection-specific). The literal lower form of a canonical
// name, or "" when it has none.
constexpr std::string_view knownLowerName(std::string_view name) {
  switch (name.size()) {
    case 3:
      if (base::SameBytes(name, "Age")) return "age";
      break;
    case 4:
      if (base::SameBytes(name, "Etag")) return "etag";
      if (base::SameBytes(name, "Date")) return kDateField;
      if (base::SameBytes(name, "Vary")) return "vary";
      if (base::SameBytes(name, "Link")) return "link";
      break;
    case 5:
      if (base::SameBytes(name, "Allow")) return "allow";
      break;
    case 6:
      if (base::SameBytes(name, "Server")) return "server";
      break;
    case 7:
      if (base::SameBytes(name, "Expires")) return "expires";
      break;
    case 8:
      if (base::SameBytes(name, "Location")) return "location";
      break;
    case 10:
      if (base::SameBytes(name, "Set-Cookie")) return "set-cookie";
      break;
    case 11:
      if (base::SameBytes(name, "Retry-After")) return "retry-after";
      break;
    case 12:
      if (base::SameBytes(name, "Content-Type")) return kContentTypeField;
      break;
    case 13:
      if (base::SameBytes(name, "Last-Modified")) return "last-modified";
      if (base::SameBytes(name, "Accept-Ranges")) return "accept-ranges";
      if (base::SameBytes(name, "Cache-Control")) return "cache-control";
      if (base::SameBytes(name, "Content-Range")) return "content-range";
      break;
    case 14:
      if (base::SameBytes(name, "Content-Length")) return kContentLengthField;
      break;
    case 15:
      if (base::SameBytes(name, "X-Frame-Options")) return "x-frame-options";
      if (base::SameBytes(name, "Referrer-Policy")) return "referrer-policy";
      break;
    case 16:
      if (base::SameBytes(name, "Content-Encoding")) return "content-encoding";
      if (base::SameBytes(name, "Content-Language")) return "content-language";
      if (base::SameBytes(name, "Www-Authenticate")) return "www-authenticate";
      break;
    case 19:
      if (base::SameBytes(name, "Content-Disposition")) return "content-disposition";
      break;
    case 22:
      if (base::SameBytes(name, "X-Content-Type-Options")) return "x-content-type-options";
      break;
    case 23:
      if (base::SameBytes(name, "Content-Security-Policy")) return "content-security-policy";
      break;
    case 25:
      if (base::SameBytes(name, "Strict-Transport-Security")) return "strict-transport-security";
      break;
    case 27:
      if (base::SameBytes(name, "Access-Control-Allow-Origin"))
        return "access-control-allow-origin";
      break;
  }
  return {};
}

// Every canonical name of the switch above (keep the two alike), to hold each literal to it:
// its lower form is the canonical form lowered, and that canonical form is the one a Header
// makes (upper case at the start and after '-', lower case elsewhere).
constexpr std::string_view kKnownNames[] = {
    "Age",
    "Etag",
    "Date",
    "Vary",
    "Link",
    "Allow",
    "Server",
    "Expires",
    "Location",
    "Set-Cookie",
    "Retry-After",
    "Content-Type",
    "Last-Modified",
    "Accept-Ranges",
    "Cache-Control",
    "Content-Range",
    "Content-Length",
    "X-Frame-Options",
    "Referrer-Policy",
    "Content-Encoding",
    "Content-Language",
    "Www-Authenticate",
    "Content-Disposition",
    "X-Content-Type-Options",
    "Content-Security-Policy",
    "Strict-Transport-Security",
    "Access-Control-Allow-Origin",
};

constexpr bool knownNamesAgree() {
  for (std::string_view canonical : kKnownNames) {
    const std::string_view lower = knownLowerName(canonical);
    if (lower.size() != canonical.size()) return false;
    for (size_t i = 0; i < lower.size(); ++i) {
      const char c = canonical[i];
      const bool upper = i == 0 || canonical[i - 1] == '-';
      const char lowered = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      if (lowered != lower[i] || (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z'))) {
        return false;
      }
    }
  }
  return knownLowerName("content-type").empty() && knownLowerName("ETag").empty();
}
static_assert(knownNamesAgree());

// The three digits of a status from 100 to 999, in static storage.
std::string_view statusDigits(int status) {
  static constexpr auto kDigits = [] {
    std::array<char, 900 * 3> d{};
    for (int code = 100; code <= 999; ++code) {
      char* at = d.data() + (code - 100) * 3;
      at[0] = static_cast<char>('0' + code / 100);
      at[1] = static_cast<char>('0' + code / 10 % 10);
      at[2] = static_cast<char>('0' + code % 10);
    }
    return d;
  }();
  return std::string_view(kDigits.data() + (status - 100) * 3, 3);
}

// What a FieldList keeps outside itself, in storage of the thread reused by every list.
struct FieldStorage {
  std::vector<nghttp2_nv> nv;  // the fields of a list that outgrew its own room
  // Lowered names, each in a string of its own that stays where it is as more are added (nv
  // points at them): the first names_used are this list's.
  std::vector<std::unique_ptr<std::string>> names;
  size_t names_used = 0;
  bool busy = false;
};

// Header fields as nghttp2 takes them: lower-case names, pointers valid during the call.
// nghttp2 copies the fields it is given, so a list points at names and values where they lie
// (a literal, the handler's header, the caller's own storage). A usual reply's fields fit in the
// list itself; names that need lowering, and the fields of a list that outgrows it, go to
// storage of the thread reused by every list, taken only then (one list at a time; another made
// meanwhile has its own).
class FieldList {
 public:
  FieldList() = default;
  ~FieldList() {
    if (s_ == nullptr) return;
    // A response with very many fields leaves no more than a usual one's behind.
    constexpr size_t kKept = 64;
    if (s_->nv.capacity() > kKept) std::vector<nghttp2_nv>().swap(s_->nv);
    if (s_->names.size() > kKept) s_->names.resize(kKept);
    s_->busy = false;
  }
  FieldList(const FieldList&) = delete;
  FieldList& operator=(const FieldList&) = delete;

  // name is a lower-case literal, which nghttp2 points at instead of copying it; value must
  // stay valid until the list is submitted.
  template <size_t N>
  void Add(const char (&name)[N], std::string_view value) {
    push(std::string_view(name, N - 1), value, NGHTTP2_NV_FLAG_NO_COPY_NAME);
  }
  // Add for a value in static storage, or any that stays readable until the frame is written,
  // which nghttp2 points at too.
  template <size_t N>
  void AddLasting(const char (&name)[N], std::string_view value) {
    push(std::string_view(name, N - 1), value,
         NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
  }
  // The status of a reply or an informational response (100 to 999).
  void AddStatus(int status) {
    if (status >= 100 && status <= 999) {
      push(":status", statusDigits(status),
           NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
      return;
    }
    std::string& digits = scratch();
    digits = std::to_string(status);
    push(":status", digits, NGHTTP2_NV_FLAG_NO_COPY_NAME);
  }

  // What a reply's own fields hold that commit may have to add: looked at in every field,
  // whether it is sent or not.
  struct Seen {
    bool date = false;
    bool content_type = false;
    const std::string* content_length = nullptr;  // the first one's value
  };
  // The handler's fields, minus connection-specific ones, names listed in Connection
  // (RFC 9110 7.6.1) and fields that cannot be sent safely. header must outlive the list's use;
  // with values_stay, its values must also stay as they are until nghttp2 has sent the frame or
  // dropped it, and nghttp2 points at them instead of copying them.
  Seen AddHeader(const Header& header, bool drop_content_length, bool values_stay = false) {
    Seen seen;
    const bool names_are_tokens = header.NamesAreTokens();
    const bool check_values = !header.ValuesAreSafe();
    const uint8_t value_flag = values_stay ? NGHTTP2_NV_FLAG_NO_COPY_VALUE : NGHTTP2_NV_FLAG_NONE;
    const size_t first = size();
    bool has_connection = false;
    for (const auto& [name, value] : header.Fields()) {
      if (const std::string_view known = knownLowerName(name); !known.empty()) {
        // None is connection-specific, and each is a valid field name.
        if (known.data() == kDateField.data()) {
          seen.date = true;
        } else if (known.data() == kContentTypeField.data()) {
          seen.content_type = true;
        } else if (known.data() == kContentLengthField.data()) {
          if (seen.content_length == nullptr) seen.content_length = &value;
          if (drop_content_length) continue;
        }
        if (check_values && !IsSafeFieldValue(value)) continue;
        push(known, value, NGHTTP2_NV_FLAG_NO_COPY_NAME | value_flag);
        continue;
      }
      // A Header holds its names in canonical form (or as given, when they are no tokens), so
      // Date, Content-Type and Content-Length, in whatever case they were set, are known names
      // and were told above: what is lowered here is none of them.
      std::string& lowered = scratch();
      LowerFieldNameInto(name, lowered);
      const std::string_view lower = lowered;
      assert(lower != kDateField && lower != kContentTypeField && lower != kContentLengthField);
      // Connection is no known name, and is connection-specific itself.
      if (lower == "connection") has_connection = true;
      // A token in lower case is a valid HTTP/2 field name: only other names need the check.
      if ((check_values && !IsSafeFieldValue(value)) || lower.empty() || isHopByHop(lower) ||
          (!names_are_tokens &&
           !nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(lower.data()),
                                      lower.size()))) {
        --s_->names_used;  // not sent
        continue;
      }
      push(lower, value, value_flag);
    }
    if (has_connection) dropListed(header, first);
    return seen;
  }
  std::span<const nghttp2_nv> Build() const { return {data(), size()}; }

 private:
  // Fields a list holds in itself: more than a usual reply has.
  static constexpr size_t kInline = 24;
  using Storage = FieldStorage;
  // The thread's storage, or this list's own while another list holds that.
  Storage& storage() {
    if (s_ == nullptr) {
      thread_local Storage shared;
      s_ = shared.busy ? &own_.emplace() : &shared;
      s_->busy = true;
      s_->nv.clear();
      s_->names_used = 0;
    }
    return *s_;
  }
  const nghttp2_nv* data() const { return spilled_ ? s_->nv.data() : inline_.data(); }
  nghttp2_nv* data() { return spilled_ ? s_->nv.data() : inline_.data(); }
  size_t size() const {
    return spilled_ ? s_->nv.size() : static_cast<size_t>(end_ - inline_.data());
  }
  // Drops the fields from first on whose names the header's Connection fields list (which few
  // replies have, so they are looked for only once one is seen).
  void dropListed(const Header& header, size_t first) {
    std::vector<std::string> listed;
    for (const std::string& v : header.Values("Connection")) {
      base::ForEachListElement(v, [&](std::string_view token) {
        listed.push_back(lowerName(token));
        return false;
      });
    }
    const auto is_listed = [&listed](const nghttp2_nv& nv) {
      const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      return std::find(listed.begin(), listed.end(), name) != listed.end();
    };
    nghttp2_nv* const begin = data();
    nghttp2_nv* const kept = std::remove_if(begin + first, begin + size(), is_listed);
    if (spilled_) {
      s_->nv.resize(static_cast<size_t>(kept - begin));
    } else {
      end_ = kept;
    }
  }
  std::string& scratch() {
    Storage& s = storage();
    if (s.names_used == s.names.size()) s.names.push_back(std::make_unique<std::string>());
    return *s.names[s.names_used++];
  }
  [[gnu::always_inline]] void push(std::string_view name, std::string_view value, uint8_t flags) {
    uint8_t* const n = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    uint8_t* const v = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    if (end_ == limit_) {
      spill({n, v, name.size(), value.size(), flags});
      return;
    }
    // Written in place, the flags last: a byte's store may alias anything, end_ too.
    nghttp2_nv& nv = *end_++;
    nv.name = n;
    nv.value = v;
    nv.namelen = name.size();
    nv.valuelen = value.size();
    nv.flags = flags;
  }
  // One more field than the list's own room holds: the fields move to the storage, where the
  // ones after them go too (limit_ stays reached).
  void spill(const nghttp2_nv& nv) {
    Storage& s = storage();
    if (!spilled_) {
      s.nv.assign(inline_.data(), end_);
      spilled_ = true;
    }
    s.nv.push_back(nv);
  }

  std::array<nghttp2_nv, kInline> inline_;
  // The end of the fields in inline_, and of its room.
  nghttp2_nv* end_ = inline_.data();
  nghttp2_nv* const limit_ = inline_.data() + kInline;
  bool spilled_ = false;
  Storage* s_ = nullptr;  // taken at the first need
  std::optional<Storage> own_;
};

ssize_t readDataCallback(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                         uint32_t* data_flags, nghttp2_data_source* source, void*) {
  // The session's table keeps the stream while nghttp2 has it open, and nghttp2 asks for data
  // of open streams only.
  auto* stream = static_cast<H2Stream*>(source->ptr);
  return stream->writer.ReadData(buf, length, data_flags);
}

bool wantsContinue(const Request& r) {
  for (const std::string& v : r.header.Values("Expect")) {
    if (v.size() == 12 && strncasecmp(v.data(), "100-continue", 12) == 0) return true;
  }
  return false;
}

// The request body: bytes arrive from the session; each read gives the client that much
// flow-control credit back, so a handler that reads slowly bounds what the client may send.
class H2Body final : public Body {
 public:
  explicit H2Body(std::weak_ptr<H2Stream> stream) : stream_(std::move(stream)) {}

  asio::awaitable<boost::system::result<size_t>> Read(asio::mutable_buffer buf) override {
    std::shared_ptr<H2Stream> s = stream_.lock();
    if (!s) co_return goneError();
    // RFC 9110 10.1.1: the client waits for 100 (Continue) before it sends the body.
    if (!asked_ && !s->body_eof && !s->writer.HeadersSent() && !s->writer.interim_sent() &&
        wantsContinue(s->req)) {
      s->writer.SubmitInterim(100, Header{});
    }
    asked_ = true;
    for (;;) {
      // A stream reset before the body was read whole (by the client or by us) never lets
      // the handler take a part of it for all of it.
      if (s->closed && (s->close_code != NGHTTP2_NO_ERROR || !s->body_eof)) co_return goneError();
      size_t avail = s->body.size() - s->body_off;
      if (avail > 0 && buf.size() > 0) {
        size_t n = std::min(avail, buf.size());
        std::memcpy(buf.data(), s->body.data() + s->body_off, n);
        s->body_off += n;
        if (s->body_off == s->body.size()) {
          s->body.clear();
          s->body_off = 0;
        }
        s->session->Consume(s->id, n);
        co_return n;
      }
      if (s->body_eof) {
        if (!s->pending_trailer.Empty()) {
          s->req.trailer = std::move(s->pending_trailer);
          s->pending_trailer.Clear();
        }
        co_return size_t{0};
      }
      if (buf.size() == 0) co_return size_t{0};
      if (s->closed || s->session->closed()) co_return goneError();
      // Separate statements: GCC 12 mishandles an awaitable temporary inside a condition.
      bool woke = co_await s->body_ready.Wait(s->session->options().progress_timeout);
      if (!woke) {
        s->session->ResetStream(s->id, NGHTTP2_CANCEL);
        co_return errc::make_error_code(errc::timed_out);
      }
    }
  }

 private:
  std::weak_ptr<H2Stream> stream_;
  bool asked_ = false;
};

}  // namespace

asio::awaitable<bool> H2Signal::Wait(Clock::duration timeout) {
  if (notified_) {
    notified_ = false;
    co_return true;
  }
  if (!timer_) timer_.emplace(executor_);
  if (timeout == Clock::duration::max()) {
    timer_->expires_at(Clock::time_point::max());
  } else {
    timer_->expires_after(timeout);
  }
  co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  bool woke = notified_;
  notified_ = false;
  co_return woke;
}

BodyPtr NewH2Body(const std::shared_ptr<H2Stream>& stream) {
  return std::make_shared<H2Body>(stream);
}

H2Stream::H2Stream(H2Session& owner, int32_t stream_id)
    : session(&owner), id(stream_id), body_ready(owner.executor()), writer(*this) {
  req.proto = "HTTP/2.0";
  req.proto_major = 2;
  req.proto_minor = 0;
  req.tls = true;
}

void H2Stream::Reset() {
  session = nullptr;
  id = 0;
  ResetRequest(req);
  req.remote_addr.clear();
  host_header.clear();
  cookies.clear();
  header_bytes = 0;
  held_header_bytes = 0;
  headers_too_large = false;
  refused = false;
  body.clear();
  if (body.capacity() > kKeptBody) std::string().swap(body);
  body_off = 0;
  body_eof = false;
  expected_length = -1;
  received_length = 0;
  pending_trailer.Clear();
  body_ready.Reset();
  started = false;
  received = {};
  handler_running = false;
  handler_done = false;
  response_done = false;
  closed = false;
  reset_charged = false;
  own_reset = false;
  close_code = NGHTTP2_NO_ERROR;
  draining = false;
  drain_ended = false;
  drain_since = {};
  drained = 0;
  writer.Reset();
}

namespace {

// Streams a thread keeps for its next requests, with the blocks of their shared_ptr control
// blocks. Once the thread's cache is gone (the thread is ending), streams are freed instead.
// Enough for a loop's busy connections at once (64 connections with 10 streams each hold 640
// open), so that their streams come from the pool rather than from the allocator.
constexpr size_t kPooledStreams = 1024;

struct StreamPool {
  std::vector<H2Stream*> streams;
  std::vector<void*> blocks;  // control blocks, all of one size
  size_t block_size = 0;
  ~StreamPool() {
    for (H2Stream* s : streams) delete s;
    for (void* b : blocks) ::operator delete(b);
    gone = true;
  }
  static inline thread_local bool gone = false;
};

StreamPool* streamPool() {
  if (StreamPool::gone) return nullptr;
  thread_local StreamPool pool;
  return &pool;
}

// The allocator of pooled streams' control blocks.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) {}
  T* allocate(size_t n) {
    StreamPool* pool = streamPool();
    if (n == 1 && pool != nullptr && pool->block_size == sizeof(T) && !pool->blocks.empty()) {
      void* b = pool->blocks.back();
      pool->blocks.pop_back();
      return static_cast<T*>(b);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    StreamPool* pool = streamPool();
    if (n == 1 && pool != nullptr && pool->blocks.size() < kPooledStreams &&
        (pool->block_size == 0 || pool->block_size == sizeof(T))) {
      pool->block_size = sizeof(T);
      pool->blocks.push_back(p);
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const {
    return true;
  }
};

// The last owner of a stream gives it back to its thread.
struct RecycleStream {
  void operator()(H2Stream* s) const {
    StreamPool* pool = streamPool();
    if (pool == nullptr || pool->streams.size() >= kPooledStreams) {
      delete s;
      return;
    }
    // Dropped now, not at its next use: the request's body, values and buffers.
    s->Reset();
    pool->streams.push_back(s);
  }
};

}  // namespace

std::shared_ptr<H2Stream> NewH2Stream(H2Session& session, int32_t id) {
  StreamPool* pool = streamPool();
  H2Stream* s = nullptr;
  if (pool != nullptr && !pool->streams.empty()) {
    s = pool->streams.back();
    pool->streams.pop_back();
    s->session = &session;
    s->id = id;
    s->body_ready.SetExecutor(session.executor());
    s->writer.SetExecutor(session.executor());
  } else {
    s = new H2Stream(session, id);
  }
  return std::shared_ptr<H2Stream>(s, RecycleStream{}, BlockAllocator<H2Stream>{});
}

H2ResponseWriter::H2ResponseWriter(H2Stream& stream)
    : stream_(stream), drained_(stream.session->executor()) {}

void H2ResponseWriter::Reset() {
  header_.Clear();
  trailer_.Clear();
  status_ = 0;
  is_head_ = false;
  headers_sent_ = false;
  body_allowed_ = true;
  finished_ = false;
  interim_sent_ = false;
  aborted_ = false;
  pending_.clear();
  if (pending_.capacity() > kKeptBody) std::string().swap(pending_);
  held_.reset();
  pending_off_ = 0;
  reserved_ = 0;
  wake_below_ = 0;
  discarded_ = 0;
  sniff_.clear();
  declared_length_ = -1;
  sent_ = 0;
  last_progress_ = {};
  drained_.Reset();
}

bool H2ResponseWriter::gone() const {
  return aborted_ || stream_.closed || stream_.session->closed();
}

void H2ResponseWriter::WriteHeader(int status) {
  // Informational responses go through WriteInterim; 101 does not exist in HTTP/2.
  if (status_ != 0 || status < 200 || status > 999) return;
  status_ = status;
}

void H2ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (data.empty() || finished_ || gone()) return;  // nobody will ever take it
  if (is_head_ || status_ == 204 || status_ == 304) {
    discarded_ += data.size();
    if (sniff_.size() < kSniffLength) {
      sniff_.append(data.substr(0, kSniffLength - sniff_.size()));
    }
    return;
  }
  unhold();
  if (pending_off_ > 0 && pending_off_ == pending_.size()) {
    pending_.clear();
    pending_off_ = 0;
  }
  pending_.append(data);
  body_bytes_ += data.size();
}

void H2ResponseWriter::WriteShared(std::shared_ptr<const std::string> bytes) {
  if (status_ == 0) status_ = 200;
  // The first body bytes are kept where they lie, as one DATA frame's copy will take them.
  if (bytes->empty() || pendingSize() > 0 || finished_ || gone() || is_head_ || status_ == 204 ||
      status_ == 304) {
    Write(*bytes);
    return;
  }
  pending_.clear();
  pending_off_ = 0;
  held_ = std::move(bytes);
  body_bytes_ += held_->size();
}

void H2ResponseWriter::unhold() {
  if (!held_) return;
  pending_.assign(held_->data() + pending_off_, held_->size() - pending_off_);
  pending_off_ = 0;
  held_.reset();
}

void H2ResponseWriter::commit(bool final_call, Clock::time_point now) {
  if (status_ == 0) status_ = 200;
  headers_sent_ = true;
  // RFC 9110 9.3.2, 15.3.5, 15.4.5: HEAD, 204 and 304 responses end with their headers.
  body_allowed_ = !is_head_ && status_ != 204 && status_ != 304;
  const bool bodiless_status = status_ == 204 || status_ == 304;
  FieldList fields;
  fields.AddStatus(status_);
  // The last commit comes once the handler is done, so nothing changes the header until the
  // stream is recycled, which waits for nghttp2 to close the stream: by then nghttp2 has sent
  // the frame, or drops it unsent. The session's end drops it unsent too.
  const bool values_stay = final_call;
  // RFC 9110 8.6: no Content-Length in a 204.
  const FieldList::Seen seen = fields.AddHeader(header_, status_ == 204, values_stay);
  // The date is the thread's own buffer, not copied: nghttp2 reads it when it writes the frame.
  // That is safe because the buffer lives as long as the thread (thread_local), and a session's
  // frames are submitted here and written by the session on its loop's one thread (nghttp2's
  // session is unguarded, so both must be), whose context runs on no other thread once it ends.
  // The buffer is rewritten in place only on that thread, between frames, with another date of
  // the same length: a second that turns before the frame goes out sends the newer date.
  if (!seen.date) fields.AddLasting("date", CurrentHttpDate());
  std::string_view first =
      body_allowed_ ? pendingBytes().substr(pending_off_, kSniffLength) : std::string_view(sniff_);
  if (!bodiless_status && !first.empty() && !seen.content_type) {
    fields.AddLasting("content-type", DetectContentType(first));
  }
  const std::string* length = seen.content_length;
  std::optional<uint64_t> declared = length ? base::ParseContentLength(*length) : std::nullopt;
  if (body_allowed_ && declared) declared_length_ = static_cast<int64_t>(*declared);
  // A length this reply adds is the last commit's: its digits stay in the writer, like the
  // header's values, until nghttp2 has sent the frame or dropped it, so it points at them.
  const auto addLength = [&](uint64_t n) {
    char* const digits = length_digits_.data();
    const auto end = std::to_chars(digits, digits + length_digits_.size(), n).ptr;
    fields.AddLasting("content-length",
                      std::string_view(digits, static_cast<size_t>(end - digits)));
  };
  if (final_call && length == nullptr && !bodiless_status) {
    if (body_allowed_) {
      addLength(pendingSize());
      declared_length_ = static_cast<int64_t>(pendingSize());
    } else if (discarded_ > 0) {
      addLength(discarded_);
    }
  }
  if (final_call || !body_allowed_) finished_ = true;
  last_progress_ = now;

  nghttp2_session* session = stream_.session->session();
  if (final_call && body_allowed_ && declared_length_ >= 0 &&
      static_cast<uint64_t>(declared_length_) != pendingSize()) {
    // The handler promised a length it did not write: a reset, never a short body that looks
    // complete.
    stream_.own_reset = true;
    stream_.session->ResetStream(stream_.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream_;
  provider.read_callback = readDataCallback;
  bool with_data = body_allowed_ && (!final_call || pendingSize() > 0 || !trailer_.Empty());
  const std::span<const nghttp2_nv> nv = fields.Build();
  int rv = nghttp2_submit_response(session, stream_.id, nv.data(), nv.size(),
                                   with_data ? &provider : nullptr);
  if (rv != 0) {
    stream_.own_reset = true;
    stream_.session->ResetStream(stream_.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  stream_.session->WakeWriter();
}

ssize_t H2ResponseWriter::ReadData(uint8_t*, size_t length, uint32_t* data_flags) {
  size_t n = std::min(length, unreserved());
  if (declared_length_ >= 0 && sent_ + n > static_cast<uint64_t>(declared_length_)) {
    stream_.own_reset = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // more than Content-Length: reset
  }
  if (n > 0) {
    // The bytes stay where they are until the frame goes out (TakeData).
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    reserved_ += n;
    last_progress_ = stream_.session->TurnTime();
  }
  sent_ += n;
  if (!finished_)
    return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
  if (unreserved() == 0) {
    if (declared_length_ >= 0 && sent_ != static_cast<uint64_t>(declared_length_)) {
      stream_.own_reset = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // fewer than Content-Length: reset
    }
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!trailer_.Empty()) {
      FieldList fields;
      fields.AddHeader(trailer_, true);
      const std::span<const nghttp2_nv> nv = fields.Build();
      if (!nv.empty() && nghttp2_submit_trailer(stream_.session->session(), stream_.id, nv.data(),
                                                nv.size()) == 0) {
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
  }
  return static_cast<ssize_t>(n);
}

bool H2ResponseWriter::TakeData(std::string& out, size_t length) {
  // nghttp2 sends a frame right after reserving its bytes, before anything else may run.
  if (length > reserved_) return false;
  out.append(pendingBytes().substr(pending_off_, length));
  pending_off_ += length;
  reserved_ -= length;
  if (pendingSize() == 0) {
    pending_.clear();
    held_.reset();
    pending_off_ = 0;
  }
  if (pendingSize() <= wake_below_) drained_.Notify();
  return true;
}

asio::awaitable<boost::system::error_code> H2ResponseWriter::Flush() {
  // Like a socket's send buffer: up to a frame's worth may wait for the connection's writer
  // without holding the handler up, so a small reply's handler ends without a wait.
  co_return co_await flushTo(kFlushSlack);
}

asio::awaitable<boost::system::error_code> H2ResponseWriter::flushTo(size_t mark) {
  if (gone()) co_return goneError();
  if (!headers_sent_) {
    commit(false, Clock::now());
  } else if (body_allowed_ && pendingSize() > 0) {
    nghttp2_session_resume_data(stream_.session->session(), stream_.id);
    stream_.session->WakeWriter();
  }
  wake_below_ = mark;
  while (body_allowed_ && pendingSize() > mark) {
    if (gone()) co_return goneError();
    bool woke = co_await drained_.Wait(stream_.session->options().progress_timeout);
    if (!woke) {
      stream_.session->ResetStream(stream_.id, NGHTTP2_CANCEL);
      co_return errc::make_error_code(errc::timed_out);
    }
  }
  if (gone()) co_return goneError();
  co_return error_code{};
}

asio::awaitable<boost::system::error_code> H2ResponseWriter::SendFile(int fd, uint64_t offset,
                                                                      uint64_t count) {
  if (status_ == 0) status_ = 200;
  if (is_head_ || status_ == 204 || status_ == 304) co_return error_code{};
  while (count > 0) {
    if (finished_ || gone()) co_return goneError();
    // Read straight into the pending bytes, which DATA frames are written from.
    unhold();
    if (pending_off_ > 0 && pending_off_ == pending_.size()) {
      pending_.clear();
      pending_off_ = 0;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, kFileChunk));
    const size_t had = pending_.size();
    pending_.resize(had + want);
    ssize_t n = ::pread(fd, pending_.data() + had, want, static_cast<off_t>(offset));
    pending_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return error_code(errno, boost::system::system_category());
    if (n == 0) co_return asio::error::make_error_code(asio::error::eof);  // file shrank
    offset += static_cast<uint64_t>(n);
    count -= static_cast<uint64_t>(n);
    // One chunk stays queued behind the one going out, so the connection's writer finds bytes
    // to send while the next chunk is read.
    error_code ec = co_await flushTo(kFileChunk);
    if (ec) co_return ec;
  }
  co_return co_await Flush();
}

bool H2ResponseWriter::SubmitInterim(int status, const Header& header) {
  if (gone() || headers_sent_) return false;
  FieldList fields;
  fields.AddStatus(status);
  fields.AddHeader(header, true);
  const std::span<const nghttp2_nv> nv = fields.Build();
  if (nghttp2_submit_headers(stream_.session->session(), NGHTTP2_FLAG_NONE, stream_.id, nullptr,
                             nv.data(), nv.size(), nullptr) < 0) {
    return false;
  }
  interim_sent_ = true;
  stream_.session->WakeWriter();
  return true;
}

asio::awaitable<boost::system::error_code> H2ResponseWriter::WriteInterim(int status,
                                                                          const Header& header) {
  // RFC 9113 8.6: 101 (Switching Protocols) is not part of HTTP/2.
  if (headers_sent_ || status < 100 || status > 199 || status == 101) {
    co_return errc::make_error_code(errc::invalid_argument);
  }
  if (gone()) co_return goneError();
  if (!SubmitInterim(status, header)) co_return errc::make_error_code(errc::io_error);
  co_return error_code{};
}

void H2ResponseWriter::Finish(Clock::time_point now) {
  if (gone() || finished_) return;
  if (!headers_sent_) {
    commit(true, now);
    return;
  }
  finished_ = true;
  if (!body_allowed_) return;
  last_progress_ = now;
  nghttp2_session_resume_data(stream_.session->session(), stream_.id);
  stream_.session->WakeWriter();
}

void H2ResponseWriter::Discard() {
  if (headers_sent_) return;
  header_.Clear();
  trailer_.Clear();
  status_ = 0;
  pending_.clear();
  held_.reset();
  pending_off_ = 0;
  reserved_ = 0;
  discarded_ = 0;
  body_bytes_ = 0;
  sniff_.clear();
}

void H2ResponseWriter::Abort() {
  if (gone()) return;
  aborted_ = true;
  pending_.clear();
  held_.reset();
  pending_off_ = 0;
  reserved_ = 0;
  drained_.Notify();
  stream_.own_reset = true;
  stream_.session->ResetStream(stream_.id, NGHTTP2_INTERNAL_ERROR);
}

}  // namespace tarvex::platform::http
