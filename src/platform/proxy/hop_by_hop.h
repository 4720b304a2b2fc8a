// Hop-by-hop header rules of a proxy (RFC 9110 7.6.1): fields that belong to one connection
// and must not be forwarded, and the tokens of Connection that name more of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.h"

namespace tarvex::platform::proxy {

// The comma-separated tokens of every value of name, trimmed, empty ones skipped.
std::vector<std::string> HeaderTokens(const http::Header& h, std::string_view name);
// True when a token of name equals token without regard to case.
bool HasToken(const http::Header& h, std::string_view name, std::string_view token);

// Removes the fields named by Connection, then Connection, Keep-Alive, Proxy-Connection,
// Proxy-Authenticate, Proxy-Authorization, TE, Trailer, Transfer-Encoding and Upgrade.
void RemoveHopByHop(http::Header& h);

// Appends ip to X-Forwarded-For, joining earlier values into one with ", ".
void AppendForwardedFor(http::Header& h, const std::string& ip);
// The value AppendForwardedFor would leave in X-Forwarded-For ("" when ip is empty: the field
// stays as it is).
std::string ForwardedFor(const http::Header& h, const std::string& ip);

}  // namespace tarvex::platform::proxy
