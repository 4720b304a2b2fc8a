// Body binding for POST and PUT: JSON decoded into the configuration record, forms parsed,
// everything else passed on untouched.
#include <gtest/gtest.h>

#include "server/memory_writer.h"
#include "server/middleware.h"
#include "server/rest.h"

namespace tarvex::server {
namespace {

namespace http = platform::http;

// What one run() left behind. The defaults stand for a request that was stopped with nothing
// written and nothing stored, so a test must see a field change to know that the step happened.
struct Outcome {
  bool continued = false;
  int status = 0;
  std::string body;
  // Points into the map that the fixture's data_ keeps alive, and owns nothing. The next run()
  // replaces that map, so read the record before calling run() again.
  const model::HttpServerConfig* record = nullptr;  // the "data" entry, if any
};

// The request, map and writer are members rather than locals of run(), so that a test can still
// inspect the parsed form or the response headers after run() returns, and so that Outcome::record
// stays valid until then.
class BodyBindingTest : public ::testing::Test {
 protected:
  // Sends one request through the binding step alone, with a lambda in place of the next handler,
  // and gathers the result. An empty content_type leaves the header out altogether instead of
  // setting it to an empty value.
  Outcome run(std::string method, std::string content_type, std::string body,
              std::string query = "") {
    // Tests call run() repeatedly, in loops too. Starting from a new request keeps a header or
    // parsed form of the previous call from showing up in this one.
    request_ = http::Request();
    request_.method = std::move(method);
    request_.url.path = "/config";
    request_.url.raw_query = std::move(query);
    if (!content_type.empty()) request_.header.Set("Content-Type", content_type);
    // The size has to be taken before the next line moves the body away.
    request_.content_length = static_cast<int64_t>(body.size());
    request_.body = http::NewMemoryBody(std::move(body));
    data_ = std::make_shared<RequestData>();
    // Two different keys are spelled "data": this one finds the shared map in the request, while
    // the lookup further down finds the record inside that map. Request and fixture share one map,
    // so what the step stores is visible through data_.
    request_.SetValue(RequestCtxKey{"data"}, data_);
    writer_ = MemoryResponseWriter();
    Outcome out;
    // The lambda sets the flag only if the step calls it, so continued stays false when the step
    // answers the request itself.
    Parse<model::HttpServerConfig>().fn(writer_, request_, [&out] { out.continued = true; });
    out.status = writer_.Status();
    out.body = writer_.body();
    if (auto it = data_->find("data"); it != data_->end()) {
      // The pointer form of any_cast yields null on a type mismatch instead of throwing, so an
      // entry holding a pointer to the record, say, fails the expectation below.
      out.record = std::any_cast<model::HttpServerConfig>(&it->second);
      EXPECT_NE(out.record, nullptr) << "the record is held by value";
    }
    return out;
  }

  http::Request request_;
  RequestDataPtr data_;
  MemoryResponseWriter writer_;
};

TEST_F(BodyBindingTest, DecodesAJsonRecordForPostAndPut) {
  const struct {
    const char* why;
    const char* method;
    const char* type;
    const char* body;
    const char* name;
    // Zero is expected where the body has no port: an omitted key leaves the field at zero and is
    // not an error.
    int64_t port;
  } cases[] = {
      {"plain JSON", "POST", "application/json", R"({"name":"web","port":8080})", "web", 8080},
      {"PUT as well", "PUT", "application/json", R"({"name":"web"})", "web", 0},
      {"a charset parameter", "POST", "application/json; charset=utf-8", R"({"name":"w"})", "w", 0},
      {"keys without regard to case, unknown keys ignored", "POST", "application/json",
       R"({"NAME":"x","Port":1,"colour":"red"})", "x", 1},
      {"text after the value is not read", "POST", "application/json",
       R"({"name":"first"} {"name":"second"} garbage)", "first", 0},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.method, c.type, c.body);
    EXPECT_TRUE(o.continued) << c.why;
    EXPECT_EQ(o.status, 0) << c.why << ": nothing written";
    // Fatal, unlike the checks above, because the next lines dereference the record.
    ASSERT_NE(o.record, nullptr) << c.why;
    EXPECT_EQ(o.record->Name, c.name) << c.why;
    EXPECT_EQ(o.record->Port, c.port) << c.why;
  }
}

TEST_F(BodyBindingTest, UndecodableJsonIs400WithTheDecodersTextAndStops) {
  // In turn: no input at all, an object cut off after the colon, a missing colon, and text that
  // starts no JSON value.
  for (const char* body : {"", "{\"name\":", "{\"name\" \"x\"}", "nonsense"}) {
    const Outcome o = run("POST", "application/json", body);
    EXPECT_FALSE(o.continued) << body;
    EXPECT_EQ(o.status, 400) << body;
    // The trailing newline accounts for one byte, so more than one means that there is some text
    // before it.
    EXPECT_GT(o.body.size(), 1u) << body << ": the decoder says why";
    EXPECT_EQ(o.body.back(), '\n');
    // writer_ still holds this iteration's response, since run() replaces it only at its start.
    EXPECT_EQ(writer_.GetHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(o.record, nullptr) << body << ": nothing stored";
  }
}

// The configuration file's reader leaves such a field unset; a body must be told its fault
// instead of being saved without it.
TEST_F(BodyBindingTest, WrongTypesAndNonObjectBodiesAre400NamingTheFieldAndTheTypes) {
  // The expected paths use the record's spelling, not the body's: "PORT" is reported as port.
  // Array indexes count from zero, so the 3 in ["Set-Header A b",3] is directives[1]. With two
  // faults, as in {"name":1,"port":"2"}, only the first is reported. A number with a fraction or
  // out of range, such as 80.5 or 1e30, counts as a wrong type for an integer.
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {R"({"name":"x","port":"80"})", "json: cannot decode string into field port of type integer"},
      {R"({"port":80.5})", "json: cannot decode number into field port of type integer"},
      {R"({"port":1e30})", "json: cannot decode number into field port of type integer"},
      {R"({"PORT":true})", "json: cannot decode bool into field port of type integer"},
      {R"({"name":7})", "json: cannot decode number into field name of type string"},
      {R"({"password":{}})", "json: cannot decode object into field password of type string"},
      {R"({"directives":"Set-Header A b"})",
       "json: cannot decode string into field directives of type array of strings"},
      {R"({"directives":["Set-Header A b",3]})",
       "json: cannot decode number into field directives[1] of type string"},
      {R"({"Paths":{"path":"/"}})",
       "json: cannot decode object into field Paths of type array of objects"},
      {R"({"Paths":[{"path":"/"},"/b"]})",
       "json: cannot decode string into field Paths[1] of type object"},
      {R"({"Paths":[{"path":"/","root":["www"]}]})",
       "json: cannot decode array into field Paths[0].root of type string"},
      {R"({"Paths":[{"path":"/","upstreams":["http://a",null]}]})",
       "json: cannot decode null into field Paths[0].upstreams[1] of type string"},
      {R"({"name":1,"port":"2"})", "json: cannot decode number into field name of type string"},
      {"[]", "json: cannot decode array into a server record of type object"},
      {R"([{"name":"web"}])", "json: cannot decode array into a server record of type object"},
      {R"("web")", "json: cannot decode string into a server record of type object"},
      {"42", "json: cannot decode number into a server record of type object"},
      {"null", "json: cannot decode null into a server record of type object"},
      {"true", "json: cannot decode bool into a server record of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Outcome o = run("POST", "application/json", c.body);
    EXPECT_FALSE(o.continued);
    EXPECT_EQ(o.status, 400);
    EXPECT_EQ(o.body, std::string(c.text) + "\n");
    EXPECT_EQ(o.record, nullptr) << "nothing stored";
  }
  // null is no value at all: the field stays unset and the body is accepted.
  const Outcome o = run("POST", "application/json", R"({"name":"web","port":null,"Paths":null})");
  // This differs from a null inside an array, which the table above expects to be refused:
  // upstreams[1] is an element that must be a string, whereas a null field counts as absent.
  EXPECT_TRUE(o.continued);
  ASSERT_NE(o.record, nullptr);
  EXPECT_EQ(o.record->Port, 0);
  EXPECT_FALSE(o.record->Paths);
}

TEST_F(BodyBindingTest, OtherMethodsAndTypesPassOnUntouched) {
  const struct {
    const char* why;
    const char* method;
    const char* type;
  } cases[] = {
      {"GET with a JSON body", "GET", "application/json"},
      {"DELETE with a JSON body", "DELETE", "application/json"},
      {"PATCH with a JSON body", "PATCH", "application/json"},
      {"methods are case-sensitive", "post", "application/json"},
      {"text/plain", "POST", "text/plain"},
      {"no type at all", "POST", ""},
  };
  for (const auto& c : cases) {
    // The body is valid JSON for the record in every case, so only the method or the type can be
    // the reason that nothing is stored.
    const Outcome o = run(c.method, c.type, R"({"name":"web"})");
    EXPECT_TRUE(o.continued) << c.why;
    EXPECT_EQ(o.status, 0) << c.why;
    EXPECT_EQ(o.record, nullptr) << c.why;
  }
}

TEST_F(BodyBindingTest, AUrlEncodedBodyIsParsedIntoTheFormOnlyForTheExactType) {
  Outcome o = run("POST", "application/x-www-form-urlencoded", "name=web&port=1", "q=2");
  EXPECT_TRUE(o.continued);
  EXPECT_EQ(o.record, nullptr);
  EXPECT_EQ(request_.form.count("name"), 1u);
  EXPECT_EQ(request_.form.count("q"), 1u) << "the query is part of the form";

  // run() began with a new request, so an empty form here shows that this call parsed nothing; the
  // entries of the first call are gone.
  o = run("POST", "application/x-www-form-urlencoded; charset=utf-8", "name=web");
  EXPECT_TRUE(o.continued);
  EXPECT_TRUE(request_.form.empty()) << "a type with parameters is not parsed";

  // "%zz" is not a valid percent escape, as z is no hexadecimal digit.
  o = run("POST", "application/x-www-form-urlencoded", "bad=%zz");
  EXPECT_TRUE(o.continued) << "form errors are ignored";
  EXPECT_EQ(o.status, 0);
}

TEST_F(BodyBindingTest, AMultipartTypeWithoutBoundaryContinuesDespiteTheParseError) {
  // The body is delimited by "--x", but the type has no boundary parameter to say so, so the parts
  // cannot be found.
  const Outcome o = run("POST", "multipart/form-data", "--x\r\n\r\n--x--\r\n");
  EXPECT_TRUE(o.continued);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.record, nullptr);
}

TEST_F(BodyBindingTest, WithoutADataMapNothingIsStoredAndTheRequestContinues) {
  // Built by hand because run() always attaches a data map, and this case needs a request without
  // one.
  http::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", "application/json");
  r.body = http::NewMemoryBody(R"({"name":"web"})");
  MemoryResponseWriter w;
  bool continued = false;
  Parse<model::HttpServerConfig>().fn(w, r, [&continued] { continued = true; });
  EXPECT_TRUE(continued);
}

}  // namespace
}  // namespace tarvex::server
