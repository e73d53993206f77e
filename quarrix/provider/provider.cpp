#include "quarrix/provider/provider.h"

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
enum { kResult, kTitleLink, kSnippet, kNavLink, kFormInput };

Result collectResult(const html::Node* element) {
  Result r;
  auto titleLinks = html::select(element, selector(kTitleLink));
  r.Title = html::text(titleLinks);
  std::string link = html::attr(titleLinks, "href");
  r.Description = html::text(html::select(element, selector(kSnippet)));
  auto parsed = url::parse(link);
  if (!parsed.url) throw std::runtime_error(parsed.error);
  r.Link = std::move(*parsed.url);
  return r;
}

helpers::SearchParams collectFormInput(const html::Node* nav) {
  helpers::SearchParams params;
  for (const html::Node* input : html::select(nav, selector(kFormInput))) {
    std::string name = html::attr({input}, "name");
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
  if (count < 0) throw std::length_error("negative result count");
  Results results;
  results.reserve(static_cast<std::size_t>(count));
  helpers::SearchParams params{{"q", std::string(query)}};
  int emptyPages = 0;
  do {
    auto page = nextSearch(params);
    if (!page) return unexpected(page.error());
    emptyPages = page->results.empty() ? emptyPages + 1 : 0;
    if (emptyPages == kMaxEmptyPages) throw std::runtime_error("result pages keep coming empty");
    for (Result& r : page->results) results.push_back(std::move(r));
    params = std::move(page->next);
  } while (static_cast<std::int64_t>(results.size()) < count);
  results.resize(static_cast<std::size_t>(count));
  return results;
}

Expected<Page> UnofficialDuckDuckGo::nextSearch(const helpers::SearchParams& params) const {
  url::URL target = api;
  target.rawQuery = helpers::ParamsRender(params);
  auto doc = helpers::RequestHTML("POST", std::move(target));
  if (!doc) return unexpected(doc.error());
  return readPage(*doc);
}

Page readPage(const html::Document& doc) {
  Page page;
  auto elements = html::select(doc.root(), selector(kResult));
  page.results.reserve(elements.size());
  for (const html::Node* element : elements) page.results.push_back(collectResult(element));

  auto navs = html::select(doc.root(), selector(kNavLink));
  if (navs.empty()) throw std::runtime_error("result page without navigation");
  page.next = collectFormInput(navs.size() == 2 ? navs[1] : navs[0]);
  return page;
}

}  // namespace ostrel::quarrix::provider
