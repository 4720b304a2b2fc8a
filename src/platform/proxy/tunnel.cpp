// The Upgrade path of the reverse proxy: after the upstream's 101 the client's connection and
// the upstream's are joined, bytes copied both ways until either side ends.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "platform/proxy/exchange.h"
#include "platform/proxy/hop_by_hop.h"

namespace tarvex::platform::proxy {
namespace {

using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

constexpr size_t kTunnelChunk = 16 * 1024;
// A read waits for as long as the tunnel may stay silent (a WebSocket between messages); the
// idle watch below bounds that silence, and a write that the peer does not take is given up
// after the no-progress timeout.
constexpr Duration kNoReadTimeout{0};

// What the two copying directions share: when a byte last went either way, and the idle
// watch's timer, stopped by the first direction to end.
struct TunnelState {
  TunnelState(const asio::any_io_executor& ex, Duration idle) : timer(ex), idle(idle) {}
  asio::steady_timer timer;
  Duration idle;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool ended = false;
};

// Ends both sides: the other direction's pending read or write then fails and it ends too.
void endTunnel(UpstreamConn& up, http::Stream& client, TunnelState& st) {
  st.ended = true;
  st.timer.cancel();
  up.Close();
  client.Close();
}

asio::awaitable<void> upstreamToClient(UpstreamConn& up, http::Stream& client, TunnelState& st) {
  auto buf = std::make_unique<char[]>(kTunnelChunk);
  for (;;) {
    auto got = co_await up.ReadSome(asio::buffer(buf.get(), kTunnelChunk), kNoReadTimeout);
    if (!got || *got == 0) break;
    st.last = std::chrono::steady_clock::now();
    auto failed = co_await client.Write(asio::buffer(buf.get(), *got));
    if (failed) break;
  }
  endTunnel(up, client, st);
}

asio::awaitable<void> clientToUpstream(UpstreamConn& up, http::Stream& client, TunnelState& st,
                                       Duration write_timeout) {
  auto buf = std::make_unique<char[]>(kTunnelChunk);
  for (;;) {
    auto got = co_await client.ReadSome(asio::buffer(buf.get(), kTunnelChunk));
    if (!got || *got == 0) break;
    st.last = std::chrono::steady_clock::now();
    std::array<asio::const_buffer, 1> part = {asio::buffer(buf.get(), *got)};
    auto failed = co_await up.Write(part, write_timeout);
    if (failed) break;
  }
  endTunnel(up, client, st);
}

// Closes the tunnel once no byte went either way for the idle bound; each wake-up that finds
// traffic since waits again from the last byte.
asio::awaitable<void> idleWatch(UpstreamConn& up, http::Stream& client, TunnelState& st) {
  while (!st.ended) {
    st.timer.expires_at(st.last + st.idle);
    co_await st.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (st.ended) break;
    if (std::chrono::steady_clock::now() >= st.last + st.idle) endTunnel(up, client, st);
  }
}

}  // namespace

asio::awaitable<void> Exchange::tunnel(UpstreamConn& up, ReplyParser& parser) {
  UpstreamConn* conn = &up;
  if (plan_.upgrade.empty()) {
    cut(*conn, "unexpected 101 reply from " + target_->key + " to a request without Upgrade");
    co_return;
  }
  UpstreamResponse resp;
  resp.status = 101;
  resp.header = std::move(parser.header());
  std::string protocol = resp.header.Get("Upgrade");
  RemoveHopByHop(resp.header);
  // RFC 9110 7.8: the 101 names the protocol switched to, for this connection.
  resp.header.Set("Connection", "Upgrade");
  resp.header.Set("Upgrade", protocol.empty() ? plan_.upgrade : protocol);
  copyHead(resp);
  auto flush_failed = co_await w_->Flush();
  if (flush_failed) {
    conn->Close();
    co_return;
  }
  std::unique_ptr<http::Stream> client = w_->Hijack();
  if (!client) {
    cut(*conn, "the client connection cannot be taken over for the upgrade");
    co_return;
  }
  // TCP keep-alive finds an upstream that vanished without a word while the tunnel is busy
  // the other way; the idle bound ends a tunnel silent both ways.
  boost::system::error_code ignored;
  conn->Socket().set_option(asio::socket_base::keep_alive(true), ignored);
  // Bytes the upstream sent right behind its 101 belong to the new protocol.
  if (conn->in_.size() > 0) {
    auto data = conn->in_.data();
    auto failed = co_await client->Write(asio::const_buffer(data.data(), data.size()));
    if (failed) {
      conn->Close();
      client->Close();
      co_return;
    }
    conn->in_.consume(conn->in_.size());
  }
  TunnelState st(co_await asio::this_coro::executor, options_->tunnel_idle_timeout);
  co_await (upstreamToClient(*conn, *client, st) &&
            clientToUpstream(*conn, *client, st, options_->no_progress_timeout) &&
            idleWatch(*conn, *client, st));
}

}  // namespace tarvex::platform::proxy
