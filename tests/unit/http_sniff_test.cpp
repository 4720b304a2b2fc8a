// Content sniffing: signatures of the WHATWG rules, whitespace before markup, the 512-byte
// window, and the text/binary fallback.
#include <gtest/gtest.h>

#include "platform/http/sniff.h"

namespace tarvex::platform::http {
namespace {

using namespace std::string_literals;

TEST(DetectContentTypeTest, Table) {
  struct Case {
    // A std::string, not a char pointer, because many signatures contain zero bytes. The s suffix
    // on those literals keeps their full length; without it the icon row, which starts with a
    // zero, would become an empty input. Some literals are split because a hex escape takes in
    // every hex digit after it: in "\x01" "binary" the b would otherwise join the escape.
    std::string in;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world", "text/plain; charset=utf-8"},
      {"{\"code\":0}", "text/plain; charset=utf-8"},  // JSON is not sniffed as JSON
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"  \r\n\t<HtMl>", "text/html; charset=utf-8"},  // leading whitespace, any case
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // no tag-terminating byte after "<BR"
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"BM\x00\x00"s, "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x03\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp41isom"s,
       "video/mp4"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\x01"s, "application/x-rar-compressed"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"plain\x01"
       "binary"s,
       "application/octet-stream"},
      {"text with \x1B escape"s, "text/plain; charset=utf-8"},  // ESC is not binary
  };
  // The two RIFF rows share their first eight bytes, so the tag that follows must tell webp from
  // wave.
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.in), c.want) << c.in;
}

TEST(DetectContentTypeTest, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The zero byte sits at index 512, just past the window, so the input still counts as text. The
  // s suffix matters here: a plain literal would append nothing and the test would prove nothing.
  EXPECT_EQ(DetectContentType(text + "\x00"s), "text/plain; charset=utf-8");
  std::string binary(511, 'a');
  // With one letter fewer, the zero byte lands at index 511, the last position examined, and makes
  // the content binary.
  EXPECT_EQ(DetectContentType(binary + "\x00"s), "application/octet-stream");
}

}  // namespace
}  // namespace tarvex::platform::http
