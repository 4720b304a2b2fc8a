// Server-side TLS: a context from PEM files with our protocol and cipher policy, and the ALPN
// choice that decides between HTTP/2 and HTTP/1.1 on a TLS connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex::platform::http {

namespace asio = boost::asio;

// A server context from a PEM certificate chain and a PEM private key: TLS 1.2 and 1.3 only,
// AEAD cipher suites only, no compression or renegotiation, the server's cipher preference, and
// ALPN offering "h2" before "http/1.1". A file that cannot be loaded, or a key that does not
// belong to the certificate, is an error whose message names the file and the reason.
boost::system::result<std::shared_ptr<asio::ssl::context>> NewServerTlsContext(
    const std::string& cert_file, const std::string& key_file);

// The ALPN protocol the server picks from a client's offer (the wire form of RFC 7301 3.1: a
// sequence of length-prefixed names): "h2" when offered anywhere, else "http/1.1", else ""
// (no ALPN; the connection then speaks HTTP/1.1). A malformed list yields "".
std::string_view ChooseAlpnProtocol(std::string_view client_offer);

// Whether a TLS 1.3 ClientHello is better answered with a HelloRetryRequest for X25519 or P-256
// than with the key share it brought, from the bodies of its key_share and supported_groups
// extensions (RFC 8446 4.2.8 and 4.2.7). A share of P-384 or P-521 costs the server some twenty
// times what one of X25519 does (about 1.2 ms of a core for the pair of scalar multiplications
// here), so when the client sent only such shares yet supports one of the cheap groups, a round
// trip is spent to save that work. Malformed lists yield false (OpenSSL then refuses them).
bool WantsCheaperKeyShare(std::string_view key_share, std::string_view supported_groups);

}  // namespace tarvex::platform::http
