// An HTTP/2 connection: the nghttp2 server session and its callbacks, the read, write and
// watchdog loops, and the dispatch of each request to its handler coroutine.
#include "platform/http/h2_session.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/block_cache.h"
#include "platform/base/free_list.h"
#include "platform/base/read_ahead.h"
#include "platform/http/handler.h"

namespace tarvex::platform::http {

namespace {

constexpr size_t kReadBuffer = 16 * 1024;
// After our last bytes, what a client still sends is read and dropped for at most this long and
// this much, so closing does not reset the connection over a GOAWAY the client has yet to read.
constexpr Clock::duration kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1 << 20;
// One write carries at most about this much, so a connection's write buffer stays bounded.
constexpr size_t kWriteBatch = 64 * 1024;
// A DATA frame at least this large is bulk data: its batch is sized for kWriteBatch at once.
constexpr size_t kBulkFrame = 8 * 1024;
// Receive windows: per stream, and for the whole connection across its streams.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1024 * 1024;
// A request body still coming after its stream was answered in full is read and dropped, so a
// client that is still sending is not cut off mid-frame, for at most this much and this long;
// then the stream is ended (RST_STREAM NO_ERROR, RFC 9113 8.1).
constexpr size_t kDrainBytes = kStreamWindow;
constexpr Clock::duration kDrainTime = std::chrono::seconds(1);
// Both HPACK dynamic tables of a connection (requests decoded, replies encoded).
constexpr size_t kHpackTable = 4096;
// Ranges of stream ids a client skipped, remembered to tell a HEADERS that reuses one from a
// late frame of a stream that existed. Older ranges are forgotten.
constexpr size_t kSkippedRanges = 16;
// A header block may span about 1 MiB in 16 KiB frames, well past the header-list limit, so
// an oversized list still gets its 431 instead of ending the connection.
constexpr size_t kMaxContinuations = 72;

// Write batches are the thread's, not each connection's: a connection takes one when it has
// frames to gather and gives it back, cleared, once the socket has taken them (a write that
// waits for a slow client keeps its own until then). A loop's writes mostly complete at once,
// so its connections share the one or two batches that stay warm in its cache, where a batch
// of each connection's own would be cold again by its next turn; and an idle connection holds
// none. Bulk batches (kWriteBatch and a frame) are kept too, so a long download takes the
// same one back on each turn; more than a few are freed.
struct BatchKeeping {
  static constexpr size_t kCap = 4;
  static bool Keep(std::string& batch) {
    batch.clear();
    return batch.capacity() <= 2 * kWriteBatch;
  }
};
using WriteBatches = base::PerThreadFreeList<std::string, BatchKeeping>;

// So are read buffers (kReadBuffer bytes): a connection holds one only from the moment its
// bytes are at hand until nghttp2 has taken them, never while it waits for the client.
struct ReadBufferKeeping {
  static constexpr size_t kCap = 4;
  static bool Keep(uint8_t*) { return true; }
};
using ReadBuffers = base::PerThreadFreeList<uint8_t[], ReadBufferKeeping>;

// nghttp2's own allocations (its stream objects, queued frames, copies of header fields, header
// buffers) come from blocks the thread keeps once freed, so that a warm connection allocates
// nothing per request.
nghttp2_mem* nghttpMem() {
  static nghttp2_mem mem{
      nullptr,
      [](size_t size, void*) { return base::BlockCache::Malloc(size); },
      [](void* p, void*) { base::BlockCache::Free(p); },
      [](size_t n, size_t size, void*) { return base::BlockCache::Calloc(n, size); },
      [](void* p, size_t size, void*) { return base::BlockCache::Realloc(p, size); },
  };
  return &mem;
}

// So do OpenSSL's: a connection gives its record buffers back whenever it has nothing to read
// or write (an idle connection holds none), so without this each read turn and each write
// would allocate them again. The hooks can only be set before OpenSSL's first allocation, so
// they are set by a static initializer of this file (linked into every server that speaks
// HTTP/2); when that is too late, OpenSSL keeps its own allocator.
const bool kOpenSslBlocks =
    base::BlockCache::kEnabled &&
    CRYPTO_set_mem_functions(
        [](size_t size, const char*, int) { return base::BlockCache::Malloc(size); },
        [](void* p, size_t size, const char*, int) { return base::BlockCache::Realloc(p, size); },
        [](void* p, const char*, int) { base::BlockCache::Free(p); }) == 1;

H2Session* self(void* user_data) { return static_cast<H2Session*>(user_data); }

std::string_view view(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// Callbacks never let an exception cross nghttp2's C frames.
template <class F>
int guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] { return self(user_data)->OnBeginHeaders(frame); });
}
int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  return guarded([&] { return self(user_data)->OnBeginFrame(*hd); });
}
// Called for every field of every request: OnHeader is built into it, with no call between.
[[gnu::flatten]] int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                              size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                              void* user_data) {
  H2Session* s = self(user_data);
  const std::string_view n = view(name, namelen), v = view(value, valuelen);
  const H2FieldRules::Kind kind = s->field_rules.Field(n, v);
  if (kind == H2FieldRules::Kind::kMalformed) {
    // RFC 9113 8.1.1: a malformed request is a stream error of type PROTOCOL_ERROR.
    s->ResetStream(frame->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return guarded([&] { return s->OnHeader(frame, kind, n, v); });
}
// RFC 9113 8.1.1: the request's rules at the end of s's header block, of its trailers and of
// its body (a HEADERS frame, or DATA that ends the stream); a request that breaks one is reset
// (PROTOCOL_ERROR) and goes no further.
bool requestFollowsRules(H2Session& session, H2Stream& s, const nghttp2_frame* frame) {
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  bool ok = true;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    // Trailers end the stream.
    ok = frame->headers.cat == NGHTTP2_HCAT_REQUEST ? session.field_rules.RequestComplete()
                                                    : end_stream;
    s.expected_length = session.field_rules.ContentLength();
  }
  if (ok && end_stream && s.expected_length >= 0 &&
      static_cast<uint64_t>(s.expected_length) != s.received_length) {
    ok = false;
  }
  if (!ok) session.ResetStream(frame->hd.stream_id, NGHTTP2_PROTOCOL_ERROR);
  return ok;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] { return self(user_data)->OnFrameRecv(frame); });
}
int onDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                void* user_data) {
  return guarded([&] { return self(user_data)->OnDataChunk(stream_id, data, len); });
}
int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] { return self(user_data)->OnFrameSend(frame); });
}
// A DATA frame whose payload is copied straight from the stream's pending bytes into the write
// buffer, rather than into nghttp2's frame buffer first and from there into ours.
int onSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
               nghttp2_data_source* source, void* user_data) {
  return guarded([&] {
    return self(user_data)->OnSendData(frame, framehd, length,
                                       *static_cast<H2Stream*>(source->ptr));
  });
}
int onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
  return guarded([&] { return self(user_data)->OnStreamClose(stream_id, error_code); });
}

// to = value, for a string a recycled stream left empty with its storage: an append, without
// the general assignment's look for an overlap.
void assignField(std::string& to, std::string_view value) {
  to.clear();
  to.append(value.data(), value.size());
}

}  // namespace

H2Session::H2Session(std::unique_ptr<H2Transport> transport, HandlerPtr handler,
                     std::string remote_addr, const H2Options& options)
    : transport_(std::move(transport)),
      executor_(transport_->executor()),
      handler_(std::move(handler)),
      remote_addr_(std::move(remote_addr)),
      options_(options),
      want_write_(executor_),
      writer_exit_(executor_),
      watchdog_wake_(executor_),
      linger_timer_(executor_),
      last_activity_(Clock::now()),
      turn_time_(last_activity_),
      reset_budget_(options.reset_budget) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, onSendData);
  if (nghttp2_option_new(&option) == 0) {
    // Window updates follow the handler's reads (Consume), not the arrival of bytes.
    nghttp2_option_set_no_auto_window_update(option, 1);
    // The HTTP rules of a request's fields are checked by our own callbacks, as they go by.
    nghttp2_option_set_no_http_messaging(option, 1);
    nghttp2_option_set_max_continuations(option, kMaxContinuations);
    // Replies are encoded with a dynamic table of at most 4 KiB (RFC 7541's default, what
    // browsers and the common servers use), whatever larger size a client allows.
    nghttp2_option_set_max_deflate_dynamic_table_size(option, kHpackTable);
    if (nghttp2_session_server_new3(&session_, callbacks, this, option, nghttpMem()) != 0) {
      session_ = nullptr;
    }
    nghttp2_option_del(option);
  }
  nghttp2_session_callbacks_del(callbacks);
}

H2Session::~H2Session() {
  streams_.clear();
  to_start_.clear();
  orphans_.clear();
  if (session_ != nullptr) nghttp2_session_del(session_);
}

H2Stream* H2Session::find(int32_t id) {
  // Most often the stream whose headers are being received: the newest.
  if (!streams_.empty() && streams_.back()->id == id) return streams_.back().get();
  for (const std::shared_ptr<H2Stream>& s : streams_) {
    if (s->id == id) return s.get();
  }
  return nullptr;
}

void H2Session::Consume(int32_t id, size_t n) {
  if (closed_ || n == 0) return;
  if (find(id) != nullptr) {
    nghttp2_session_consume(session_, id, n);
  } else {
    nghttp2_session_consume_connection(session_, n);
  }
  WakeWriter();
}

void H2Session::ResetStream(int32_t id, uint32_t code) {
  if (closed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  WakeWriter();
}

void H2Session::dropBody(H2Stream& s) {
  size_t unread = s.body.size() - s.body_off;
  s.body.clear();
  s.body_off = 0;
  Consume(s.id, unread);
}

void H2Session::EndIfComplete(H2Stream& s) {
  if (!s.handler_done || !s.response_done || s.closed) return;
  DropUnreadBody(s);
  // The client may still be sending its body: what it sends is checked as usual (flow control,
  // Content-Length, trailers) and dropped, until the bounds of a drain are reached.
  if (!s.body_eof && !s.draining) {
    s.draining = true;
    s.drain_since = Clock::now();
  }
}

int H2Session::OnBeginFrame(const nghttp2_frame_hd& hd) {
  if (hd.type == NGHTTP2_DATA) {
    // Looked up once for the frame's chunks and its end (OnDataChunk, OnFrameRecv).
    frame_stream_ = find(hd.stream_id);
    return 0;
  }
  if (hd.type != NGHTTP2_HEADERS || hd.stream_id <= 0 || (hd.stream_id & 1) == 0) return 0;
  const int32_t id = hd.stream_id;
  if (id > last_stream_id_) {
    // RFC 9113 5.1.1: opening a stream closes every idle one below it, never to be opened.
    if (id > last_stream_id_ + 2) {
      if (skipped_ids_.size() == kSkippedRanges) skipped_ids_.erase(skipped_ids_.begin());
      skipped_ids_.push_back({last_stream_id_ + 2, id - 2});
    }
    last_stream_id_ = id;
    return 0;
  }
  // A HEADERS below the newest stream belongs to a stream that was opened (trailers, or one
  // already closed: nghttp2 judges those), unless its id was skipped: then it would open a
  // stream with an id lower than one already used, a connection error.
  for (const auto& [first, last] : skipped_ids_) {
    if (id >= first && id <= last) {
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      WakeWriter();
      break;
    }
  }
  return 0;
}

int H2Session::OnBeginHeaders(const nghttp2_frame* frame) {
  const int32_t id = frame->hd.stream_id;
  frame_stream_ = nullptr;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    field_rules.Begin(false);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::shared_ptr<H2Stream> s = NewH2Stream(*this, id);
    s->req.remote_addr = remote_addr_;
    frame_stream_ = s.get();
    streams_.push_back(std::move(s));
    return 0;
  }
  H2Stream* s = find(id);
  // Trailers may give the length the request did not, never a second one.
  field_rules.Begin(true, s != nullptr ? s->expected_length : -1);
  if (s == nullptr || frame->hd.type != NGHTTP2_HEADERS) return 0;
  // Trailers: their own header list.
  s->header_bytes = 0;
  s->headers_too_large = false;
  frame_stream_ = s;
  return 0;
}

int H2Session::OnHeader(const nghttp2_frame* frame, H2FieldRules::Kind kind, std::string_view name,
                        std::string_view value) {
  H2Stream* s = frame_stream_;  // the block's, as OnBeginHeaders found or opened it
  if (s == nullptr) return 0;
  // RFC 9113 6.5.2: the size of a field is its name and value plus 32. Sizes are counted as
  // decoded, since a one-byte HPACK reference can stand for a 4 KiB field.
  const size_t size = name.size() + value.size() + 32;
  const bool request = frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  s->header_bytes += size;
  if (s->header_bytes > options_.max_header_list_size) s->headers_too_large = true;
  if (s->headers_too_large || s->refused) return 0;
  if (held_header_bytes_ + size > options_.max_connection_header_bytes) {
    // Other streams hold the connection's share: a request is refused (the client may retry
    // it, RFC 9113 8.7), trailers of a request under way reset it.
    if (request) {
      s->refused = true;
    } else {
      s->headers_too_large = true;
    }
    return 0;
  }
  s->held_header_bytes += size;
  held_header_bytes_ += size;
  if (!request) {
    s->pending_trailer.Add(name, value);  // never a pseudo-header: the rules refuse those here
    return 0;
  }
  Request& r = s->req;
  switch (kind) {
    case H2FieldRules::Kind::kPath:
      assignField(r.target, value);
      break;
    case H2FieldRules::Kind::kMethod:
      assignField(r.method, value);
      break;
    case H2FieldRules::Kind::kAuthority:
      assignField(r.host, value);
      break;
    case H2FieldRules::Kind::kHost:
      s->host_header = value;
      break;
    case H2FieldRules::Kind::kCookie:
      // RFC 9113 8.2.3: split cookie fields are one Cookie header joined by "; ".
      if (!s->cookies.empty()) s->cookies += "; ";
      s->cookies += value;
      break;
    case H2FieldRules::Kind::kOther:
      r.header.Add(name, value);
      break;
    case H2FieldRules::Kind::kScheme:     // says nothing a handler needs
    case H2FieldRules::Kind::kMalformed:  // never passed on
      break;
  }
  return 0;
}

void H2Session::replyWithoutHandler(H2Stream& s, std::string_view message, int status) {
  s.handler_done = true;
  Error(s.writer, message, status);
  s.writer.Finish(turn_time_);  // inside an nghttp2 callback: the turn's time is fresh
  DropUnreadBody(s);
}

void H2Session::refuse(H2Stream& s) {
  s.handler_done = true;  // nobody will read its body
  s.req.header.Clear();
  releaseHeaders(s);
  DropUnreadBody(s);
  // Work for nothing, like a reset: a client that keeps opening streams while its dead ones'
  // handlers still run would otherwise be refused forever instead of told to go.
  chargeReset(s);
  ResetStream(s.id, NGHTTP2_REFUSED_STREAM);
}

void H2Session::chargeReset(H2Stream& s) {
  if (s.response_done || s.reset_charged) return;
  s.reset_charged = true;
  if (--reset_budget_ < 0) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    WakeWriter();
  }
}

void H2Session::releaseHeaders(H2Stream& s) {
  held_header_bytes_ -= s.held_header_bytes;
  s.held_header_bytes = 0;
}

void H2Session::startRequest(H2Stream& s, bool end_stream) {
  // A stream that dies does not end its handler (it may be waiting on an upstream), so the
  // handlers still running are capped, not only the open streams: otherwise a client whose
  // streams we reset could open new ones, each starting one more handler, without end.
  if (s.refused || running_handlers_ >= options_.max_concurrent_streams) {
    refuse(s);
    return;
  }
  s.started = true;
  s.received = turn_time_;
  last_activity_ = turn_time_;
  if (end_stream) s.body_eof = true;
  Request& r = s.req;
  // As views: the length is compared before any byte.
  const std::string_view method = r.method;
  s.writer.SetHead(method == "HEAD");
  if (s.headers_too_large) {
    replyWithoutHandler(s, "431 Request Header Fields Too Large", 431);
    return;
  }
  if (method == "CONNECT") {
    // RFC 9113 8.5: CONNECT names its target in :authority and has no :path.
    r.target = r.host;
    r.url = Url{};
    r.url.host = r.host;
  } else if (ParseRequestTarget(r.target, r.url)) {
    replyWithoutHandler(s, "400 Bad Request", 400);
    return;
  }
  // RFC 9113 8.3.1: a Host that names another origin than :authority makes the request
  // malformed.
  if (!r.host.empty() && !s.host_header.empty() &&
      strcasecmp(r.host.c_str(), s.host_header.c_str()) != 0) {
    replyWithoutHandler(s, "400 Bad Request", 400);
    return;
  }
  // :authority went straight into r.host; without it, Host names the origin.
  if (r.host.empty()) r.host.swap(s.host_header);
  if (!s.cookies.empty()) r.header.Add("Cookie", std::move(s.cookies));
  if (end_stream) {
    r.content_length = 0;
  } else {
    r.content_length = s.expected_length;  // as the field rules read it (-1 without one)
    r.body = NewH2Body(entryOf(s.id));
  }
  ++running_handlers_;
  s.handler_running = true;
  // Started once nghttp2 has processed what was read, so a handler never runs inside the
  // session's own receive call.
  to_start_.push_back(&s);
}

Clock::time_point H2Session::handlerEnd(const H2Stream& s) {
  if (!worker_check_) return Clock::now();
  if (!check_time_set_) {
    check_time_ = Clock::now();
    check_time_set_ = true;
  }
  // A read of the same pass may have come after the shared time was taken.
  return std::max(check_time_, s.received);
}

void H2Session::endHandler(H2Stream& s, bool failed) {
  // One clock read for the reply's progress watch and the request's duration, shared by the
  // handlers of a read that end before the loop comes round.
  const Clock::time_point ended = handlerEnd(s);
  s.handler_done = true;
  s.handler_running = false;
  --running_handlers_;
  if (s.closed) releaseHeaders(s);
  if (closed_) return;
  if (failed && s.writer.HeadersSent()) {
    s.writer.Abort();
  } else {
    if (failed) {
      s.writer.Discard();
      Error(s.writer, "500 Internal Server Error", 500);
    }
    s.writer.Finish(ended);
  }
  if (options_.observer) {
    RequestDone done;
    done.status = s.writer.Status();
    done.body_bytes = s.writer.BodyBytes();
    done.duration = ended - s.received;
    options_.observer->OnRequest(s.req, done);
  }
  DropUnreadBody(s);
  EndIfComplete(s);
  WakeWriter();
}

int H2Session::OnFrameRecv(const nghttp2_frame* frame) {
  int32_t id = frame->hd.stream_id;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      // The stream whose header block just ended, as OnBeginHeaders found or opened it.
      H2Stream* s = frameStream(id);
      if (s == nullptr || !requestFollowsRules(*this, *s, frame)) return 0;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        startRequest(*s, end_stream);
      } else if (s->headers_too_large) {
        s->pending_trailer.Clear();
        ResetStream(id, NGHTTP2_ENHANCE_YOUR_CALM);
      } else if (end_stream) {
        s->body_eof = true;
        s->body_ready.Notify();
      }
      return 0;
    }
    case NGHTTP2_DATA:
      if (H2Stream* s = frameStream(id); s != nullptr && end_stream) {
        if (!requestFollowsRules(*this, *s, frame)) return 0;
        s->body_eof = true;
        s->body_ready.Notify();
        EndIfComplete(*s);
      }
      return 0;
    case NGHTTP2_RST_STREAM:
      // Rapid reset (CVE-2023-44487): a client that cancels streams faster than it lets them
      // finish makes us start handlers for nothing; its budget grows only with completed
      // streams.
      if (H2Stream* s = find(id)) chargeReset(*s);
      return 0;
    default:
      return 0;
  }
}

int H2Session::OnDataChunk(int32_t id, const uint8_t* data, size_t len) {
  H2Stream* s = frameStream(id);
  if (s != nullptr) {
    s->received_length += len;
    if (s->expected_length >= 0 && s->received_length > static_cast<uint64_t>(s->expected_length)) {
      // More than its Content-Length: the bytes go nowhere, their credit back at once.
      ResetStream(id, NGHTTP2_PROTOCOL_ERROR);
      nghttp2_session_consume(session_, id, len);
      return 0;
    }
  }
  if (s == nullptr || s->handler_done) {
    // Nobody will read it: give the window back at once.
    if (s != nullptr) {
      nghttp2_session_consume(session_, id, len);
      if (s->draining) s->drained += len;
      if (s->draining && !s->drain_ended && s->drained > kDrainBytes) {
        s->drain_ended = true;
        ResetStream(id, NGHTTP2_NO_ERROR);
      }
    } else {
      nghttp2_session_consume_connection(session_, len);
    }
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  s->body_ready.Notify();
  return 0;
}

int H2Session::OnFrameSend(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    // Resets we send for what the client did (a body longer than its Content-Length, a window
    // it never opens, a body it never sends) cost its budget like its own resets do, or it
    // could have us start and reset streams without end. Resets for a handler's own fault
    // do not.
    H2Stream* s = find(frame->hd.stream_id);
    if (s != nullptr && s->started && !s->own_reset) chargeReset(*s);
    return 0;
  }
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (!end_stream || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) {
    return 0;
  }
  // A DATA frame's stream is the one OnSendData has just written it for.
  H2Stream* s =
      knownOrFind(frame->hd.type == NGHTTP2_DATA ? sent_stream_ : nullptr, frame->hd.stream_id);
  sent_stream_ = nullptr;
  if (s != nullptr) {
    s->response_done = true;
    reset_budget_ = std::min(options_.reset_budget, reset_budget_ + 1);
    EndIfComplete(*s);
  }
  return 0;
}

int H2Session::OnStreamClose(int32_t id, uint32_t error_code) {
  auto it = std::find_if(streams_.begin(), streams_.end(),
                         [id](const std::shared_ptr<H2Stream>& s) { return s->id == id; });
  if (it == streams_.end()) return 0;
  std::shared_ptr<H2Stream> s = std::move(*it);
  *it = std::move(streams_.back());
  streams_.pop_back();
  forgetFrameStreams(*s);
  s->closed = true;
  s->close_code = error_code;
  // Reset before its handler began (opened and reset in one read): the handler never runs and
  // its slot is free at once, so a batch of such streams cannot crowd out the next requests.
  const auto waiting = to_start_.begin() + static_cast<ptrdiff_t>(start_head_);
  if (auto queued = std::find(waiting, to_start_.end(), s.get()); queued != to_start_.end()) {
    to_start_.erase(queued);
    s->handler_running = false;
    s->handler_done = true;
    --running_handlers_;
  }
  // A body cut short is of no use to the handler: its reads fail from now on.
  if (s->handler_done || error_code != NGHTTP2_NO_ERROR || !s->body_eof) DropUnreadBody(*s);
  if (!s->handler_running) releaseHeaders(*s);
  s->body_ready.Notify();
  s->writer.Wake();
  last_activity_ = turn_time_;
  if (s->handler_running) orphans_.insert(orphans_.end(), std::move(s));
  return 0;
}

void H2Session::endStreams() {
  frame_stream_ = sent_stream_ = nullptr;
  for (std::shared_ptr<H2Stream>& s : streams_) {
    s->closed = true;
    s->close_code = NGHTTP2_CANCEL;
    s->body_ready.Notify();
    s->writer.Wake();
    // Queued or running: its worker still holds it by its pointer.
    if (s->handler_running) orphans_.insert(orphans_.end(), std::move(s));
  }
  streams_.clear();
}

void H2Session::dropOrphan(H2Stream& s) {
  for (std::shared_ptr<H2Stream>& o : orphans_) {
    if (o.get() == &s) {
      std::shared_ptr<H2Stream> last = std::move(o);
      o = std::move(orphans_.back());
      orphans_.pop_back();
      return;  // the stream goes back to its thread's pool here, unless a body still holds it
    }
  }
}

void H2Session::closeSocket() {
  if (closed_) return;
  closed_ = true;
  linger_timer_.cancel();
  transport_->Close();
  endStreams();
  want_write_.Notify();
  writer_exit_.Notify();
  watchdog_wake_.Notify();
}

void H2Session::beginLinger() {
  if (closed_ || lingering_) return;
  lingering_ = true;
  // RFC 9113 6.8: the client may have requests in flight when we end the connection. Closing
  // with its bytes unread would reset the TCP connection, and the reset may destroy our GOAWAY
  // (which tells the client what to retry) before the client reads it.
  transport_->ShutdownSend();
  endStreams();  // nothing more will be sent for them
  linger_timer_.expires_after(std::min<Clock::duration>(kLingerTime, options_.progress_timeout));
  linger_timer_.async_wait([keep = shared_from_this()](boost::system::error_code ec) {
    if (!ec) keep->closeSocket();
  });
}

void H2Session::dispatch() {
  if (start_head_ == to_start_.size()) return;
  // Runs at once, until a handler waits.
  asio::co_spawn(executor_, handlerWorker(shared_from_this()), asio::detached);
}

void H2Session::queueWorkerCheck() {
  worker_check_ = true;
  auto check = [keep = shared_from_this()] {
    keep->worker_check_ = false;
    keep->check_time_set_ = false;
    // Handlers still waiting once the loop came round: the worker is held up by one that
    // waits, so another takes them.
    if (!keep->closed_) keep->dispatch();
  };
  base::PostOnLoop(executor_, std::move(check));
}

asio::awaitable<void> H2Session::handlerWorker(std::shared_ptr<H2Session> keep) {
  while (!closed_ && start_head_ < to_start_.size()) {
    // Owned by the table while open, by orphans_ once closed: a pointer is enough.
    H2Stream* s = to_start_[start_head_++];
    if (start_head_ == to_start_.size()) {
      to_start_.clear();
      start_head_ = 0;
    } else {
      watchWorkers();
    }
    // The handler's own coroutine is awaited here, with no frame of ours between: the
    // work around it is plain calls.
    bool failed = false;
    try {
      co_await handler_->ServeHTTP(s->writer, s->req);
    } catch (...) {
      failed = true;  // a handler's fault ends its stream, never the connection
      ReportHandlerFailure(options_.on_error);
    }
    endHandler(*s, failed);
    if (s->closed) dropOrphan(*s);
  }
  // All of a read's handlers ran at once, inside its turn: this worker sends what they made
  // (the turn's flush, see flushTurn), which saves the flush a coroutine of its own.
  if (read_turn_ && !closed_) {
    read_turn_ = false;
    co_await flushWrites();
  }
}

asio::awaitable<void> H2Session::readLoop() {
  std::unique_ptr<uint8_t[]> buf;  // held from the bytes' arrival until nghttp2 has taken them
  size_t dropped = 0;
  while (!closed_ && !read_ended_) {
    if (!lingering_ && !nghttp2_session_want_read(session_)) break;
    size_t n = 0;
    boost::system::error_code ec = co_await transport_->WaitReadable();
    if (!ec && !closed_) {
      buf = ReadBuffers::Take();
      if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer);
      ec = co_await transport_->ReadSome(asio::buffer(buf.get(), kReadBuffer), &n);
    }
    if (ec) read_ended_ = true;
    if (ec || closed_) break;
    if (lingering_) {
      ReadBuffers::Give(std::move(buf));
      dropped += n;
      if (dropped > kLingerBytes) read_ended_ = true;
      continue;
    }
    turn_time_ = Clock::now();
    read_turn_ = true;
    ssize_t rv = nghttp2_session_mem_recv(session_, buf.get(), n);
    ReadBuffers::Give(std::move(buf));  // nghttp2 keeps nothing of it
    // A read that filled the buffer leaves more at hand: the loop's other work (the handlers
    // woken now, other connections) runs before the next one, which would not wait.
    const bool yield = n == kReadBuffer;
    dispatch();  // the handlers of the requests just completed
    read_turn_ = false;
    if (rv < 0) {
      // Fatal to the session (bad preface, flooding, a callback failure): nothing to say.
      closeSocket();
      break;
    }
    flushTurn();
    if (yield) co_await asio::post(executor_, asio::use_awaitable);
  }
  ReadBuffers::Give(std::move(buf));
}

int H2Session::OnSendData(nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                          H2Stream& s) {
  std::string& out = *batch_;  // called only while writeLoop gathers frames into it
  // RFC 9113 6.1: frame header, then the pad length byte, the data and the padding.
  const size_t start = out.size();
  // Bulk data (a full frame or near it) takes the room of a whole batch at once, rather than
  // a batch that grows by doubling from the little a small reply needed, copying itself each
  // time; small replies never need it.
  const size_t need = start + 10 + length + frame->data.padlen;
  if (length >= kBulkFrame && need > out.capacity()) {
    out.reserve(std::max(need, kWriteBatch + length + 10 + frame->data.padlen));
  }
  out.append(reinterpret_cast<const char*>(framehd), 9);
  const size_t padlen = frame->data.padlen;
  if (padlen > 0) out.push_back(static_cast<char>(padlen - 1));
  if (!s.writer.TakeData(out, length)) {
    out.resize(start);  // a frame we cannot fill would break the connection's framing
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  sent_stream_ = &s;  // for OnFrameSend, which nghttp2 calls for this frame next
  if (padlen > 1) out.append(padlen - 1, '\0');
  return 0;
}

asio::awaitable<bool> H2Session::writeBatch() {
  // With nothing queued (mostly the pass right after a write) neither the clock, a batch nor
  // a call to gather frames is needed to know that there is nothing to send.
  if (nghttp2_session_want_write(session_) == 0) co_return false;
  turn_time_ = Clock::now();
  batch_ = WriteBatches::TakeOrMake();
  while (batch_->size() < kWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      closeSocket();
      break;
    }
    if (n == 0) break;
    batch_->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (closed_ || batch_->empty()) {
    WriteBatches::Give(std::move(batch_));
    co_return false;
  }
  writing_ = true;
  write_started_ = turn_time_;  // taken just before the frames were gathered
  boost::system::error_code ec = co_await transport_->Write(asio::buffer(*batch_));
  writing_ = false;
  // The socket took it all (or the connection failed): the next write takes a batch again.
  WriteBatches::Give(std::move(batch_));
  if (ec) {
    closeSocket();
    co_return false;
  }
  co_return true;
}

void H2Session::flushTurn() {
  if (nghttp2_session_want_write(session_) == 0) return;  // its worker sent it all
  if (writing_) {
    want_write_.Notify();  // a write under way goes on with what the turn queued
  } else {
    asio::co_spawn(executor_, flushLoop(shared_from_this()), asio::detached);
  }
}

asio::awaitable<void> H2Session::flushLoop(std::shared_ptr<H2Session> keep) {
  co_await flushWrites();
}

asio::awaitable<void> H2Session::flushWrites() {
  while (!closed_ && nghttp2_session_want_write(session_) != 0) {
    if (writing_) {
      want_write_.Notify();  // as in flushTurn
      co_return;
    }
    // (co_await stands alone in a statement: GCC 12 mishandles one inside && or a loop's test.)
    const bool wrote = co_await writeBatch();
    if (!wrote) break;
  }
  // The writer left the connection's end to be told after this (it waits while a write is
  // under way): it looks again when nothing more is coming.
  if (!closed_ && (reader_done_ || !nghttp2_session_want_read(session_))) want_write_.Notify();
}

asio::awaitable<void> H2Session::writeLoop(std::shared_ptr<H2Session> keep) {
  while (!closed_) {
    if (!writing_) {
      const bool wrote = co_await writeBatch();
      if (wrote) continue;
    }
    if (closed_) break;
    // Nothing more to say: after a GOAWAY both directions are done, and a reader that has
    // stopped will never make more to send. A flush under way says it when it is done.
    if (!writing_ && (reader_done_ || (!nghttp2_session_want_read(session_) &&
                                       !nghttp2_session_want_write(session_)))) {
      break;
    }
    co_await want_write_.Wait(Clock::duration::max());
  }
  WriteBatches::Give(std::move(batch_));
  writer_done_ = true;
  if (!reader_done_) beginLinger();  // the session ended on our side
  writer_exit_.Notify();
}

asio::awaitable<void> H2Session::watchdog(std::shared_ptr<H2Session> keep) {
  using std::chrono::milliseconds;
  milliseconds tick = std::min(options_.idle_timeout, options_.progress_timeout) / 4;
  tick = std::clamp(tick, milliseconds(10), milliseconds(5000));
  bool goaway_sent = false;
  bool drain_goaway_sent = false;
  while (!closed_) {
    co_await watchdog_wake_.Wait(tick);
    if (closed_) break;
    if (!drain_goaway_sent && Draining()) {
      // RFC 9113 6.8: a graceful shutdown names the last stream that will be served; the
      // open ones finish, and the session ends once none is left.
      drain_goaway_sent = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      WakeWriter();
    }
    Clock::time_point now = Clock::now();
    if (writing_ && now - write_started_ >= options_.progress_timeout) {
      closeSocket();  // the client does not take what we send
      break;
    }
    // A finished response the client takes nothing of (its window stays shut) would hold
    // its memory and the connection forever.
    std::vector<int32_t> stalled;
    for (const std::shared_ptr<H2Stream>& s : streams_) {
      if (s->writer.Stalled(now, options_.progress_timeout)) stalled.push_back(s->id);
    }
    for (int32_t id : stalled) ResetStream(id, NGHTTP2_CANCEL);
    for (const std::shared_ptr<H2Stream>& s : streams_) {
      if (s->draining && !s->drain_ended && now - s->drain_since >= kDrainTime) {
        s->drain_ended = true;
        ResetStream(s->id, NGHTTP2_NO_ERROR);
      }
    }
    bool active = std::any_of(streams_.begin(), streams_.end(),
                              [](const std::shared_ptr<H2Stream>& s) { return s->started; });
    if (!goaway_sent && !active && now - last_activity_ >= options_.idle_timeout) {
      goaway_sent = true;
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      WakeWriter();
    }
  }
}

asio::awaitable<void> H2Session::Run() {
  std::shared_ptr<H2Session> keep = shared_from_this();
  if (session_ == nullptr) co_return;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(options_.max_header_list_size)},
      // The table the client's requests are decoded with: 4 KiB, said outright.
      {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, static_cast<uint32_t>(kHpackTable)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) !=
          0) {
    closeSocket();
    co_return;
  }
  asio::co_spawn(executor_, writeLoop(keep), asio::detached);
  asio::co_spawn(executor_, watchdog(keep), asio::detached);
  if (JoinDrain()) watchdog_wake_.Notify();
  co_await readLoop();
  reader_done_ = true;
  WakeWriter();
  // Let the writer send what is queued (a GOAWAY, last responses), within the progress limit.
  while (!writer_done_ && !closed_) {
    bool woke = co_await writer_exit_.Wait(options_.progress_timeout);
    if (!woke) break;
  }
  if (writer_done_ && !closed_ && !read_ended_) {
    beginLinger();
    co_await readLoop();
  }
  closeSocket();
}

}  // namespace tarvex::platform::http
