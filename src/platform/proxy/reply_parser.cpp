// Upstream reply parsing callbacks.
#include "platform/proxy/reply_parser.h"

namespace tarvex::platform::proxy {

ReplyParser::ReplyParser(uint32_t header_limit) {
  this->header_limit(header_limit);
  // Without this, Beast's default limit on reply bodies would fail a long streamed reply.
  this->body_limit(boost::none);
  // Parsing pauses once the head is complete, so a sink can be set before any body byte is
  // delivered.
  this->eager(false);
}

void ReplyParser::on_response_impl(int code, string_view, int version, error_code&) {
  status_ = code;
  version_ = version;
}

void ReplyParser::on_field_impl(boost::beast::http::field, string_view name, string_view value,
                                error_code&) {
  // Copied once, into the field's own (possibly kept) storage.
  (in_trailer_ ? trailer_ : header_)
      .Add(std::string_view(name.data(), name.size()),
           std::string_view(value.data(), value.size()));
}

// Beast reports trailer fields through on_field_impl too; this flag, never cleared, sends them to
// trailer_.
void ReplyParser::on_header_impl(error_code&) { in_trailer_ = true; }

size_t ReplyParser::on_body_impl(string_view body, error_code&) {
  body_bytes_ += body.size();
  if (sink_) sink_(std::string_view(body.data(), body.size()));
  return body.size();
}

// Beast has already stripped the chunk framing: "5\r\nhello\r\n" adds 5 to body_bytes_.
size_t ReplyParser::on_chunk_body_impl(uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace tarvex::platform::proxy
