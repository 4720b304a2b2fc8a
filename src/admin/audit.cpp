// Audit lines: the fields a change touched, found by comparing the records' JSON forms.
#include "admin/audit.h"

#include <boost/json/parse.hpp>

#include "logging/logger.h"

namespace tarvex::admin {

// Writes one warning line to the audit log for a saved configuration change or a failed login.
// AuditSave takes the user from the request's basic credentials, has ChangedFields compare the
// JSON of the records before and after, and joins the names it returns. Both audit functions
// identify the client through ClientAddress.
std::string ClientAddress(const platform::http::Request& r) {
  std::string_view remote = r.remote_addr;
  if (remote.starts_with('[')) {
    const size_t close = remote.find(']');
    // Cuts at the bracket, since an IPv6 address has colons of its own: "[::1]:5000" gives "::1".
    return std::string(close == std::string_view::npos ? remote : remote.substr(1, close - 1));
  }
  const size_t colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

std::vector<std::string> ChangedFields(const model::HttpServerConfig* before,
                                       const model::HttpServerConfig& after) {
  const boost::json::value now = boost::json::parse(model::ToJson(after));
  boost::json::value old;
  if (before) old = boost::json::parse(model::ToJson(*before));
  std::vector<std::string> out;
  if (!now.is_object()) return out;
  for (const auto& [key, value] : now.as_object()) {
    // Without an earlier record old stays null, so a new server lists every field it has.
    const boost::json::value* was = old.is_object() ? old.as_object().if_contains(key) : nullptr;
    if (was == nullptr || *was != value) out.emplace_back(key);
  }
  return out;
}

void AuditSave(const platform::http::Request& r, const model::HttpServerConfig* before,
               const model::HttpServerConfig& after) {
  const logging::Logger audit = logging::GetLogger("audit");
  // Returns before the records are serialized and parsed for a line that would not be written.
  if (audit.level() < logging::kWarn) return;
  std::string user, password;
  if (!r.BasicAuth(&user, &password)) user.assign(1, '-');
  std::string fields;
  for (const std::string& f : ChangedFields(before, after)) {
    if (!fields.empty()) fields += ',';
    fields += f;
  }
  // A save that altered nothing is still logged, with "-" in place of the names.
  audit.Warn("config saved: user ", user, " from ", ClientAddress(r), " server ", after.Name,
             before ? " changed " : " added with ", fields.empty() ? "-" : fields);
}

void AuditFailedAuth(const platform::http::Request& r) {
  logging::GetLogger("audit").Warn("authentication failed from ", ClientAddress(r));
}

}  // namespace tarvex::admin
