// Times reading a generated result page: HTML parsing, then every selection
// the provider makes on a page. Usage: ostrel_search_page_bench [KB ...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/html/html.h"
#include "quarrix/provider/provider.h"

namespace {

// Each result block uses one redirect link, built from n, in its title, icon, address and snippet
// anchors, so the page holds four equal hrefs per result. The n appended to the rut value keeps
// every result's link distinct.
std::string resultHtml(int n) {
  std::string id = std::to_string(n);
  std::string link = "//duckduckgo.com/l/?uddg=https%3A%2F%2Fwww.example.com%2Farticles%2F" + id +
                     "%2Fsome%2Dlonger%2Dpath&amp;rut=4f0c2b6e8a1d9c3b7e5f4a2d1c0b9e8f7a6d5c4b3a29180716253443526170" + id;
  return "<div class=\"result results_links results_links_deep web-result \">\n"
         "  <div class=\"links_main links_deep result__body\">\n"
         "    <h2 class=\"result__title\">\n"
         "      <a rel=\"nofollow\" class=\"result__a\" href=\"" + link + "\">Result number " + id +
         " &amp; a fairly long title about the query</a>\n"
         "    </h2>\n"
         "    <div class=\"result__extras\"><div class=\"result__extras__url\">\n"
         "      <span class=\"result__icon\"><a rel=\"nofollow\" href=\"" + link + "\">"
         "<img class=\"result__icon__img\" width=\"16\" height=\"16\" alt=\"\" "
         "src=\"//external-content.duckduckgo.com/ip3/www.example.com.ico\" name=\"i15\" /></a></span>\n"
         "      <a class=\"result__url\" href=\"" + link + "\">www.example.com/articles/" + id + "</a>\n"
         "    </div></div>\n"
         "    <a class=\"result__snippet\" href=\"" + link + "\">A snippet of the page with the <b>query</b> "
         "words in bold, &quot;quoted&quot; text, and enough words to look like the real thing "
         "that a search engine shows below each title.</a>\n"
         "    <div class=\"clear\"></div>\n"
         "  </div>\n"
         "</div>\n";
}

// Builds a page of about `bytes` bytes: a header with the search form, whole results until the
// size reaches bytes - 1000, then a closing next-page form with the hidden fields that a following
// request would carry.
std::string page(std::size_t bytes) {
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>query at DuckDuckGo</title>"
      "<link rel=\"stylesheet\" href=\"/dist/h.css\" type=\"text/css\"></head><body class=\"body--html\">"
      "<div id=\"header\"><form id=\"search_form\" action=\"/html/\" method=\"post\">"
      "<input class=\"search__input\" type=\"text\" name=\"q\" value=\"query\"></form></div>"
      "<div id=\"links\" class=\"results\">\n";
  // Results are appended whole, so the size check can overshoot by up to one block: for 250 KB,
  // results stop at the first size at or past 249000 bytes.
  for (int n = 1; html.size() < bytes - 1000; ++n) html += resultHtml(n);
  html += "<div class=\"nav-link\"><form action=\"/html/\" method=\"post\">"
          "<input type=\"submit\" class=\"btn btn--alt\" value=\"Next\">"
          "<input type=\"hidden\" name=\"q\" value=\"query\"><input type=\"hidden\" name=\"s\" value=\"30\">"
          "<input type=\"hidden\" name=\"dc\" value=\"31\"><input type=\"hidden\" name=\"v\" value=\"l\">"
          "<input type=\"hidden\" name=\"o\" value=\"json\"><input type=\"hidden\" name=\"api\" value=\"d.js\">"
          "</form></div></div></body></html>\n";
  return html;
}

// Takes its copy by value, so sorting leaves the caller's order. With an even count it takes the
// upper middle, index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {250, 500, 1000};
  const char* runsText = std::getenv("OSTREL_BENCH_RUNS");
  // At least one run; the default of 21 is odd, so each median is one measured value.
  int runs = runsText != nullptr ? std::max(1, std::atoi(runsText)) : 21;
  std::printf("%8s %8s %10s %10s %10s %14s %16s\n", "page_KB", "results", "parse_ms", "select_ms", "total_ms",
              "warm_select_ms", "select_us/result");
  for (std::size_t kb : sizes) {
    std::string html = page(kb * 1000);
    std::vector<double> parse, select, total, warm;
    std::size_t results = 0;
    for (int run = 0; run < runs; ++run) {
      // In each run, t0 to t1 is HTML parsing, t1 to t2 the first reading of the page and t2 to t3
      // a second reading of the same document. Total is parsing plus the first reading; the warm
      // figure leaves parsing out.
      auto t0 = std::chrono::steady_clock::now();
      ostrel::html::Document doc(html);
      auto t1 = std::chrono::steady_clock::now();
      auto read = ostrel::quarrix::provider::readPage(doc, SIZE_MAX);
      auto t2 = std::chrono::steady_clock::now();
      ostrel::quarrix::provider::readPage(doc, SIZE_MAX);  // again, on a tree already in cache
      auto t3 = std::chrono::steady_clock::now();
      warm.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
      results = read.results.size();
      parse.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      select.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      total.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    // The last column turns the median selection time into microseconds per result: 2.5 ms over
    // 500 results gives 5 us.
    std::printf("%8zu %8zu %10.2f %10.2f %10.2f %14.2f %16.2f\n", html.size() / 1000, results, median(parse),
                median(select), median(total), median(warm), 1000 * median(select) / results);
  }
  return 0;
}
