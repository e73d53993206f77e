/*
 * Scrapes result pages from the HTML search endpoint. Search posts the query, readPage turns each
 * fetched page into kept results plus the next page's parameters taken from its navigation form,
 * and Search repeats with those parameters until it holds count results. Link checking and text
 * measuring cover the results before any record is built; faults in the page's shape are thrown,
 * while endpoint failures return as errors.
 */
#include "quarrix/provider/provider.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/html/html.h"

namespace ostrel::quarrix::provider {
namespace {

const html::Selector& selector(int which) {
  static const html::Selector all[] = {
      html::Selector("#links.results .result"), html::Selector(".result__title a"),
      html::Selector(".result__snippet"),       html::Selector(".nav-link"),
      html::Selector("form input"),
  };
  return all[which];
}
// The enumerators index the array in selector, so their order must match the array's.
enum { kResult, kTitleLink, kSnippet, kNavLink, kFormInput };

// The links of the first `keep` results; every result's link is checked.
// Results that share a title link (nested ones) come one after another, so
// each link is parsed once.
std::vector<url::URL> collectLinks(const html::SelectionsBelow& titleLinks, std::size_t results,
                                   std::size_t keep) {
  // Slots start as default URLs, so a kept result with no title link keeps an empty link.
  std::vector<url::URL> links(keep);
  const html::Node* last = nullptr;
  url::URL lastLink;
  for (std::size_t i = 0; i < results; ++i) {
    const html::Node* titleLink = titleLinks.first(i);
    if (titleLink == nullptr) continue;  // the empty link
    if (titleLink != last) {
      auto parsed = url::parse(html::attr({titleLink}, "href"));
      // A link that does not parse throws rather than returning, so one bad link on the page fails
      // the whole search, whether its result is kept or not.
      if (!parsed) throw std::runtime_error(parsed.error());
      last = titleLink;
      lastLink = std::move(*parsed);
    }
    if (i < keep) links[i] = lastLink;
  }
  return links;
}

helpers::SearchParams collectFormInput(const html::Node* nav) {
  helpers::SearchParams params;
  for (const html::Node* input : html::select(nav, selector(kFormInput))) {
    std::string name = html::attr({input}, "name");
    // A later input with the same name overwrites the earlier one, and an input without a value
    // gives an empty value.
    if (!name.empty()) params[name] = html::attr({input}, "value");
  }
  return params;
}

}  // namespace

UnofficialDuckDuckGo::UnofficialDuckDuckGo(const url::URL& base) {
  api.scheme = base.scheme;
  api.host = base.host;
  api.path = "/html/";
}

UnofficialDuckDuckGo NewUnofficialDuckDuckGo() {
  url::URL base;
  base.scheme = "https";
  base.host = "html.duckduckgo.com";
  return UnofficialDuckDuckGo(base);
}

ProviderName UnofficialDuckDuckGo::Name() const { return "unofficial_duckduckgo"; }

Expected<Results> UnofficialDuckDuckGo::Search(std::string_view query, std::int64_t count) const {
  // Checked before any request; the casts to std::size_t below rely on count being non-negative.
  if (count < 0) throw std::length_error("negative result count");
  Results results;
  results.reserve(static_cast<std::size_t>(count));
  helpers::SearchParams params{{"q", std::string(query)}};
  int emptyPages = 0;
  // A do-while, so even a count of 0 fetches one page, and readPage's checks still apply to it.
  do {
    // Each page adds at most the keep it was given, so this difference stays positive while the
    // loop runs.
    auto page = nextSearch(params, static_cast<std::size_t>(count) - results.size());
    if (!page) return unexpected(page.error());
    // found counts every result on the page, kept or not; only pages with none, one after another,
    // count toward the limit.
    emptyPages = page->found == 0 ? emptyPages + 1 : 0;
    if (emptyPages == kMaxEmptyPages) throw std::runtime_error("result pages keep coming empty");
    for (Result& r : page->results) results.push_back(std::move(r));
    // The next request carries only the navigation form's inputs, not the original query.
    params = std::move(page->next);
  } while (static_cast<std::int64_t>(results.size()) < count);
  return results;
}

Expected<Page> UnofficialDuckDuckGo::nextSearch(const helpers::SearchParams& params, std::size_t keep) const {
  url::URL target = api;
  target.rawQuery = helpers::ParamsRender(params);
  auto doc = helpers::RequestHTML("POST", std::move(target));
  if (!doc) return unexpected(doc.error());
  return readPage(*doc, keep);
}

Page readPage(const html::Document& doc, std::size_t keep) {
  Page page;
  auto elements = html::select(doc.root(), selector(kResult));
  page.found = elements.size();
  keep = std::min(keep, elements.size());
  html::SelectionsBelow titles(elements, selector(kTitleLink)), snippets(elements, selector(kSnippet));
  std::vector<url::URL> links = collectLinks(titles, elements.size(), keep);

  // The kept texts are measured before any is built.
  std::size_t total = 0;
  for (std::size_t i = 0; i < keep; ++i) {
    total += titles.textSize(i) + snippets.textSize(i);
    if (total > kMaxPageText) throw std::runtime_error("result texts too large");
  }
  page.results.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    page.results.push_back({titles.text(i), snippets.text(i), std::move(links[i]), {}});

  auto navs = html::select(doc.root(), selector(kNavLink));
  if (navs.empty()) throw std::runtime_error("result page without navigation");
  // With exactly two navigation elements the second is read; with one, or three or more, the
  // first.
  page.next = collectFormInput(navs.size() == 2 ? navs[1] : navs[0]);
  return page;
}

}  // namespace ostrel::quarrix::provider
