/*
 * Tests the search step and its program. parseLimit and waitFor are checked on fixed values.
 * PerformSearch and run talk to a LocalServer that serves result pages in the markup the
 * DuckDuckGo provider reads, through an Env that records waits instead of sleeping and returns a
 * fixed fraction. Child processes with a small address-space limit show that running out of memory
 * ends as the unavailable line. The built binary is run once for its usage line.
 */
#include "cmd/search/search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <new>

#include "testing/local_server.h"
#include "testing/program.h"

namespace ostrel::search {
namespace {

using quarrix::provider::UnofficialDuckDuckGo;
using testing::LocalServer;

// One result block; `n` only numbers the snippet text.
std::string resultHtml(int n, const std::string& title, const std::string& href) {
  return "<div class=\"result\"><h2 class=\"result__title\"><a href=\"" + href + "\">" + title +
         "</a></h2><a class=\"result__snippet\">Snippet " + std::to_string(n) + "</a></div>";
}

// Pages of 30 results ("Title N", "https://example.com/N?a=1&b=2"), paged by "s".
LocalServer paged(int status = 200) {
  // The "s" parameter is the offset. Each page holds results s+1 to s+30 and a navigation form
  // whose "s" value is the next offset, so one page covers any limit up to 30.
  return LocalServer([status](const httplib::Request& req, httplib::Response& res) {
    // The status is set, but the page body is still sent; with 503 this gives the search's
    // returned failure.
    res.status = status;
    int s = req.has_param("s") ? std::stoi(req.get_param_value("s")) : 0;
    std::string page = "<div id=links class=results>";
    for (int n = s + 1; n <= s + 30; ++n)
      page += resultHtml(n, "Title " + std::to_string(n), "https://example.com/" + std::to_string(n) + "?a=1&amp;b=2");
    page += "</div><div class=nav-link><form><input name=q value=x><input name=s value=" +
            std::to_string(s + 30) + "></form></div>";
    res.set_content(page, "text/html");
  });
}

// Records the waits instead of waiting, and searches `server`.
struct Env {
  std::vector<std::chrono::nanoseconds> waits;
  SearchEnv env;
  // `this` is captured by sleep, so an Env must stay where it was built; a copy would record its
  // waits into the original.
  explicit Env(const LocalServer* server, double fraction = 0.5) {
    env.sleep = [this](std::chrono::nanoseconds d) { waits.push_back(d); };
    env.fraction = [fraction] { return fraction; };
    env.provider = [server] {
      return std::make_unique<UnofficialDuckDuckGo>(*url::parse(server->base()));
    };
  }
};

TEST(ParseLimit, Texts) {
  struct Case {
    const char* text;
    std::int64_t limit;
  } cases[] = {
      {"5", 5},        {"+5", 5},     {"005", 5},     {"0", 0},       {"-3", -3},  {"-0", 0},
      {"5x", 10},      {" 5", 10},    {"5 ", 10},     {"", 10},       {"1e3", 10}, {"0x10", 10},
      {"1_000", 10},   {"+", 10},     {"-", 10},      {"+-5", 10},    {"--5", 10}, {"b", 10},
      {"9223372036854775807", INT64_MAX},   {"9223372036854775808", 10},
      {"-9223372036854775808", INT64_MIN},  {"-9223372036854775809", 10},
  };
  // Signs and leading zeros are accepted. Blanks, hex, exponents, underscores and doubled signs
  // give 10, and so does a value one past either end of int64.
  for (const Case& c : cases) EXPECT_EQ(parseLimit(c.text), c.limit) << '"' << c.text << '"';
}

TEST(WaitFor, FifteenToFortyFiveSeconds) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(waitFor(0.0), nanoseconds(15000000000));
  EXPECT_EQ(waitFor(0.5), nanoseconds(30000000000));
  EXPECT_EQ(waitFor(0.1), nanoseconds(static_cast<std::int64_t>(1e9 * (15 + 30 * 0.1))));
  // 0.99999999999999989 is the largest double below 1, so this checks that the wait never exceeds
  // 45 s.
  EXPECT_LE(waitFor(0.99999999999999989), nanoseconds(45000000000));  // rounds to 45 s
}

TEST(DefaultEnv, FractionIsInTheUnitInterval) {
  SearchEnv env = defaultEnv();
  for (int i = 0; i < 100; ++i) {
    double f = env.fraction();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
  // Only the provider's name is asked, so no request is made.
  EXPECT_EQ(env.provider()->Name(), "unofficial_duckduckgo");
}

TEST(PerformSearch, WaitsThenReturnsExactlyTheLimit) {
  LocalServer server = paged();
  Env e(&server, 0.25);
  // The first page has 30 results, and exactly three must come back; with fraction 0.25 the one
  // recorded wait is 22.5 s.
  auto got = PerformSearch("blue sky", 3, e.env);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2].Title, "Title 3");
  EXPECT_EQ((*got)[2].Link, "https://example.com/3?a=1&b=2");
  EXPECT_EQ((*got)[2].Snippet, "Snippet 3");
  EXPECT_EQ(e.waits, (std::vector<std::chrono::nanoseconds>{waitFor(0.25)}));
  // The space in the query is sent as '+'.
  EXPECT_EQ(server.received().at(0).target, "/html/?q=blue+sky");
}

TEST(PerformSearch, ReturnedFailuresKeepTheirText) {
  LocalServer server = paged(503);
  Env e(&server);
  auto got = PerformSearch("x", 10, e.env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "unexpected status code: 503");
}

TEST(PerformSearch, RaisedFaultsBecomeUnavailable) {
  LocalServer server = paged();
  // Both limits fail inside the search before any request is sent (checked on the next lines), yet
  // each still waits first.
  for (std::int64_t limit : {std::int64_t{-1}, INT64_MAX}) {
    Env e(&server);
    auto got = PerformSearch("x", limit, e.env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Web search temporarily unavailable");
    EXPECT_EQ(e.waits.size(), 1u);  // the wait comes first, always
  }
  EXPECT_TRUE(server.received().empty());

  Env thrower(&server);
  // A provider factory that throws is caught by PerformSearch's catch-all.
  thrower.env.provider = []() -> std::unique_ptr<quarrix::provider::Provider> { throw std::bad_alloc(); };
  auto got = PerformSearch("x", 1, thrower.env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Web search temporarily unavailable");
}

TEST(PerformSearch, PageWithoutNavigationIsUnavailable) {
  // A page with results but no navigation form is a raised fault, not a returned failure.
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content("<div id=links class=results>" + resultHtml(1, "t", "/x") + "</div>", "text/html");
  });
  Env e(&server);
  auto got = PerformSearch("x", 1, e.env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Web search temporarily unavailable");
}

TEST(RenderResults, CompactJsonLine) {
  EXPECT_EQ(renderResults({}), "null\n");
  EXPECT_EQ(renderResults({{"Fish & chips <b>", "https://e.com/?a=1&b=2", "tab\there \"q\" \\"},
                           {"\xE2\x80\xA8 \x01 \xFF", "", "caf\xC3\xA9"}}),
            "[{\"Title\":\"Fish \\u0026 chips \\u003cb\\u003e\",\"Link\":\"https://e.com/?a=1\\u0026b=2\","
            "\"Snippet\":\"tab\\there \\\"q\\\" \\\\\"},"
            "{\"Title\":\"\\u2028 \\u0001 \\ufffd\",\"Link\":\"\",\"Snippet\":\"caf\xC3\xA9\"}]\n");
}

TEST(Run, ArgumentsAndOutputLine) {
  LocalServer server = paged();
  struct Case {
    std::vector<const char*> args;
    std::size_t results;
  } cases[] = {
      {{"ostrel_search", "a", "b"}, 10},
      {{"ostrel_search", "a"}, 10},
      {{"ostrel_search", "a", "+2", "ignored", "5"}, 2},
      {{"ostrel_search", "two words", "1"}, 1},
      {{"ostrel_search", "", "0"}, 0},
  };
  // One server serves every case, one request each, so received()[3] and [4] below belong to the
  // fourth and fifth cases. "b" parses to the default 10, "+2" gives 2 with later arguments
  // ignored, and "0" gives "null".
  for (const Case& c : cases) {
    Env e(&server);
    std::string out, err;
    EXPECT_EQ(run(static_cast<int>(c.args.size()), c.args.data(), out, err, e.env), 0);
    EXPECT_EQ(err, "");
    if (c.results == 0) {
      EXPECT_EQ(out, "null\n");
      continue;
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    std::string first =
        "[{\"Title\":\"Title 1\",\"Link\":\"https://example.com/1?a=1\\u0026b=2\",\"Snippet\":\"Snippet 1\"}";
    EXPECT_TRUE(out.starts_with(first)) << out;
    std::string last = "{\"Title\":\"Title " + std::to_string(c.results) + "\",";
    EXPECT_NE(out.find(last), std::string::npos) << out;
    // The result past the limit must be absent.
    EXPECT_EQ(out.find("\"Title " + std::to_string(c.results + 1) + "\""), std::string::npos);
    EXPECT_TRUE(out.ends_with("}]\n"));
  }
  auto got = server.received();
  EXPECT_EQ(got[3].target, "/html/?q=two+words");
  // An empty query still makes a request.
  EXPECT_EQ(got[4].target, "/html/?q=");
}

TEST(Run, FailureLine) {
  LocalServer server = paged(503);
  Env e(&server);
  // A limit of -1 faults before the 503 page is ever fetched, so the unavailable text is shown;
  // the default limit below reaches the server and keeps its 503 text.
  const char* args[] = {"ostrel_search", "x", "-1"};
  std::string out, err;
  EXPECT_EQ(run(3, args, out, err, e.env), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Search error: Web search temporarily unavailable\n");
  const char* args2[] = {"ostrel_search", "x"};
  EXPECT_EQ(run(2, args2, out, err, e.env), 1);
  EXPECT_EQ(err, "Search error: unexpected status code: 503\n");
}

#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer cannot run under an address-space limit
// Searches `server` in a child process with only `memory` more bytes of
// address space; the server stays in this process. The child prints the
// error line and the output's size.
testing::Finished searchWithLittleMemory(const LocalServer& server, std::size_t memory) {
  // The child builds its own Env on the parent's server and reports the error and output size on
  // standard error for comparison.
  return testing::runInChild(
      [&] {
        Env e(&server);
        const char* args[] = {"ostrel_search", "x", "1"};
        std::string out, err;
        int status = run(3, args, out, err, e.env);
        std::fprintf(stderr, "%s[%zu bytes out]\n", err.c_str(), out.size());
        return status;
      },
      memory);
}

const char* const kUnavailableOutput = "Search error: Web search temporarily unavailable\n[0 bytes out]\n";

TEST(RunWithLittleMemory, ABodyLargerThanTheMemoryLeftIsAFaultInsideTheSearch) {
  constexpr std::size_t kHuge = std::size_t{1} << 30;
  LocalServer huge([](const httplib::Request&, httplib::Response& res) {
    // One GiB is streamed in chunks of about 1 MiB of result markup, against a child allowed 64
    // MiB more.
    res.set_content_provider(kHuge, "text/html", [](size_t offset, size_t, httplib::DataSink& sink) {
      static const std::string chunk = [] {
        std::string c;
        while (c.size() < (1 << 20)) c += "<p class=result>x</p>";
        return c;
      }();
      // The last write is cut at kHuge - offset, so the body is exactly kHuge bytes.
      return sink.write(chunk.data(), std::min(chunk.size(), kHuge - offset));
    });
  });
  const testing::Finished child = searchWithLittleMemory(huge, std::size_t{64} << 20);
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.err, kUnavailableOutput);
}

TEST(RunWithLittleMemory, APageThatFitsButNotItsDocumentIsAFaultInsideTheSearch) {
  std::string page = "<div id=links class=results>";
  while (page.size() < (std::size_t{6} << 20)) page += "<b class=result></b>";
  LocalServer heavy([page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  const testing::Finished child = searchWithLittleMemory(heavy, std::size_t{64} << 20);
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.err, kUnavailableOutput);
}
#endif

TEST(Program, UsageWithoutArguments) {
  auto start = std::chrono::steady_clock::now();
  const testing::Finished p = testing::runProgram({std::string(OSTREL_BINARY_DIR) + "/cmd/search/ostrel_search"});
  // Every real wait is at least 15 s, so finishing within 10 s shows no wait came before the usage
  // line.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // no wait before usage
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "Usage: ostrel_search <query>[limit]\n");
}

}  // namespace
}  // namespace ostrel::search
