/*
 * Tests the HTML search provider against a local server that serves built result pages and records
 * each request. The builders produce markup matching the provider's selectors: a results
 * container, results with title links and snippets, and a navigation element whose form inputs
 * become the next request's query. The tests cover paging, the choice of navigation element, the
 * shapes of results and links, nested results, the text size limit and the give-up rule.
 */
#include "quarrix/provider/provider.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/local_server.h"

namespace ostrel::quarrix::provider {
namespace {

using testing::LocalServer;

std::string result(int n) {
  // Result n carries the title "Title n", the snippet "Snippet n" and a link ending in "/n".
  return "<div class=\"result results_links\"><h2 class=\"result__title\">"
         "<a class=\"result__a\" href=\"https://example.com/" + std::to_string(n) + "\">Title " +
         std::to_string(n) + "</a></h2><a class=\"result__snippet\">Snippet " + std::to_string(n) +
         "</a></div>\n";
}

std::string results(int first, int count) {
  std::string out = "<div id=\"links\" class=\"results\">\n";
  // Results are numbered from first to first+count-1.
  for (int n = first; n < first + count; ++n) out += result(n);
  return out + "</div>\n";
}

// A navigation element whose form carries the next page's parameters.
std::string nav(const std::string& inputs) {
  return "<div class=\"nav-link\"><form action=\"/html/\" method=\"post\">"
         "<input type=\"submit\" class=\"btn\" value=\"Next\">" + inputs + "</form></div>\n";
}

std::string nextPage(int s) {
  return nav("<input type=\"hidden\" name=\"q\" value=\"test\"><input type=\"hidden\" name=\"s\" value=\"" +
             std::to_string(s) + "\">");
}

// Serves pages of 30 results; the "s" parameter picks the page.
LocalServer paged() {
  return LocalServer([](const httplib::Request& req, httplib::Response& res) {
    // Without "s" the page starts at 0; page s holds results s+1 to s+30 and points on to s+30, so
    // the first page's form asks for s=30.
    int s = req.has_param("s") ? std::stoi(req.get_param_value("s")) : 0;
    res.set_content("<html><body>" + results(s + 1, 30) + nextPage(s + 30) + "</body></html>", "text/html");
  });
}

LocalServer serving(const std::string& page) {
  // Gives the same page to every request, whatever its parameters.
  return LocalServer([page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
}

UnofficialDuckDuckGo provider(const LocalServer& server) {
  // The provider's endpoint takes the server's scheme and host, with the path "/html/".
  return UnofficialDuckDuckGo(*url::parse(server.base()));
}

std::vector<std::string> targets(const LocalServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.received()) out.push_back(r.target);
  return out;
}

using Targets = std::vector<std::string>;

TEST(UnofficialDuckDuckGo, Name) {
  EXPECT_EQ(NewUnofficialDuckDuckGo().Name(), "unofficial_duckduckgo");
}

TEST(UnofficialDuckDuckGo, FollowsPagesUntilEnoughResults) {
  LocalServer server = paged();
  // 40 results need a second page of 30, from which only the remaining 10 are kept.
  auto got = provider(server).Search("blue sky", 40);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 40u);
  for (int i = 0; i < 40; ++i) {
    const Result& r = (*got)[i];
    EXPECT_EQ(r.Title, "Title " + std::to_string(i + 1));
    EXPECT_EQ(r.Description, "Snippet " + std::to_string(i + 1));
    EXPECT_EQ(url::toString(r.Link), "https://example.com/" + std::to_string(i + 1));
    // Search leaves Provider empty.
    EXPECT_EQ(r.Provider, "");
  }
  // The second request carries the form's q=test, not the searched words.
  EXPECT_EQ(targets(server), (Targets{"/html/?q=blue+sky", "/html/?q=test&s=30"}));
  for (const auto& r : server.received()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "q=test&b=");
  }
}

TEST(UnofficialDuckDuckGo, OnePageServesSmallCounts) {
  for (std::int64_t count : {0, 5, 30}) {
    LocalServer server = paged();
    auto got = provider(server).Search("x", count);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), static_cast<std::size_t>(count));
    if (count > 0) {
      EXPECT_EQ(got->back().Title, "Title " + std::to_string(count));
    }
    // Even a count of 0 makes exactly one request.
    EXPECT_EQ(targets(server), (Targets{"/html/?q=x"})) << count;
  }
}

TEST(UnofficialDuckDuckGo, NegativeCountFailsBeforeAnyRequest) {
  LocalServer server = paged();
  EXPECT_THROW(provider(server).Search("x", -1), std::exception);
  EXPECT_TRUE(server.received().empty());
}

TEST(UnofficialDuckDuckGo, AnErrorOnALaterPageDropsEverything) {
  LocalServer server([](const httplib::Request& req, httplib::Response& res) {
    // The first page, without "s", is answered normally; the following page, which asks for s=30,
    // gets a 503.
    if (req.has_param("s")) {
      res.status = 503;
      return;
    }
    res.set_content(results(1, 30) + nextPage(30), "text/html");
  });
  auto got = provider(server).Search("x", 31);
  ASSERT_FALSE(got);
  // The 30 results of the first page are dropped; only the error remains.
  EXPECT_EQ(got.error(), "unexpected status code: 503");
}

TEST(UnofficialDuckDuckGo, ChoiceOfNavigationElement) {
  auto form = [](int n) { return nav("<input name=\"which\" value=\"" + std::to_string(n) + "\">"); };
  struct Case {
    int navs;
    const char* second;
  } cases[] = {{1, "/html/?which=1"}, {2, "/html/?which=2"}, {3, "/html/?which=1"}};
  for (const Case& c : cases) {
    std::string page = results(1, 1);
    for (int n = 1; n <= c.navs; ++n) page += form(n);
    LocalServer server = serving(page);
    auto got = provider(server).Search("x", 2);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(targets(server), (Targets{"/html/?q=x", c.second})) << c.navs;
  }
}

TEST(UnofficialDuckDuckGo, APageWithoutNavigationFailsEvenWhenComplete) {
  for (std::int64_t count : {0, 1}) {
    LocalServer server = serving(results(1, 30));
    // The page has results but no navigation element, so readPage throws even when count is 0 and
    // nothing is kept.
    EXPECT_THROW(provider(server).Search("x", count), std::runtime_error);
  }
}

TEST(UnofficialDuckDuckGo, FormInputsMakeTheNextParameters) {
  // A form above the navigation element counts too.
  std::string page = results(1, 1) +
                     "<form><div class=\"nav-link\"><input type=submit value=Next>"
                     "<input name=\"a\" value=\"1\"><input name=\"a\" value=\"2\"><input name=\"e\">"
                     "<input name=\"\" value=\"x\"><input name=\"sp\" value=\"a b\"></div></form>";
  LocalServer server = serving(page);
  ASSERT_TRUE(provider(server).Search("x", 2));
  // The second "a" replaced the first, "e" without a value gave an empty one, and the nameless
  // inputs were dropped.
  EXPECT_EQ(targets(server), (Targets{"/html/?q=x", "/html/?a=2&e=&sp=a+b"}));
}

TEST(UnofficialDuckDuckGo, FormWithoutNamedInputsLeavesNoQuery) {
  LocalServer server = serving(results(1, 1) + nav(""));
  ASSERT_TRUE(provider(server).Search("x", 2));
  // No named input gives an empty query, so the second target has no "?".
  EXPECT_EQ(targets(server), (Targets{"/html/?q=x", "/html/"}));
}

TEST(UnofficialDuckDuckGo, ResultShapes) {
  std::string page =
      "<div id=links class=results>"
      "<div class=result><a class=result__snippet>only snippet</a></div>"
      "<div class=result><h2 class=result__title><a>no href</a></h2></div>"
      "<div class=result><h2 class=result__title><a href=/first>one</a> <a href=/second>two</a></h2></div>"
      "<div class=result><h2 class=result__title><a href=\"\">\n    Fish &amp; chips\n  </a></h2></div>"
      "<div class=result><h2 class=result__title><a href=\"http://h/p?q=%zz&amp;r=1\">q</a></h2></div>"
      "</div>" + nav("");
  LocalServer server = serving(page);
  auto got = provider(server).Search("x", 5);
  ASSERT_TRUE(got) << got.error();
  const Results& r = *got;
  EXPECT_EQ(r[0].Title, "");
  // A result without a title link keeps a default URL, whose text form is empty.
  EXPECT_EQ(url::toString(r[0].Link), "");
  EXPECT_EQ(r[0].Description, "only snippet");
  EXPECT_EQ(r[1].Title, "no href");
  // An anchor without href gives an empty link rather than a failure.
  EXPECT_EQ(url::toString(r[1].Link), "");
  EXPECT_EQ(r[2].Title, "onetwo");  // the blank between them is in no link
  EXPECT_EQ(url::toString(r[2].Link), "/first");
  // The entity is decoded and the surrounding whitespace is kept as it is.
  EXPECT_EQ(r[3].Title, "\n    Fish & chips\n  ");
  // The "%zz" is accepted because the query is not examined, and "&amp;" was decoded in the
  // attribute.
  EXPECT_EQ(url::toString(r[4].Link), "http://h/p?q=%zz&r=1");
}

TEST(UnofficialDuckDuckGo, AnInvalidLinkFailsTheSearch) {
  LocalServer server = serving(
      "<div id=links class=results><div class=result><h2 class=result__title>"
      "<a href=\"http://h/100%\">x</a></h2></div></div>" + nav(""));
  // A "%" not followed by two hexadecimal digits in the path fails to parse, and that throws.
  EXPECT_THROW(provider(server).Search("x", 1), std::runtime_error);
}

// Three results, each nested in the snippet of the one before.
std::string nestedResults(const std::string& thirdHref) {
  std::string page = "<div id=links class=results>";
  const std::string hrefs[] = {"/1", "/2", thirdHref};
  for (int n = 1; n <= 3; ++n)
    page += "<div class=result><h2 class=result__title><a href=\"" + hrefs[n - 1] + "\">T" + std::to_string(n) +
            "</a></h2><div class=result__snippet>S" + std::to_string(n) + " ";
  // All closing tags come after the third result, so each result's snippet holds every result
  // after it.
  for (int n = 1; n <= 3; ++n) page += "</div></div>";
  return page + "</div>" + nav("");
}

TEST(UnofficialDuckDuckGo, NestedResultsHoldTheTextsOfEveryMatchBelowThem) {
  LocalServer server = serving(nestedResults("/3"));
  auto got = provider(server).Search("x", 3);
  ASSERT_TRUE(got) << got.error();
  const Results& r = *got;
  EXPECT_EQ(r[0].Title, "T1T2T3");
  // A result's description joins the text of every snippet below it: its own, which holds the
  // later results, then the second's and the third's.
  EXPECT_EQ(r[0].Description, "S1 T2S2 T3S3 " "S2 T3S3 " "S3 ");
  EXPECT_EQ(url::toString(r[0].Link), "/1");
  EXPECT_EQ(r[1].Title, "T2T3");
  EXPECT_EQ(r[1].Description, "S2 T3S3 " "S3 ");
  EXPECT_EQ(r[2].Title, "T3");
  EXPECT_EQ(r[2].Description, "S3 ");
  EXPECT_EQ(url::toString(r[2].Link), "/3");
}

TEST(UnofficialDuckDuckGo, EveryLinkIsCheckedNotOnlyTheKeptOnes) {
  for (std::int64_t count : {0, 1}) {
    // The bad link sits in the third result, which is never kept for counts 0 and 1.
    LocalServer server = serving(nestedResults("/3%"));
    EXPECT_THROW(provider(server).Search("x", count), std::runtime_error) << count;
  }
}

// A result whose snippet holds `before`, then `depth` snippets nested in
// one another around `inner` bytes: its description holds them `depth` times.
std::string deepSnippet(const std::string& before, int depth, std::size_t inner) {
  std::string html = "<div class=result><div class=result__snippet>" + before;
  for (int i = 1; i < depth; ++i) html += "<div class=result__snippet>";
  html += std::string(inner, 'x');
  // The outer snippet's text is before plus inner and each nested one's is inner, so the
  // description is before plus depth times inner bytes.
  for (int i = 0; i < depth; ++i) html += "</div>";
  return html + "</div>";
}

TEST(ReadPage, KeptTextsMayHoldUpTo64MiBInAll) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  static_assert(kMaxPageText == 64 * kMiB);
  // 64 nested snippets of 1 MiB give exactly kMaxPageText bytes, which is allowed.
  html::Document exact("<div id=links class=results>" + deepSnippet("", 64, kMiB) + "</div>" + nav(""));
  Page page = readPage(exact, 1);
  ASSERT_EQ(page.results.size(), 1u);
  EXPECT_EQ(page.results[0].Description, std::string(kMaxPageText, 'x'));

  // One byte more, in another kept result, is too much; results not kept do not count.
  html::Document over("<div id=links class=results>" + deepSnippet("y", 1, 0) + deepSnippet("", 64, kMiB) +
                      "</div>" + nav(""));
  // Keeping both results gives 1 + 64 MiB bytes, one over the limit; a keep of 3 is clamped to the
  // 2 found and throws the same way.
  EXPECT_THROW(readPage(over, 2), std::runtime_error);
  EXPECT_THROW(readPage(over, 3), std::runtime_error);
  Page first = readPage(over, 1);
  EXPECT_EQ(first.found, 2u);
  ASSERT_EQ(first.results.size(), 1u);
  // With keep 1 only the one-byte "y" description is measured, so the large second result does not
  // count.
  EXPECT_EQ(first.results[0].Description, "y");
  EXPECT_EQ(readPage(over, 0).found, 2u);
}

TEST(UnofficialDuckDuckGo, DuplicatesAreKept) {
  LocalServer server = serving(results(1, 1) + nav("<input name=q value=again>"));
  auto got = provider(server).Search("x", 2);
  ASSERT_TRUE(got);
  // The same page is served twice, so the second page's result repeats the first and both are
  // kept.
  EXPECT_EQ(url::toString((*got)[0].Link), url::toString((*got)[1].Link));
}

TEST(UnofficialDuckDuckGo, GivesUpAfterAHundredEmptyPagesInARow) {
  LocalServer server = serving(nav("<input name=q value=more>"));
  // Each page has a navigation element but no results, so the 100th empty page in a row throws.
  EXPECT_THROW(provider(server).Search("x", 1), std::runtime_error);
  EXPECT_EQ(server.received().size(), 100u);
}

}  // namespace
}  // namespace ostrel::quarrix::provider
