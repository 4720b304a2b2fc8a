// Inner workings of an HTTP/2 connection shared by its files: the session that owns nghttp2,
// one stream's request and response state, and a one-waiter wake-up signal.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/drain.h"
#include "platform/http/h2_connection.h"
#include "platform/http/h2_field_rules.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tarvex::platform::http {

using Clock = std::chrono::steady_clock;

// Wakes one waiting coroutine; a notification given while nobody waits is kept for the next
// wait, so none is lost between a check and the wait that follows it. Its timer exists only
// once someone has waited.
class H2Signal {
 public:
  explicit H2Signal(const asio::any_io_executor& ex) : executor_(ex) {}
  void Notify() {
    notified_ = true;
    if (timer_) timer_->cancel();
  }
  // True when notified, false when timeout passed first (duration::max(): no limit).
  asio::awaitable<bool> Wait(Clock::duration timeout);
  // As new (nobody may be waiting); SetExecutor before the next wait.
  void Reset() {
    timer_.reset();
    notified_ = false;
  }
  void SetExecutor(const asio::any_io_executor& ex) { executor_ = ex; }

 private:
  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> timer_;
  bool notified_ = false;
};

class H2Session;
struct H2Stream;

// The bytes under a session: a TLS stream in production, memory in the fuzz target.
class H2Transport {
 public:
  virtual ~H2Transport() = default;
  virtual asio::any_io_executor executor() = 0;
  // Returns once ReadSome has something to give (or an error to tell), so that the reader
  // takes its buffer only then: an error (end of stream included) ends the reading.
  virtual asio::awaitable<boost::system::error_code> WaitReadable() {
    co_return boost::system::error_code();
  }
  // Some bytes, or an error (end of stream included).
  virtual asio::awaitable<boost::system::error_code> ReadSome(asio::mutable_buffer buf,
                                                              size_t* n) = 0;
  // All of buf, or an error.
  virtual asio::awaitable<boost::system::error_code> Write(asio::const_buffer buf) = 0;
  // Ends the connection; pending reads and writes complete with errors.
  virtual void Close() = 0;
  // Ends the sending direction after what was written; reads go on.
  virtual void ShutdownSend() {}
};
std::unique_ptr<H2Transport> NewTlsTransport(std::unique_ptr<net::TlsStream> stream);

// The response side of one stream.
class H2ResponseWriter final : public ResponseWriter {
 public:
  explicit H2ResponseWriter(H2Stream& stream);

  Header& GetHeader() override { return header_; }
  Header& GetTrailer() override { return trailer_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void WriteShared(std::shared_ptr<const std::string> bytes) override;
  asio::awaitable<boost::system::error_code> Flush() override;
  asio::awaitable<boost::system::error_code> SendFile(int fd, uint64_t offset,
                                                      uint64_t count) override;
  asio::awaitable<boost::system::error_code> WriteInterim(int status,
                                                          const Header& header) override;
  int Status() const override { return status_; }
  bool HeadersSent() const override { return headers_sent_; }
  bool IsHead() const override { return is_head_; }
  void Abort() override;
  // Body bytes the handler wrote for the client (none for HEAD, 204 and 304).
  uint64_t BodyBytes() const { return body_bytes_; }

  void SetHead(bool head) { is_head_ = head; }

  // The handler returned (at now): commit the headers if still needed and end the body.
  void Finish(Clock::time_point now);
  // Drops what the handler set and wrote so far (headers not yet sent), for an error reply.
  void Discard();
  // nghttp2's data source: reserves pending body bytes for the next DATA frame (the session
  // copies them with TakeData), defers when there are none yet.
  ssize_t ReadData(uint8_t* buf, size_t length, uint32_t* data_flags);
  // Appends the next length reserved body bytes to out: the payload of the DATA frame that
  // nghttp2 sends now. False, with nothing appended, when fewer are reserved.
  bool TakeData(std::string& out, size_t length);
  // The stream is gone: wake a Flush that waits.
  void Wake() { drained_.Notify(); }
  bool interim_sent() const { return interim_sent_; }
  // The whole response is written, yet the client has taken none of what is left for limit.
  bool Stalled(Clock::time_point now, Clock::duration limit) const {
    return finished_ && body_allowed_ && pendingSize() > 0 && now - last_progress_ >= limit;
  }
  // Queues an informational response; false when it cannot be sent.
  bool SubmitInterim(int status, const Header& header);
  // As new for the next stream (storage of small fields and bytes kept, large buffers not).
  void Reset();
  void SetExecutor(const asio::any_io_executor& ex) { drained_.SetExecutor(ex); }

 private:
  // now: the time taken last, from which the reply's progress is watched.
  void commit(bool final_call, Clock::time_point now);
  // Flush, done once at most mark bytes are left pending.
  asio::awaitable<boost::system::error_code> flushTo(size_t mark);
  bool gone() const;
  // The body bytes written and not yet taken start at pending_off_ in these.
  std::string_view pendingBytes() const {
    return held_ ? std::string_view(*held_) : std::string_view(pending_);
  }
  size_t pendingSize() const { return pendingBytes().size() - pending_off_; }
  // Copies held bytes not yet taken into pending_, for more bytes to follow them.
  void unhold();
  // Pending bytes not yet promised to a DATA frame.
  size_t unreserved() const { return pendingSize() - reserved_; }

  H2Stream& stream_;
  Header header_, trailer_;
  int status_ = 0;
  bool is_head_ = false;
  bool headers_sent_ = false;
  bool body_allowed_ = true;
  bool finished_ = false;  // no more body bytes will come
  bool interim_sent_ = false;
  bool aborted_ = false;
  std::string pending_;  // body bytes written, not yet taken by nghttp2
  // Instead of pending_ (then empty): bytes given by WriteShared, sent from where they lie.
  std::shared_ptr<const std::string> held_;
  size_t pending_off_ = 0;  // how much of pending_ was taken
  size_t reserved_ = 0;     // bytes after pending_off_ promised to DATA frames not yet sent
  size_t wake_below_ = 0;   // a flush waits until pending bytes drop to this
  uint64_t discarded_ = 0;  // body bytes of a response that may carry none (HEAD)
  uint64_t body_bytes_ = 0;
  std::string sniff_;  // the first of those bytes, for the Content-Type
  int64_t declared_length_ = -1;
  std::array<char, 20> length_digits_;  // a Content-Length the last commit added
  uint64_t sent_ = 0;
  Clock::time_point last_progress_;  // when nghttp2 last took body bytes (or the body ended)
  H2Signal drained_;
};

// One request/response exchange. Owned by the session's table while open, and once closed by
// the session's orphans until its queued or running handler returns (and by its request body,
// when it has one); then kept by its thread for a later stream (NewH2Stream).
//
// Lifecycle. Its flags are two independent progressions, joined at the end:
//   request side   headers arriving (header_bytes, headers_too_large, refused)
//                  -> started: the head is complete and the handler is queued (to_start_)
//                     for one of the connection's handler workers
//                  -> body arriving into body until body_eof (trailers in pending_trailer)
//   handler side   handler_running from the dispatch until the handler's coroutine returns ->
//                  handler_done; a stream answered without a handler (a refusal, a 431), or
//                  reset while its handler was still queued, is handler_done at once
//   response       writer.HeadersSent(), body frames, -> response_done when END_STREAM is sent;
//                  or own_reset when the handler's fault (Abort, a wrong length) resets it
//   end            closed once nghttp2 closes the stream (OnStreamClose; close_code says how),
//                  or when the connection ends (endStreams: NGHTTP2_CANCEL)
// Once handler_done and response_done hold while the body still comes, the stream is draining
// (EndIfComplete): what arrives is dropped until drain_ended queues the RST_STREAM NO_ERROR.
// A closed stream leaves the session's table at once, but its Request stays valid until its
// handler returns (the session's orphans hold the stream); its held header bytes are given
// back when both have happened (releaseHeaders). reset_charged counts a reset against the
// connection's budget once.
struct H2Stream {
  H2Stream(H2Session& session, int32_t id);
  // Everything of the last exchange dropped, storage kept (NewH2Stream binds it again).
  void Reset();

  H2Session* session;  // null while the stream waits in its thread's pool
  int32_t id;
  Request req;
  std::string host_header, cookies;
  size_t header_bytes = 0;         // of the header list being received (request or trailers)
  size_t held_header_bytes = 0;    // of the fields stored, counted in the session's total
  bool headers_too_large = false;  // over the header-list limit: 431 (trailers: a reset)
  bool refused = false;            // the connection's header bytes were exhausted

  // Request body bytes received and not yet read by the handler.
  std::string body;
  size_t body_off = 0;
  bool body_eof = false;
  // The request's Content-Length (-1: none), and the DATA bytes received so far.
  int64_t expected_length = -1;
  uint64_t received_length = 0;
  Header pending_trailer;
  H2Signal body_ready;

  bool started = false;        // the request head is complete and has been dispatched
  Clock::time_point received;  // when (the read turn in which) it became so
  bool handler_running = false;
  bool handler_done = false;   // the handler returned (or no handler was run)
  bool response_done = false;  // END_STREAM was sent
  bool closed = false;         // nghttp2 closed the stream
  bool reset_charged = false;  // counted against the connection's reset budget
  bool own_reset = false;      // reset for the handler's fault (Abort, a wrong length)
  uint32_t close_code = NGHTTP2_NO_ERROR;
  // Answered in full while the request body still comes: that body is dropped as it arrives.
  bool draining = false;
  bool drain_ended = false;  // the reset that ends the drain was queued
  Clock::time_point drain_since;
  size_t drained = 0;  // body bytes dropped

  H2ResponseWriter writer;
};

// A stream for a new request: one the thread keeps from an earlier request when it has one.
std::shared_ptr<H2Stream> NewH2Stream(H2Session& session, int32_t id);

// The request body of a stream whose request did not end with its headers.
BodyPtr NewH2Body(const std::shared_ptr<H2Stream>& stream);

// The connection: the nghttp2 session, its streams, and the reader, writer and watchdog loops.
//
// Lifecycle. Run submits the settings, starts writeLoop and watchdog, and runs readLoop on the
// caller's coroutine; all three are coroutines on the connection's executor and share this
// object (each holds a shared_ptr), as do the handler workers that readLoop starts (see
// to_start_) and its flushes (see flushTurn). The connection ends in one of three ways:
//   graceful   the watchdog queues a GOAWAY (idle for idle_timeout, or the process drains,
//              naming the last stream served); once nghttp2 wants neither to read nor to write,
//              the loops end and Run lingers (below)
//   our end    writeLoop finds nothing more to say, or a write fails: beginLinger
//   abrupt     a fatal protocol error, a failed write or a write stuck for progress_timeout:
//              closeSocket at once
// beginLinger shuts the sending side, ends every stream (endStreams) and reads and drops what
// the client still sends, for a bounded time and size, so that a TCP reset cannot destroy the
// GOAWAY before the client reads it; closeSocket then closes the transport. closed_ is set only
// by closeSocket, and every loop checks it after each wait. Handlers still running when Run
// returns finish on their own: their streams are closed, so what they write goes nowhere.
class H2Session final : public std::enable_shared_from_this<H2Session>, private DrainHook {
 public:
  H2Session(std::unique_ptr<H2Transport> transport, HandlerPtr handler, std::string remote_addr,
            const H2Options& options);
  ~H2Session();

  asio::awaitable<void> Run();

  // Used by streams, always on the connection's executor.
  nghttp2_session* session() { return session_; }
  const H2Options& options() const { return options_; }
  const asio::any_io_executor& executor() const { return executor_; }
  bool closed() const { return closed_; }
  // The time taken as the session last handed nghttp2 what it read or asked it what to send:
  // every nghttp2 callback runs inside one of those calls, and reads this instead of the clock.
  Clock::time_point TurnTime() const { return turn_time_; }
  // Something was queued for nghttp2 to send. Inside a read's turn the reader sends it itself
  // once the turn's handlers have run (see flushTurn), so the writer is not woken for it.
  void WakeWriter() {
    if (!read_turn_) want_write_.Notify();
  }
  // The handler took n body bytes of the stream: the client may send that much more.
  void Consume(int32_t id, size_t n);
  void ResetStream(int32_t id, uint32_t code);
  // Gives back the flow-control credit of body bytes nobody will read.
  void DropUnreadBody(H2Stream& s) {
    if (!s.body.empty()) dropBody(s);  // an empty body has nothing unread (body_off is 0)
  }
  // Both the handler and the response are done: a request body still coming is dropped as it
  // arrives, for a bounded time and size, then refused (RFC 9113 8.1: a complete response may
  // end the request with RST_STREAM NO_ERROR).
  void EndIfComplete(H2Stream& s);

  // nghttp2 callbacks.
  int OnBeginFrame(const nghttp2_frame_hd& hd);
  int OnBeginHeaders(const nghttp2_frame* frame);
  // kind: the field as the rules told it from its name (never kMalformed).
  int OnHeader(const nghttp2_frame* frame, H2FieldRules::Kind kind, std::string_view name,
               std::string_view value);
  int OnFrameRecv(const nghttp2_frame* frame);
  int OnDataChunk(int32_t id, const uint8_t* data, size_t len);
  int OnFrameSend(const nghttp2_frame* frame);
  int OnSendData(nghttp2_frame* frame, const uint8_t* framehd, size_t length, H2Stream& s);
  int OnStreamClose(int32_t id, uint32_t error_code);
  H2Stream* find(int32_t id);
  // The rules of the header block being decoded (one at a time on a connection).
  H2FieldRules field_rules;

 private:
  // The table's entry of the open stream id. REQUIRES: find(id) is not null.
  const std::shared_ptr<H2Stream>& entryOf(int32_t id) const {
    if (streams_.back()->id == id) return streams_.back();
    return *std::find_if(streams_.begin(), streams_.end(),
                         [id](const std::shared_ptr<H2Stream>& s) { return s->id == id; });
  }
  // known when it is id's stream (one handed on between callbacks), else id's looked for.
  H2Stream* knownOrFind(H2Stream* known, int32_t id) {
    return known != nullptr && known->id == id ? known : find(id);
  }
  // The stream of the HEADERS or DATA frame being received when it is id's (as OnBeginHeaders
  // or OnBeginFrame found it), else looked for.
  H2Stream* frameStream(int32_t id) { return knownOrFind(frame_stream_, id); }
  // s leaves the table: the streams handed on between callbacks are never it.
  void forgetFrameStreams(const H2Stream& s) {
    if (frame_stream_ == &s) frame_stream_ = nullptr;
    if (sent_stream_ == &s) sent_stream_ = nullptr;
  }
  void startRequest(H2Stream& s, bool end_stream);
  void refuse(H2Stream& s);
  void chargeReset(H2Stream& s);
  void releaseHeaders(H2Stream& s);
  void dropBody(H2Stream& s);
  // Its handler returned after it closed: the session's hold on it ends.
  void dropOrphan(H2Stream& s);
  void replyWithoutHandler(H2Stream& s, std::string_view message, int status);
  // A handler worker's handler returned (failed: by an exception): the reply ends, the request
  // is counted. The worker's coroutine holds the session and the stream.
  void endHandler(H2Stream& s, bool failed);
  // The time a handler ended, for its reply's progress watch and its duration (see
  // check_time_).
  Clock::time_point handlerEnd(const H2Stream& s);
  // Runs the waiting handlers at once, on a new worker, until one of them waits.
  void dispatch();
  // Once the loop comes round, hands handlers still waiting to another worker (the one that
  // runs them is held up); queued once until then.
  void watchWorkers() {
    if (!worker_check_) queueWorkerCheck();
  }
  void queueWorkerCheck();
  asio::awaitable<void> handlerWorker(std::shared_ptr<H2Session> keep);
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop(std::shared_ptr<H2Session> keep);
  // Gathers what nghttp2 has to send into a batch and writes it: false when there was nothing
  // to send or the connection failed. Never while another write is under way (writing_).
  asio::awaitable<bool> writeBatch();
  // At the end of a read's turn, what it made to send (its requests' answers, mostly) is
  // written at once rather than by writeLoop when the loop has come round to it: the turn's
  // streams and the batch are still in the cache then, and are let go at once. The worker that
  // ran the turn's handlers writes it when none of them waited; else a coroutine of its own
  // (flushLoop), which runs at once until a write waits. Either way the reader never waits for
  // a write, and the writer, woken meanwhile, leaves the connection's writing to them.
  void flushTurn();
  asio::awaitable<void> flushLoop(std::shared_ptr<H2Session> keep);
  // Writes batches until nghttp2 has nothing more to send (or hands them to a write under way).
  asio::awaitable<void> flushWrites();
  asio::awaitable<void> watchdog(std::shared_ptr<H2Session> keep);
  void endStreams();
  void OnDrain() override { watchdog_wake_.Notify(); }
  // Stops sending, reads (and drops) what the client still sends for a moment, then closes.
  void beginLinger();
  void closeSocket();

  std::unique_ptr<H2Transport> transport_;
  asio::any_io_executor executor_;
  HandlerPtr handler_;
  std::string remote_addr_;
  H2Options options_;
  nghttp2_session* session_ = nullptr;
  // Open streams, and those whose handlers have yet to start (few: a linear search is fastest).
  std::vector<std::shared_ptr<H2Stream>> streams_;
  // Streams handed from one nghttp2 callback to the next, so that a frame's stream is looked
  // up once: the one whose HEADERS (from OnBeginHeaders) or DATA (from OnBeginFrame) frame is
  // being received, null when it has none open; and the one whose DATA frame OnSendData has
  // just written. Each is in the table (see forgetFrameStreams).
  H2Stream* frame_stream_ = nullptr;
  H2Stream* sent_stream_ = nullptr;
  // Streams whose handlers wait for a worker: [start_head_, end). Handlers run on worker
  // coroutines of the connection rather than one spawned coroutine each: a read's handlers run
  // at once, one after another, on a worker started for them, which ends when none is left; a
  // handler that waits holds up only its own worker (the next loop turn finds the others
  // waiting and starts another).
  std::vector<H2Stream*> to_start_;
  size_t start_head_ = 0;
  // Streams closed while their handlers were queued or running, held until those return, so
  // that neither the queue nor a worker needs a reference of its own (no atomic count per
  // request). Few: a reset, or the connection's end.
  std::vector<std::shared_ptr<H2Stream>> orphans_;
  bool worker_check_ = false;  // a look for held-up workers is queued on the loop
  // Until that look runs, the loop has not come round since it was queued: a clock read taken
  // meanwhile is at most one pass over the loop's ready work old, close enough for the end of
  // a handler (a progress watch of seconds, a duration logged in milliseconds). So the
  // handlers of one read share one read of the clock; check_time_set_ says it was taken.
  Clock::time_point check_time_;
  bool check_time_set_ = false;

  // The frames of the write being gathered or under way; held only then (see writeLoop).
  std::unique_ptr<std::string> batch_;
  H2Signal want_write_;
  H2Signal writer_exit_;
  H2Signal watchdog_wake_;
  asio::steady_timer linger_timer_;
  bool reader_done_ = false;
  bool read_ended_ = false;  // the client closed, or sent too much while we linger
  bool lingering_ = false;
  bool writer_done_ = false;
  bool closed_ = false;
  bool writing_ = false;
  bool read_turn_ = false;  // in a read's turn, from its bytes to the end of its handlers
  Clock::time_point write_started_;
  Clock::time_point last_activity_;
  Clock::time_point turn_time_;  // see TurnTime
  int reset_budget_;
  uint32_t running_handlers_ = 0;  // of this connection's streams, open or not
  size_t held_header_bytes_ = 0;   // the sum of its streams' held_header_bytes
  int32_t last_stream_id_ = -1;    // the newest stream the client opened
  std::vector<std::pair<int32_t, int32_t>> skipped_ids_;  // first, last of each range
};

}  // namespace tarvex::platform::http
