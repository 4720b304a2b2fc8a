// The reverse proxy's header rules without a network: hop-by-hop fields, the client's
// address in X-Forwarded-For, and reading the destination from the outgoing URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/proxy/hop_by_hop.h"
#include "platform/proxy/reverse_proxy.h"
#include "platform/proxy/upstream_conn.h"

namespace tarvex::platform::proxy {
namespace {

// Covers the header clean-up before forwarding, the client address that is passed on, and the
// check of where to connect. RemoveHopByHop and AppendForwardedFor change the header they are
// given, while ClientIP and ParseTarget turn text into a result. This helper returns the field
// names in stored order, repeats included, so one comparison shows both what was left behind and
// whether the order held.
std::vector<std::string> names(const http::Header& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h.Fields()) out.push_back(k);
  return out;
}

// Only names are compared, in order; the values of the kept fields are not checked.
struct HopCase {
  const char* why;
  std::vector<http::Header::Field> fields;
  std::vector<std::string> kept;
};

TEST(RemoveHopByHop, RemovesConnectionFieldsAndThoseItNames) {
  // The order of the cases matters: the fourth follows one whose Connection listed X-Secret and
  // X-Other, so names remembered from that call would wrongly remove them here. The empty item in
  // "X-Secret, , x-other" is skipped, and the names after it still count.
  const HopCase cases[] = {
      {"nothing to remove", {{"Accept", "*/*"}, {"X-A", "1"}}, {"Accept", "X-A"}},
      {"the fixed list",
       {{"Connection", "keep-alive"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Connection", "x"},
        {"Proxy-Authenticate", "Basic"},
        {"Proxy-Authorization", "Basic eA=="},
        {"Te", "gzip"},
        {"Trailer", "X-T"},
        {"Transfer-Encoding", "chunked"},
        {"Upgrade", "websocket"},
        {"Accept", "*/*"}},
       {"Accept"}},
      {"fields named by Connection, any case, several lines",
       {{"Connection", "X-Secret, , x-other"},
        {"Connection", "X-Third"},
        {"X-Secret", "1"},
        {"X-Other", "2"},
        {"X-Third", "3"},
        {"X-Kept", "4"}},
       {"X-Kept"}},
      {"only the names this Connection lists, not those of an earlier one",
       {{"Connection", "X-A"}, {"X-A", "1"}, {"X-Secret", "2"}, {"X-Other", "3"}},
       {"X-Secret", "X-Other"}},
      {"a long name is removed like a short one",
       {{"Connection", "X-" + std::string(200, 'l')},
        {"X-" + std::string(200, 'l'), "1"},
        {"X-Kept", "2"}},
       {"X-Kept"}},
  };
  for (const auto& c : cases) {
    http::Header h;
    for (const auto& [k, v] : c.fields) h.Add(k, v);
    RemoveHopByHop(h);
    EXPECT_EQ(names(h), c.kept) << c.why;
  }
}

TEST(ClientIP, TakesTheAddressWithoutPort) {
  // An IPv6 address without brackets is returned whole, its last group not taken for a port. An
  // IPv4-mapped address comes back in plain IPv4 form.
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7:5555", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"", ""},
      {"192.0.2.7", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"[::1]:80", "::1"},
  };
  for (const auto& [in, out] : cases) {
    // Twice: the second answer is the remembered one, and the next case must not get it.
    EXPECT_EQ(ClientIP(in), out) << in;
    EXPECT_EQ(ClientIP(in), out) << in;
  }
}

TEST(AppendForwardedFor, JoinsEarlierValuesAndAppends) {
  http::Header h;
  AppendForwardedFor(h, "192.0.2.7");
  EXPECT_EQ(h.Values("X-Forwarded-For"), std::vector<std::string>{"192.0.2.7"});
  http::Header two;
  two.Add("X-Forwarded-For", "203.0.113.1");
  two.Add("X-Forwarded-For", "198.51.100.2, 10.0.0.1");
  AppendForwardedFor(two, "192.0.2.7");
  // Two header lines become a single one, with their values in the order received and the new
  // address last.
  EXPECT_EQ(two.Values("X-Forwarded-For"),
            std::vector<std::string>{"203.0.113.1, 198.51.100.2, 10.0.0.1, 192.0.2.7"});
}

// key_or_error holds the expected key when ok is true and the expected error text otherwise.
struct TargetCase {
  std::string scheme, host;
  bool ok;
  std::string key_or_error;
};

TEST(ParseTarget, NeedsHttpOrHttpsAndAHost) {
  const TargetCase cases[] = {
      {"http", "10.0.0.2:8080", true, "http://10.0.0.2:8080"},
      {"HTTPS", "example.com", true, "https://example.com:443"},
      {"http", "[::1]:81", true, "http://[::1]:81"},
      {"http", "[::1]", true, "http://[::1]:80"},
      {"", "", false, "unsupported protocol scheme \"\""},
      {"ftp", "h", false, "unsupported protocol scheme \"ftp\""},
      {"http", "", false, "no Host in request URL"},
      {"http", "h:0", false, "invalid port in \"h:0\""},
      {"http", "h:70000", false, "invalid port in \"h:70000\""},
      {"http", "h:8x", false, "invalid port in \"h:8x\""},
      {"http", ":80", false, "no Host in request URL"},
      {"http", "[::1", false, "invalid host \"[::1\""},
  };
  for (const auto& c : cases) {
    std::string err;
    auto t = ParseTarget(c.scheme, c.host, &err);
    EXPECT_EQ(static_cast<bool>(t), c.ok) << c.host;
    EXPECT_EQ(t ? t->key : err, c.key_or_error) << c.host;
  }
}

}  // namespace
}  // namespace tarvex::platform::proxy
