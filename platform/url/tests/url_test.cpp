/*
 * Tests the URL parser and writer against tables of input and expected text. The tests cover
 * writing parsed references back, reading that text again to the same parts, the exact failure
 * messages, the parts of one parsed reference, and query escaping. Each table failure is reported
 * with its input.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace ostrel::url {
namespace {

// Parses and writes back; a parse failure is recorded with its message and yields "", so the
// comparison fails too unless "" was expected.
std::string roundTrip(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r) << text << ": " << r.error();
  return r ? toString(*r) : "";
}

TEST(Url, TextFormRecomposesTheParts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"https://example.com/a/b?x=1&y=2#frag", "https://example.com/a/b?x=1&y=2#frag"},
      {"HTTPS://Example.com/", "https://Example.com/"},  // scheme lower-cased, host kept
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.b%2F&rut=x", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.b%2F&rut=x"},
      {"/path/only", "/path/only"},
      {"http://h/p?", "http://h/p?"},                  // a bare "?" is kept
      {"http://h/p#", "http://h/p"},                   // an empty fragment is not
      {"http://h/a b", "http://h/a%20b"},              // escaped afresh
      {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
      {"http://h/%7e%41", "http://h/%7e%41"},          // valid escapes stay as given
      {"http://h/a?q=%zz b", "http://h/a?q=%zz b"},    // the query is never examined
      {"http://h/x#a b", "http://h/x#a%20b"},
      {"http://h/x#%2f!", "http://h/x#%2f!"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"http://user:pa%20ss@h/", "http://user:pa%20ss@h/"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"a/b:c", "a/b:c"},
      {"./a:b", "./a:b"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

// Writing a URL and reading the text back gives the same URL: a path that
// begins with "//" never turns into an authority, whatever spelled it.
TEST(Url, TextFormReadsBackAsTheSameUrl) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http:/%2fevil.com/ x", "http:/.//evil.com/%20x"},
      {"http:/%2F%2Fevil.com", "http:/%2F%2Fevil.com"},  // a valid spelling stays as given
      {"http:/%2f/x y", "http:/.///x%20y"},
      {"/%2fevil.com/ x", "/.//evil.com/%20x"},
      {"%2f%2fevil.com y", "/.//evil.com%20y"},
      {"x:/%2f%2f y?q#f g", "x:/.///%20y?q#f%20g"},
      {"http:///%2fx y", "http:////x%20y"},             // an empty authority is kept
      {"http://u@/%2f y", "http://u@//%20y"},
      {"//h//a b", "//h//a%20b"},
      {"http:/a b", "http:/a%20b"},
      {"http:/./x", "http:/./x"},
      {"/a: b", "/a:%20b"},
      {"/%2f:a b", "/.//:a%20b"},
  };
  // Traced for "http:/%2fevil.com/ x": the path decodes to "//evil.com/ x" with no authority. Its
  // raw spelling holds a space, so it is escaped afresh, and toString puts "/." in front so the
  // second parse sees the rooted path "/.//evil.com/ x" rather than the host "evil.com". The
  // decoded path differs between the two parses, so only the text and the scheme, host, user and
  // opaque parts are compared.
  for (const Case& c : cases) {
    auto first = parse(c.in);
    ASSERT_TRUE(first) << c.in << ": " << first.error();
    std::string text = toString(*first);
    EXPECT_EQ(text, c.out) << c.in;
    auto back = parse(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(toString(*back), text) << c.in;
    EXPECT_EQ(back->scheme, first->scheme) << c.in;
    EXPECT_EQ(back->host, first->host) << c.in;
    EXPECT_EQ(back->user.has_value(), first->user.has_value()) << c.in;
    EXPECT_EQ(back->opaque, first->opaque) << c.in;
  }
}

TEST(Url, RejectsControlBytesAndBadEscapesOutsideTheQuery) {
  EXPECT_FALSE(parse("http://h/a\x01"));
  EXPECT_FALSE(parse("http://h/\x7f"));
  EXPECT_FALSE(parse("http://h/a%zz"));
  EXPECT_FALSE(parse("http://h/a%2"));
  EXPECT_FALSE(parse("http://h/x#%g0"));
  EXPECT_FALSE(parse("http://h%41/"));   // hosts escape only non-ASCII bytes
  // The port after the last colon must be digits only.
  EXPECT_FALSE(parse("http://h:port/"));
  EXPECT_FALSE(parse(":nothing"));
  // After a scheme, a path without a leading "/" is kept whole and undecoded, so its colon is
  // allowed.
  EXPECT_EQ(parse("x:y/../a:b")->opaque, "y/../a:b");  // rootless after a scheme
  // A digit cannot start a scheme, so no scheme is split off and "1a:b" is read as a first path
  // segment, where a colon is refused.
  EXPECT_FALSE(parse("1a:b/c"));                     // not a scheme: a colon in the first segment
  // The query is stored raw and never decoded, so a bad escape there passes.
  EXPECT_TRUE(parse("http://h/a?x=%zz"));

}

// A message quotes the text being parsed when the failure arose. Errors in scheme, authority or
// path quote the part before "#" ("1a:b/c#f" reports "1a:b/c"). Control bytes and fragment escapes
// quote the whole text. In a zone, "%2F" fails because it decodes to "/", which a host must
// escape.
TEST(Url, FailureTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a%zz", "parse \"/a%zz\": invalid URL escape \"%zz\""},
      {"/a%2", "parse \"/a%2\": invalid URL escape \"%2\""},
      {"/a\n", "parse \"/a\n\": invalid control character in URL"},
      {":x", "parse \":x\": missing protocol scheme"},
      {"1a:b/c#f", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
      {"http://h/#%g0", "parse \"http://h/#%g0\": invalid URL escape \"%g0\""},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://h:8a/", "parse \"http://h:8a/\": invalid port \":8a\" after host"},
      {"http://h%41/", "parse \"http://h%41/\": invalid URL escape \"%41\""},
      {"http://h{x/", "parse \"http://h{x/\": invalid character \"{\" in host name"},
      {"http://[fe80::1%25a%2Fb]/", "parse \"http://[fe80::1%25a%2Fb]/\": invalid URL escape \"%2F\""},
      {"http://[fe80::1%25a{]/", "parse \"http://[fe80::1%25a{]/\": invalid character \"{\" in host name"},
      {"http://a b@h/", "parse \"http://a b@h/\": invalid userinfo"},
      {"http://u%zz@h/", "parse \"http://u%zz@h/\": invalid URL escape \"%zz\""},
      {"http://u:p%4@h/", "parse \"http://u:p%4@h/\": invalid URL escape \"%4\""},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
}

// The host keeps its case and its port. "%2F" decodes into the path, and escapedPath gives the
// original spelling back.
TEST(Url, PartsOfAParsedReference) {
  auto r = parse("HTTP://u:p@Host:81/a%2Fb?q=1#f");
  ASSERT_TRUE(r);
  const URL& u = *r;
  EXPECT_EQ(u.scheme, "http");
  EXPECT_EQ(u.host, "Host:81");
  EXPECT_EQ(u.user->username, "u");
  EXPECT_EQ(u.user->password, "p");
  EXPECT_EQ(u.path, "/a/b");
  EXPECT_EQ(u.escapedPath(), "/a%2Fb");
  EXPECT_EQ(u.rawQuery, "q=1");
  EXPECT_EQ(u.fragment, "f");
}

// Space becomes "+"; letters, digits and "-._~" stay; every other byte, reserved or not, is
// percent-encoded in upper-case hex.
TEST(Url, QueryEscape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"blue sky", "blue+sky"},   {"a+b&c=d", "a%2Bb%26c%3Dd"}, {"caf\xC3\xA9", "caf%C3%A9"},
      {"-._~", "-._~"},           {"*!'()", "%2A%21%27%28%29"}, {"/?#%\x01", "%2F%3F%23%25%01"},
      {"AZaz09", "AZaz09"},       {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(queryEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ostrel::url
