// The audit trail of the admin API, in category "audit" at level warn: every saved change
// (who, from where, which server, which top-level fields) and failed authentications. Secrets
// never appear: a change names fields, never their values.
#pragma once

#include <string>
#include <vector>

#include "model/model.h"
#include "platform/http/request.h"

namespace tarvex::admin {

// The top-level JSON fields whose values differ between before (null: a new server) and after,
// in the order of the record's fields.
std::vector<std::string> ChangedFields(const model::HttpServerConfig* before,
                                       const model::HttpServerConfig& after);

// "config saved: user alice from 127.0.0.1 server web changed port,Paths"
void AuditSave(const platform::http::Request& r, const model::HttpServerConfig* before,
               const model::HttpServerConfig& after);
// "authentication failed from 127.0.0.1" (the caller limits how often).
void AuditFailedAuth(const platform::http::Request& r);

// The client's address without its port.
std::string ClientAddress(const platform::http::Request& r);

}  // namespace tarvex::admin
