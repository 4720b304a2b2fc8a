// Naming inherited listening sockets, and opening and adopting them.
#include "platform/net/inherited.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

namespace tarvex::platform::net {

namespace {

using boost::system::error_code;

template <class T>
bool parseWhole(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use, so end must reach the end of the text:
  // "80x" is refused. A number too large for T, such as 70000 for a uint16_t, fails through ec.
  return ec == std::errc() && end == text.data() + text.size();
}

error_code lastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

std::string FormatListenFds(const std::map<uint16_t, int>& fds) {
  std::string out;
  // The map iterates by ascending port, so equal maps give equal texts.
  for (const auto& [port, fd] : fds) {
    if (!out.empty()) out += ',';
    out += std::to_string(port) + ":" + std::to_string(fd);
  }
  return out;
}

std::map<uint16_t, int> ParseListenFds(std::string_view text) {
  std::map<uint16_t, int> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view pair = text.substr(0, comma);
    // Moved past this pair before it is checked, so that each continue below goes on to the next
    // pair and the loop ends.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t colon = pair.find(':');
    if (colon == std::string_view::npos) continue;
    uint16_t port = 0;
    int fd = -1;
    if (!parseWhole(pair.substr(0, colon), port) || !parseWhole(pair.substr(colon + 1), fd))
      continue;
    if (port == 0 || fd < 3) continue;
    // A repeated port keeps its last descriptor: "80:3,80:5" gives 80 -> 5.
    out[port] = fd;
  }
  return out;
}

boost::system::result<int, ListenError> OpenListeningSocket(uint16_t port) {
  asio::io_context ctx;
  auto acceptor = Listen(ctx, port);
  if (!acceptor) return acceptor.error();
  const std::string address = ":" + std::to_string(port);
  error_code ec;
  // Takes the descriptor out of the acceptor, whose destructor would otherwise close it on return.
  int fd = acceptor->release(ec);
  if (ec) return ListenError{address, "", ec};
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    // errno is captured before close, which may overwrite it.
    ListenError err{address, "fcntl", lastError()};
    ::close(fd);
    return err;
  }
  return fd;
}

boost::system::result<asio::ip::tcp::acceptor> AdoptListener(asio::io_context& ctx, int fd) {
  int listening = 0;
  socklen_t len = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) return lastError();
  if (!listening) return error_code(asio::error::invalid_argument);
  sockaddr_storage addr{};
  // getsockopt wrote its result's size into len, so it is set again for the larger buffer.
  len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return lastError();
  // A Unix domain socket can be listening too, so the check above does not suffice.
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6)
    return error_code(asio::error::address_family_not_supported);
  (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
  asio::ip::tcp::acceptor acceptor(ctx);
  error_code ec;
  // Once this succeeds, the acceptor owns fd and closes it when destroyed.
  acceptor.assign(addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) return ec;
  return acceptor;
}

}  // namespace tarvex::platform::net
