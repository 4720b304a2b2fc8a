// Listening sockets that outlive the process serving them: opened by a parent that keeps them,
// handed to its child by inheritance and named by a text of "port:fd" pairs, in the way socket
// activation names them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/net/conn_mux.h"

namespace tarvex::platform::net {

namespace asio = boost::asio;

// "9090:3,8443:4": port and descriptor pairs, separated by commas.
std::string FormatListenFds(const std::map<uint16_t, int>& fds);
// The pairs of such a text; a malformed pair, a port out of range or a descriptor below 3 is
// skipped (it cannot be a socket handed down).
std::map<uint16_t, int> ParseListenFds(std::string_view text);

// Opens a listening socket on `port` as Listen does, closed on exec: the caller keeps it and
// hands it on explicitly. The caller owns the descriptor.
boost::system::result<int, ListenError> OpenListeningSocket(uint16_t port);

// Takes over an inherited descriptor as an acceptor of ctx; fails (and closes nothing) when it
// is not a listening TCP socket. The descriptor is marked close-on-exec.
boost::system::result<asio::ip::tcp::acceptor> AdoptListener(asio::io_context& ctx, int fd);

}  // namespace tarvex::platform::net
