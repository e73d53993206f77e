/*
 * Tests the request helpers against a local HTTP server that records each request it receives:
 * query escaping, the canonical form of header names, the method, target, body and headers
 * actually sent, the 2xx status rule, and how empty bodies and connection failures come back to
 * the caller.
 */
#include "quarrix/helpers/helpers.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/local_server.h"

namespace ostrel::quarrix::helpers {
namespace {

using testing::LocalServer;

// Kept apart from the constants in helpers.cpp so the sent headers are compared with an
// independent spelling.
const std::string kAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8,"
    "application/signed-exchange;v=b3;q=0.9";
const std::string kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Ubuntu "
    "Chromium/83.0.4103.61 Chrome/83.0.4103.61 Safari/537.36";

// Dereferences the parse result, so a base URL that does not parse ends the test with an
// exception.
url::URL endpoint(const LocalServer& server, const std::string& path = "/html/") {
  return *url::parse(server.base() + path);
}

TEST(ParamsRender, EscapesNamesAndValues) {
  struct Case {
    SearchParams params;
    const char* query;
  } cases[] = {
      {{}, ""},
      {{{"q", "blue sky"}}, "q=blue+sky"},
      {{{"q", "a+b&c=d"}}, "q=a%2Bb%26c%3Dd"},
      {{{"q", "caf\xC3\xA9"}}, "q=caf%C3%A9"},
      {{{"q", "-._~"}}, "q=-._~"},
      {{{"q", "*!'()"}}, "q=%2A%21%27%28%29"},
      {{{"a b", ""}}, "a+b="},
      {{{"", "x"}}, "=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParamsRender(c.params), c.query);
  std::string two = ParamsRender({{"q", "x"}, {"s", "30"}});
  // Accepts the two pairs in either order.
  EXPECT_TRUE(two == "q=x&s=30" || two == "s=30&q=x") << two;
}

TEST(CanonicalHeaderKey, UpperCasesWordStarts) {
  EXPECT_EQ(canonicalHeaderKey("user-agent"), "User-Agent");
  EXPECT_EQ(canonicalHeaderKey("ACCEPT"), "Accept");
  EXPECT_EQ(canonicalHeaderKey("x-a-b"), "X-A-B");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
  // Bytes above 0x7e are not header name bytes, so the name comes back unchanged rather than with
  // its first letter raised.
  EXPECT_EQ(canonicalHeaderKey("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(RequestHTML, SendsTheFixedBodyAndBrowserHeaders) {
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p class=x>hi</p>", "text/html");
  });
  url::URL target = endpoint(server);
  target.rawQuery = ParamsRender({{"q", "a b&c"}});
  auto doc = RequestHTML("POST", target);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(html::text(html::select(doc->root(), html::Selector(".x"))), "hi");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // The blank became "+" and the "&" inside the value became "%26", so the value stays one
  // parameter.
  EXPECT_EQ(got[0].target, "/html/?q=a+b%26c");
  EXPECT_EQ(got[0].body, "q=test&b=");
  // Nine is the length of "q=test&b=", and no Content-Type is added for it.
  EXPECT_EQ(got[0].header("Content-Length"), "9");
  EXPECT_EQ(got[0].count("Content-Type"), 0);
  EXPECT_EQ(got[0].count("Accept"), 1);
  EXPECT_EQ(got[0].header("Accept"), kAccept);
  // The lengths catch a header value cut short or joined with another.
  EXPECT_EQ(got[0].header("Accept").size(), 124u);
  EXPECT_EQ(got[0].count("User-Agent"), 1);
  EXPECT_EQ(got[0].header("User-Agent"), kUserAgent);
  EXPECT_EQ(got[0].header("User-Agent").size(), 133u);
  // Request sets no Accept-Encoding, yet the request that arrives carries gzip.
  EXPECT_EQ(got[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(got[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(Request, EmptyQuerySendsNoQuestionMark) {
  LocalServer server([](const httplib::Request&, httplib::Response&) {});
  auto body = Request("POST", {}, endpoint(server));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "");
  // An empty rawQuery leaves the target without a "?".
  EXPECT_EQ(server.received().at(0).target, "/html/");
}

TEST(Request, KeysDifferingInCaseGiveOneHeaderTwice) {
  LocalServer server([](const httplib::Request&, httplib::Response&) {});
  // The two keys are distinct map entries that both canonicalize to "Accept"; the order in which
  // they arrive is not checked, hence the set.
  auto body = Request("POST", {{"accept", "a"}, {"Accept", "b"}}, endpoint(server));
  ASSERT_TRUE(body) << body.error();
  auto got = server.received().at(0);
  ASSERT_EQ(got.count("Accept"), 2);
  auto range = got.headers.equal_range("Accept");
  std::set<std::string> values;
  for (auto it = range.first; it != range.second; ++it) values.insert(it->second);
  EXPECT_EQ(values, (std::set<std::string>{"a", "b"}));
}

TEST(Request, StatusRule) {
  for (int status : {200, 204, 299, 300, 304, 403, 429, 500, 503}) {
    LocalServer server([status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // 204 and 304 responses carry no body, so none is set for them.
      if (status != 204 && status != 304) res.set_content("x", "text/plain");
    });
    auto body = Request("POST", {}, endpoint(server));
    // Every 2xx status succeeds; each other status fails with its number in the text.
    if (status / 100 == 2) {
      EXPECT_TRUE(body) << status;
    } else {
      ASSERT_FALSE(body) << status;
      EXPECT_EQ(body.error(), "unexpected status code: " + std::to_string(status));
    }
  }
}

TEST(RequestHTML, EmptyBodyIsAnEmptyDocument) {
  LocalServer server([](const httplib::Request&, httplib::Response&) {});
  auto doc = RequestHTML("POST", endpoint(server));
  ASSERT_TRUE(doc) << doc.error();
  // An empty body still parses to a document with html, head and body elements and no text.
  EXPECT_EQ(html::select(doc->root(), html::Selector("html head")).size(), 1u);
  EXPECT_EQ(html::select(doc->root(), html::Selector("html body")).size(), 1u);
  EXPECT_EQ(html::text(html::select(doc->root(), html::Selector("html"))), "");
}

TEST(RequestHTML, FailureTextsReachTheCaller) {
  int port;
  {
    // The server is destroyed at the end of this block, so its port has no listener when the
    // request is made.
    LocalServer closed([](const httplib::Request&, httplib::Response&) {});
    port = closed.port();
  }
  auto doc = RequestHTML("POST", *url::parse("http://127.0.0.1:" + std::to_string(port) + "/html/?q=x"));
  ASSERT_FALSE(doc);
  // The failure text starts with the method spelled "Post" and the quoted URL, then the cause.
  EXPECT_TRUE(doc.error().starts_with("Post \"http://127.0.0.1:" + std::to_string(port) + "/html/?q=x\": "))
      << doc.error();
}

}  // namespace
}  // namespace ostrel::quarrix::helpers
