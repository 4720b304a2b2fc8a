// Form parsing: url-encoded queries and bodies, multipart/form-data bodies, and their errors
// (a bad piece is reported without losing what parsed).
#include <gtest/gtest.h>

#include "platform/http/request.h"

namespace tarvex::platform::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens the parsed values in iteration order, so comparing the result checks order too. Names
// come out sorted whatever the input order: "flag&=v&&k=" yields "" first, then "flag", then "k".
// Values under one name stay in the order they were read.
Pairs pairs(const FormValues& v) { return Pairs(v.begin(), v.end()); }

TEST(ParseQueryTest, Table) {
  struct Case {
    const char* query;
    bool ok;
    Pairs want;
  } cases[] = {
      {"a=1&b=2", true, {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", true, {{"a", "1"}, {"a", "2"}}},  // order kept within a name
      {"x=a+b%20c%2B", true, {{"x", "a b c+"}}},
      {"flag&=v&&k=", true, {{"", "v"}, {"flag", ""}, {"k", ""}}},
      {"", true, {}},
      {"a=%zz&b=2", false, {{"b", "2"}}},  // the bad pair is skipped, the rest kept
      {"a=%&b=%4", false, {}},
  };
  for (const Case& c : cases) {
    FormValues out;
    auto ec = ParseQuery(c.query, out);
    EXPECT_EQ(!ec, c.ok) << c.query;
    // Compared for failing rows too, because a bad escape must not cost the good pairs. In
    // "a=%&b=%4" both escapes are cut short, so nothing is left.
    EXPECT_EQ(pairs(out), c.want) << c.query;
  }
}

TEST(ParseFormTest, BodyAndQueryForUrlEncodedPosts) {
  Request r;
  r.method = "POST";
  r.url.raw_query = "q=1";
  r.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r.body = NewMemoryBody("name=a+b&q=2");
  EXPECT_FALSE(ParseForm(r));
  // Both sources are merged, with the body's values ahead of the query's: q holds "2" from the
  // body, then "1" from the URL. A caller that takes the first value therefore gets the body's.
  EXPECT_EQ(pairs(r.form), (Pairs{{"name", "a b"}, {"q", "2"}, {"q", "1"}}));

  Request get;  // a GET's body is never a form
  get.method = "GET";
  get.header.Set("Content-Type", "application/x-www-form-urlencoded");
  get.body = NewMemoryBody("name=x");
  EXPECT_FALSE(ParseForm(get));
  EXPECT_TRUE(get.form.empty());
}

// The CRLF before a delimiter belongs to the delimiter, not to the data. That is why "value one"
// ends without a line break, and why the part named empty needs two CRLFs after its header line:
// one ends the headers, the other starts the closing delimiter.
std::string multipartBody() {
  return "preamble\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"field\"\r\n"
         "\r\n"
         "value one\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"upload\"; filename=\"a \\\"b\\\".txt\"\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "line1\r\nline2\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"empty\"\r\n"
         "\r\n"
         "\r\n"
         "--XyZ--\r\n";
}

Request multipartRequest(std::string body, std::string type = "multipart/form-data; boundary=XyZ") {
  Request r;
  r.method = "POST";
  r.header.Set("Content-Type", std::move(type));
  // The size has to be read before the next line moves the string into the body.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = NewMemoryBody(std::move(body));
  return r;
}

TEST(ParseMultipartFormTest, ValuesAndFiles) {
  Request r = multipartRequest(multipartBody());
  // The limit equals the size of the whole body, which is enough because delimiters and part
  // headers take up much of it.
  ASSERT_FALSE(ParseMultipartForm(r, r.content_length));
  ASSERT_TRUE(r.multipart_form);
  // The upload part has a filename, so it goes to files and does not appear among the values.
  EXPECT_EQ(pairs(r.multipart_form->values), (Pairs{{"empty", ""}, {"field", "value one"}}));
  ASSERT_EQ(r.multipart_form->files.size(), 1u);
  const FormFile& f = r.multipart_form->files[0];
  EXPECT_EQ(f.field, "upload");
  EXPECT_EQ(f.filename, "a \"b\".txt");
  EXPECT_EQ(f.content_type, "text/plain");
  EXPECT_EQ(f.data, "line1\r\nline2");  // CRLF inside the data is data
}

TEST(ParseMultipartFormTest, Errors) {
  struct Case {
    const char* why;
    std::string type;
    std::string body;
    // 1000 exceeds the length of every body here, so the limit decides the last row alone, where 5
    // is less than the 9 bytes of "value one".
    int64_t limit;
    boost::system::errc::errc_t want;
  } cases[] = {
      {"no boundary parameter", "multipart/form-data", multipartBody(), 1000,
       boost::system::errc::invalid_argument},
      {"another media type", "text/plain; boundary=XyZ", multipartBody(), 1000,
       boost::system::errc::invalid_argument},
      {"no delimiter at all", "multipart/form-data; boundary=XyZ", "just text", 1000,
       boost::system::errc::bad_message},
      {"unterminated part", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nnever ends", 1000,
       boost::system::errc::bad_message},
      {"part without disposition", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--", 1000,
       boost::system::errc::bad_message},
      {"over the memory limit", "multipart/form-data; boundary=XyZ", multipartBody(), 5,
       boost::system::errc::message_size},
  };
  for (const Case& c : cases) {
    Request r = multipartRequest(c.body, c.type);
    auto ec = ParseMultipartForm(r, c.limit);
    EXPECT_EQ(ec, c.want) << c.why << ": " << ec.message();
  }
  // What parsed before the limit was hit is kept.
  Request r = multipartRequest(multipartBody());
  // "value one" takes 9 of the 12 bytes, and the 12 bytes of the upload no longer fit in the 3
  // that remain. The form must still exist after the error, holding the first field.
  EXPECT_TRUE(ParseMultipartForm(r, 12));
  ASSERT_TRUE(r.multipart_form);
  EXPECT_EQ(pairs(r.multipart_form->values), (Pairs{{"field", "value one"}}));
}

}  // namespace
}  // namespace tarvex::platform::http
