// Header fields (canonical names, case-insensitive lookups, several values) and HTTP dates.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/http_syntax.h"
#include "platform/http/date.h"
#include "platform/http/header.h"

namespace tarvex::platform::http {
namespace {

TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"a-b-", "A-B-"},
      {"-x", "-X"},
      {"", ""},
      {"user agent", "user agent"},      // space: not a token, unchanged
      {"bad:name", "bad:name"},          // ':' is no tchar
      {"caf\xc3\xa9", "caf\xc3\xa9"},    // non-ASCII unchanged
      {"x_under", "X_under"},            // '_' is a tchar but no word break
      {"Content-Type", "Content-Type"},  // already canonical: unchanged
      {"cONTENT-tYPE", "Content-Type"},
      {"a--b", "A--B"},
      {"x-1a", "X-1a"},                    // a digit takes the capital, the letter after it none
      {"etag", "Etag"},                    // no dictionary of special spellings
      {"x-y\x7f", "x-y\x7f"},              // DEL is no tchar
      {"content-type ", "content-type "},  // a trailing space makes it no token: unchanged
      {"a-very-long-header-name-beyond-sso", "A-Very-Long-Header-Name-Beyond-Sso"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in;
}

// Names seen before come from what the thread remembers of them: asked again, in any order,
// and mixed with names that differ from them only in the middle or in case, every answer is
// still that name's own, and so is whether it is a token.
TEST(CanonicalHeaderKeyTest, RepeatedAndLookalikeNamesKeepTheirOwnForms) {
  struct Case {
    const char* in;
    const char* want;
    bool token;
  } cases[] = {
      {"ab-cd", "Ab-Cd", true},   // these two differ only in their middle byte
      {"ab cd", "ab cd", false},  //
      {"content-length", "Content-Length", true},
      {"Content-Length", "Content-Length", true},
      {"CONTENT-LENGTH", "Content-Length", true},
      {"x-aaaa-z", "X-Aaaa-Z", true},
      {"x-abba-z", "X-Abba-Z", true},
      {"a-very-long-header-name-that-is-not-remembered",
       "A-Very-Long-Header-Name-That-Is-Not-"
       "Remembered",
       true},
  };
  // One header refilled for each name too: its kept slot holds the name before, often one as
  // long and alike.
  Header kept;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      // Forwards, then backwards, then forwards again: each name follows different others.
      const Case& c = cases[round == 1 ? std::size(cases) - 1 - i : i];
      EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << c.in << " round " << round;
      Header h;
      h.Add(c.in, "v");
      EXPECT_EQ(h.NamesAreTokens(), c.token) << c.in << " round " << round;
      EXPECT_EQ(h.Fields().front().first, c.want) << c.in << " round " << round;
      kept.Clear();
      kept.Add(c.in, "v");
      EXPECT_EQ(kept.Fields().front().first, c.want) << c.in << " round " << round << ", kept";
    }
  }
}

// CR, LF and NUL are found wherever they lie in a value, short or long (the check goes a word
// at a time), and the bytes next to them in value (tab, VT, FF, SO, DEL, high bytes) pass.
TEST(SafeFieldValueTest, FindsCrLfNulAtEveryPositionAndNothingElse) {
  EXPECT_TRUE(IsSafeFieldValue(""));
  for (size_t size : {1, 3, 4, 5, 7, 8, 9, 16, 23, 40}) {
    const std::string plain(size, 'a');
    EXPECT_TRUE(IsSafeFieldValue(plain)) << size;
    for (size_t at = 0; at < size; ++at) {
      for (char bad : {'\r', '\n', '\0'}) {
        std::string v = plain;
        v[at] = bad;
        EXPECT_FALSE(IsSafeFieldValue(v))
            << "size " << size << " at " << at << " byte " << static_cast<int>(bad);
      }
      for (char fine : {'\t', '\x0b', '\x0c', '\x0e', '\x7f', '\x8d', '\xff'}) {
        std::string v = plain;
        v[at] = fine;
        EXPECT_TRUE(IsSafeFieldValue(v))
            << "size " << size << " at " << at << " byte " << static_cast<int>(fine);
      }
    }
  }
  // Bytes just above the range everywhere (each word flagged by none), then one bad byte last.
  std::string near(17, '\x0e');
  EXPECT_TRUE(IsSafeFieldValue(near));
  near.back() = '\n';
  EXPECT_FALSE(IsSafeFieldValue(near));
}

// Every byte value at every position of names short and long (eight at a time and the tail):
// A-Z, and nothing else, turns lower case.
TEST(LowerFieldNameTest, LowersExactlyAToZAtEveryPosition) {
  std::string out = "left over from before";
  LowerFieldNameInto("", out);
  EXPECT_EQ(out, "");
  for (size_t size : {1, 8, 13, 24}) {
    for (size_t at = 0; at < size; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string in(size, 'Q');
        in[at] = static_cast<char>(b);
        std::string want(size, 'q');
        want[at] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        LowerFieldNameInto(in, out);
        ASSERT_EQ(out, want) << "size " << size << " at " << at << " byte " << b;
      }
    }
  }
}

// The byte table must say exactly what RFC 9110 5.6.2 says: tchar = "!" / "#" / "$" / "%" /
// "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA.
TEST(TokenCharTest, MatchesTheGrammarForEveryByte) {
  const std::string tchar =
      "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int c = 0; c < 256; ++c) {
    bool want = c != 0 && tchar.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(base::IsTokenChar(static_cast<unsigned char>(c)), want) << "byte " << c;
  }
}

TEST(HeaderTest, LookupsIgnoreCaseOnlyForLetters) {
  Header h;
  h.Add("X-A_b", "1");
  EXPECT_TRUE(h.Has("x-a_b"));
  EXPECT_TRUE(h.Has("X-A_B"));
  EXPECT_FALSE(h.Has("X-A-b"));  // '_' and '-' are different bytes
  EXPECT_FALSE(h.Has("X-A_"));   // a prefix is not the name
  // Bytes 0x40..0x5F and 0x60..0x7F differ by 0x20 too, but only letters fold.
  h.Add("X-@", "2");
  EXPECT_FALSE(h.Has("X-`"));
  EXPECT_EQ(h.Get("x-@"), "2");
}

TEST(HeaderTest, SetAddDelKeepOrderAndIgnoreCase) {
  Header h;
  h.Add("accept", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  h.Add("Accept-Encoding", "gzip");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Fields()[2].first, "X-Multi");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Find("missing"), nullptr);

  // Set replaces every value but keeps the first one's position.
  h.Set("x-multi", "3");
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[1], (Header::Field{"X-Multi", "3"}));
  EXPECT_EQ(h.Fields()[2].first, "Accept-Encoding");

  h.Del("ACCEPT");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_TRUE(h.Has("accept-encoding"));
  h.Set("New", "v");
  EXPECT_EQ(h.Fields().back(), (Header::Field{"New", "v"}));
  h.Clear();
  EXPECT_TRUE(h.Empty());
}

TEST(HeaderTest, SetCanonicalDoesWhatSetDoes) {
  // Each case starts from the same header; Set and SetCanonical must leave the same fields.
  const auto start = [] {
    Header h;
    h.Add("x-odd name", "o");  // no token: its storage is reused below after Clear
    h.Clear();
    h.Add("accept", "a");
    h.Add("content-type", "1");
    h.Add("Other", "x");
    h.Add("CONTENT-TYPE", "2");
    h.Add("last-modified", "m");
    return h;
  };
  struct Case {
    std::string_view name, value;
    const char* why;
  } cases[] = {
      {"Content-Type", "text/plain", "replaces every value, keeping the first one's position"},
      {"Accept", "b", "replaces a name added in lower case"},
      {"Etag", "\"t\"", "a new name goes last"},
      {"Content-Length", "", "an empty value"},
      {"Accept-Ranges", "bytes", "as long as another name, and unlike it"},
      {"Content-Tzpe", "z", "alike another name in all but its last bytes"},
      {"Last-Modified", "n", "a name of 8 to 16 bytes, compared a word at a time"},
  };
  for (const auto& c : cases) {
    Header by_set = start(), by_canonical = start();
    by_set.Set(c.name, c.value);
    by_canonical.SetCanonical(c.name, c.value);
    EXPECT_EQ(by_canonical.Fields(), by_set.Fields()) << c.why;
    EXPECT_TRUE(by_canonical.NamesAreTokens()) << c.why;
  }
}

TEST(HeaderTest, RemembersWhetherEveryNameIsAToken) {
  Header h;
  EXPECT_TRUE(h.NamesAreTokens());
  h.Set("content-type", "a");
  h.Add("X-Ok", "b");
  EXPECT_TRUE(h.NamesAreTokens());
  h.Add("Bad Name", "c");  // kept as given, but marked
  EXPECT_FALSE(h.NamesAreTokens());
  EXPECT_EQ(h.Get("bad name"), "c");
  Header copy = h;
  EXPECT_FALSE(copy.NamesAreTokens());
  h.Del("Bad Name");
  EXPECT_FALSE(h.NamesAreTokens());  // conservative until cleared
  h.Clear();
  EXPECT_TRUE(h.NamesAreTokens());
  h.Set("x:y", "d");
  EXPECT_FALSE(h.NamesAreTokens());

  // Emptied by Del rather than Clear, it still is no header of tokens until cleared.
  Header emptied;
  emptied.Add("Bad Name", "e");
  emptied.Del("bad name");
  EXPECT_TRUE(emptied.Empty());
  EXPECT_FALSE(emptied.NamesAreTokens());
  emptied.Clear();
  EXPECT_TRUE(emptied.NamesAreTokens());
  Header moved = std::move(emptied);
  EXPECT_TRUE(moved.NamesAreTokens());
}

// A header is cleared and refilled for every request, reusing the storage of the fields it
// dropped: what it holds afterwards must be exactly what was put in since.
TEST(HeaderTest, RefilledAfterClearHoldsOnlyTheNewFields) {
  Header h;
  const std::string long_value(200, 'v');  // beyond any short-string buffer
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) h.Add("x-field-" + std::to_string(i), long_value);
    h.Set("content-type", "text/html");
    h.Clear();
    EXPECT_TRUE(h.Empty());
    h.Add("a", "1");
    h.Set("B", "");
    h.Add("a", "2");
    ASSERT_EQ(h.Fields().size(), 3u);
    EXPECT_EQ(h.Fields()[0], (Header::Field{"A", "1"}));
    EXPECT_EQ(h.Fields()[1], (Header::Field{"B", ""}));
    EXPECT_EQ(h.Values("a"), (std::vector<std::string>{"1", "2"}));
    h.Add("Bad Name", "x");
    h.Clear();
    h.Add("ok", "y");
    EXPECT_TRUE(h.NamesAreTokens()) << "the odd name went with the clear";
    h.Clear();
  }
  Header copy = h;
  copy.Add("c", "3");
  EXPECT_EQ(copy.Fields().size(), 1u);

  // Removed fields give their storage to later ones; the rest keep their order.
  h.Clear();
  for (const char* n : {"a", "x", "b", "x", "c", "x"}) h.Add(n, long_value + n);
  h.Del("X");
  h.Set("b", "B");
  h.Add("y", "1");
  h.Add("a", "2");
  h.Set("a", "3");
  ASSERT_EQ(h.Fields().size(), 4u);
  EXPECT_EQ(h.Fields()[0], (Header::Field{"A", "3"}));
  EXPECT_EQ(h.Fields()[1], (Header::Field{"B", "B"}));
  EXPECT_EQ(h.Fields()[2], (Header::Field{"C", long_value + "c"}));
  EXPECT_EQ(h.Fields()[3], (Header::Field{"Y", "1"}));

  // Refilled as often as it is cleared (every request's header): whole fields each time.
  Header r;
  for (int round = 0; round < 4; ++round) {
    r.Clear();
    const std::string agent = long_value + std::to_string(round);
    r.Add("user-agent", agent);
    r.Set("accept", "*/*");
    ASSERT_EQ(r.Fields().size(), 2u);
    EXPECT_EQ(r.Fields()[0], (Header::Field{"User-Agent", agent}));
    EXPECT_EQ(r.Fields()[1], (Header::Field{"Accept", "*/*"}));
  }
}

// A cleared header keeps the storage of small fields only, however the long ones came: the
// kept slot a new field fills has no more room than a usual field needs (256 bytes).
TEST(HeaderTest, ClearKeepsNoLargeStorage) {
  struct Case {
    std::vector<size_t> lengths;  // values set one after another in one slot, and how
    bool by_set;
    const char* why;
  } cases[] = {
      {{300}, false, "one long value"},
      {{5000}, true, "one very long value, set"},
      {{100, 200}, true, "a value set over a shorter one grows its room"},
      {{120, 129, 250}, true, "growing by steps past the half of what is kept"},
      {{20, 60, 128}, true, "short values only"},
  };
  for (const Case& c : cases) {
    Header h;
    h.Add("Other", "o");
    for (size_t n : c.lengths) {
      if (c.by_set) {
        h.Set("X-Long", std::string(n, 'v'));
      } else {
        h.Add("X-Long", std::string(n, 'v'));
      }
    }
    h.Clear();
    h.Add("Other", "o");
    h.Add("X-Short", "s");
    ASSERT_EQ(h.Fields().size(), 2u) << c.why;
    EXPECT_LE(h.Fields()[1].second.capacity(), 256u) << c.why;
    EXPECT_EQ(h.Fields()[1].second, "s") << c.why;
  }
  // A long name is trimmed as a value is.
  Header named;
  named.Add("X-" + std::string(300, 'n'), "v");
  named.Clear();
  named.Add("A", "1");
  EXPECT_LE(named.Fields()[0].first.capacity(), 256u);
  // So is a long value set through SetCanonical, into a kept slot or a new one.
  for (bool kept_slot : {true, false}) {
    Header canonical;
    if (kept_slot) {
      canonical.Add("X-Long", "s");
      canonical.Clear();
    }
    canonical.SetCanonical("X-Long", std::string(300, 'v'));
    canonical.Clear();
    canonical.Add("X-Short", "s");
    EXPECT_LE(canonical.Fields()[0].second.capacity(), 256u) << kept_slot;
  }
}

// Cleared and removed fields leave their storage behind for later ones: no copy, move or lookup
// may see them again, and a slot refilled under another name or a name of another case holds
// the new field only.
TEST(HeaderTest, StorageLeftByOldFieldsNeverShowsThrough) {
  const std::string long_value(100, 'v');
  Header h;
  for (const char* n : {"Content-Type", "Etag", "X-Old", "Content-Length"}) h.Add(n, long_value);
  h.Clear();
  h.Add("content-length", "5");  // the first slot held another name
  h.SetCanonical("Etag", "\"t\"");
  h.SetCanonical("X-Olz", std::string(100, 'w'));  // alike the slot's last name and value
  EXPECT_EQ(h.Fields(),
            (std::vector<Header::Field>{
                {"Content-Length", "5"}, {"Etag", "\"t\""}, {"X-Olz", std::string(100, 'w')}}));
  h.Del("X-Olz");
  EXPECT_FALSE(h.Has("X-Old"));
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Values("Content-Length"), (std::vector<std::string>{"5"}));

  Header copy = h;
  Header assigned;
  assigned.Add("Z", "z");
  assigned = h;
  for (const Header* c : {&copy, &assigned}) {
    EXPECT_EQ(c->Fields(), h.Fields());
  }

  // Removed fields go behind the others; an Add after them takes their slot.
  h.Add("X-Gone", long_value);
  h.Add("Etag", "second");
  h.Del("etag");
  EXPECT_EQ(h.Fields(),
            (std::vector<Header::Field>{{"Content-Length", "5"}, {"X-Gone", long_value}}));
  h.Del("X-Gone");
  h.Add("A", "1");
  EXPECT_EQ(h.Fields(), (std::vector<Header::Field>{{"Content-Length", "5"}, {"A", "1"}}));

  // A moved-from header is empty and takes new fields like a fresh one.
  Header moved = std::move(h);
  EXPECT_EQ(moved.Fields(), (std::vector<Header::Field>{{"Content-Length", "5"}, {"A", "1"}}));
  EXPECT_TRUE(h.Empty());  // NOLINT(bugprone-use-after-move): what a move leaves is specified
  EXPECT_FALSE(h.Has("A"));
  h.Add("B", "2");
  EXPECT_EQ(h.Fields(), (std::vector<Header::Field>{{"B", "2"}}));
  Header target;
  target.Add("T", "t");
  target = std::move(moved);
  EXPECT_EQ(target.Fields(), (std::vector<Header::Field>{{"Content-Length", "5"}, {"A", "1"}}));
  EXPECT_TRUE(moved.Empty());  // NOLINT(bugprone-use-after-move)
  const std::vector<Header::Field> as_vector = target.Fields();
  EXPECT_EQ(as_vector.size(), 2u);
}

// Lookups skip a header that holds no field of the name asked for: whatever was added, set,
// removed or cleared before, every lookup answers what a pass over the fields would. The names
// include ones that differ only in case or in a non-letter byte, and many more than the
// header's name bits, so that some share a bit.
TEST(HeaderTest, LookupsAgreeWithTheFieldsAfterEveryChange) {
  std::vector<std::string> names = {"Content-Type", "content-type", "CONTENT-TYPE", "Etag",  "ETag",
                                    "X-@",          "X-`",          "X-A_b",        "X-a-b", "",
                                    "Bad Name",     "Connection"};
  for (int i = 0; i < 80; ++i) names.push_back("X-F" + std::to_string(i));
  const auto expected = [](const Header& h, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : h.Fields()) {
      if (base::EqualsIgnoreCase(n, name)) out.push_back(v);
    }
    return out;
  };
  const auto agree = [&](const Header& h, const std::string& step) {
    for (const std::string& name : names) {
      const std::vector<std::string> want = expected(h, name);
      ASSERT_EQ(h.Values(name), want) << step << ", name \"" << name << "\"";
      ASSERT_EQ(h.Has(name), !want.empty()) << step << ", name \"" << name << "\"";
      ASSERT_EQ(h.Get(name), want.empty() ? "" : want.front()) << step << ", name " << name;
    }
  };
  Header h;
  agree(h, "empty");
  for (size_t i = 0; i < names.size(); i += 3) h.Add(names[i], "a" + std::to_string(i));
  agree(h, "added every third");
  for (size_t i = 1; i < names.size(); i += 5) h.Set(names[i], "s" + std::to_string(i));
  agree(h, "set every fifth");
  h.SetCanonical("Etag", "\"e\"");
  h.SetCanonical("X-F7", "7");
  agree(h, "set canonical");
  for (size_t i = 0; i < names.size(); i += 4) h.Del(names[i]);
  agree(h, "removed every fourth");
  Header copy = h;
  agree(copy, "copied");
  h.Clear();
  agree(h, "cleared");
  h.Add("x-`", "after clear");
  agree(h, "added after clear");
  Header moved = std::move(copy);
  agree(moved, "moved");
  agree(copy, "moved from");  // NOLINT(bugprone-use-after-move): what a move leaves is specified
}

// Values set through SetCanonical are of the caller's own making; any other leaves the writer
// to check every value, until the header is cleared.
TEST(HeaderTest, RemembersWhetherEveryValueIsOurOwn) {
  struct Case {
    void (*fill)(Header&);
    bool safe;
    const char* why;
  } cases[] = {
      {[](Header&) {}, true, "no fields"},
      {[](Header& h) { h.SetCanonical("Etag", "\"t\""); }, true, "canonical only"},
      {[](Header& h) {
         h.SetCanonical("Etag", "\"t\"");
         h.Set("X-A", "v");
       },
       false, "then Set"},
      {[](Header& h) { h.Add("Etag", "v"); }, false, "Add"},
      {[](Header& h) {
         h.SetCanonical("Etag", "\"t\"");
         h.Set("etag", "v");
       },
       false, "Set over a canonical field"},
      {[](Header& h) {
         h.Set("X-A", "v");
         h.Del("X-A");
       },
       false, "removed: conservative"},
  };
  for (const Case& c : cases) {
    Header h;
    c.fill(h);
    EXPECT_EQ(h.ValuesAreSafe(), c.safe) << c.why;
    EXPECT_EQ(Header(h).ValuesAreSafe(), c.safe) << c.why << " (copy)";
    Header assigned;
    assigned = h;
    EXPECT_EQ(assigned.ValuesAreSafe(), c.safe) << c.why << " (assigned)";
    Header moved = std::move(h);
    EXPECT_EQ(moved.ValuesAreSafe(), c.safe) << c.why << " (moved)";
    moved.Clear();
    EXPECT_TRUE(moved.ValuesAreSafe()) << c.why << " (cleared)";
    moved.SetCanonical("Content-Length", "5");
    EXPECT_TRUE(moved.ValuesAreSafe()) << c.why << " (refilled)";
  }
}

// A value may be taken from the header itself, even when adding it makes the header grow.
TEST(HeaderTest, ValuesMayComeFromTheHeaderItself) {
  Header h;
  h.Add("Origin", "https://example.test/a/rather/long/value/that/is/not/short");
  for (int i = 0; i < 64; ++i) h.Add("Copy", *h.Find("Origin"));
  for (const auto& v : h.Values("copy")) EXPECT_EQ(v, h.Get("Origin"));
  h.Set("Copy", *h.Find("Copy"));
  EXPECT_EQ(h.Values("Copy"), (std::vector<std::string>{h.Get("Origin")}));
  h.Set("Origin", std::string_view(*h.Find("Origin")).substr(8, 12));
  EXPECT_EQ(h.Get("Origin"), "example.test");
}

TEST(HttpDateTest, FormatsImfFixdate) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  std::string_view now = CurrentHttpDate();
  EXPECT_EQ(now.size(), 29u);
  EXPECT_TRUE(now.ends_with(" GMT"));
  EXPECT_TRUE(ParseHttpDate(now).has_value());
}

TEST(HttpDateTest, ParsesTheThreeFormatsAndRefusesOthers) {
  struct Case {
    const char* in;
    std::optional<std::time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},  // leap day
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},   // day must be two digits
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},  // trailing bytes
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHttpDate(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarvex::platform::http
