// The Upgrade path of the reverse proxy: after the upstream's 101 the client's connection and
// the upstream's are joined, bytes copied both ways until either side ends.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "platform/proxy/exchange.h"
#include "platform/proxy/hop_by_hop.h"

namespace tarvex::platform::proxy {
namespace {

using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

constexpr size_t kTunnelChunk = 16 * 1024;
// Either side may be silent for as long as it likes (a WebSocket between messages), but a
// write that the peer does not take is given up after the no-progress timeout.
constexpr Duration kNoReadTimeout{0};

asio::awaitable<void> upstreamToClient(UpstreamConn& up, http::Stream& client) {
  auto buf = std::make_unique<char[]>(kTunnelChunk);
  for (;;) {
    auto got = co_await up.ReadSome(asio::buffer(buf.get(), kTunnelChunk), kNoReadTimeout);
    if (!got || *got == 0) break;
    if (co_await client.Write(asio::buffer(buf.get(), *got))) break;
  }
  up.Close();
  client.Close();
}

asio::awaitable<void> clientToUpstream(UpstreamConn& up, http::Stream& client,
                                       Duration write_timeout) {
  auto buf = std::make_unique<char[]>(kTunnelChunk);
  for (;;) {
    auto got = co_await client.ReadSome(asio::buffer(buf.get(), kTunnelChunk));
    if (!got || *got == 0) break;
    std::array<asio::const_buffer, 1> part = {asio::buffer(buf.get(), *got)};
    if (co_await up.Write(part, write_timeout)) break;
  }
  up.Close();
  client.Close();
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
  if (co_await w_->Flush()) {
    conn->Close();
    co_return;
  }
  std::unique_ptr<http::Stream> client = w_->Hijack();
  if (!client) {
    cut(*conn, "the client connection cannot be taken over for the upgrade");
    co_return;
  }
  // Neither side of a tunnel has to speak for a long time, so only TCP keep-alive finds an
  // upstream that vanished without a word.
  boost::system::error_code ignored;
  conn->Socket().set_option(asio::socket_base::keep_alive(true), ignored);
  // Bytes the upstream sent right behind its 101 belong to the new protocol.
  if (conn->in.size() > 0) {
    auto data = conn->in.data();
    if (co_await client->Write(asio::const_buffer(data.data(), data.size()))) {
      conn->Close();
      client->Close();
      co_return;
    }
    conn->in.consume(conn->in.size());
  }
  co_await (upstreamToClient(*conn, *client) &&
            clientToUpstream(*conn, *client, options_->no_progress_timeout));
}

}  // namespace tarvex::platform::proxy
