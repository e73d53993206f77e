// Search providers, their result records and the DuckDuckGo HTML provider.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/html.h"
#include "platform/url/url.h"
#include "platform/base/expected.h"
#include "quarrix/helpers/helpers.h"

namespace ostrel::quarrix::provider {

using ProviderName = std::string;

struct Result {
  std::string Title;
  std::string Description;
  url::URL Link;
  ProviderName Provider;  // filled in by the client
};

using Results = std::vector<Result>;

// One result page as read: the results kept, how many it holds in all, and
// the next page's parameters.
struct Page {
  Results results;
  std::size_t found = 0;
  helpers::SearchParams next;
};

// The most text that the results kept from one page may hold in all: nested
// results can make their texts far larger than the page.
inline constexpr std::size_t kMaxPageText = std::size_t{64} << 20;

// Reads a fetched result page, keeping its first `keep` results. Every
// result's link is checked; titles and snippets are gathered only for those
// kept. Throws on a page without navigation, on a result link that does not
// parse, and on kept texts of more than kMaxPageText bytes.
Page readPage(const html::Document& doc, std::size_t keep);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual ProviderName Name() const = 0;
  // Results, exactly `count` of them, or the reason there are none. Faults
  // that are not the endpoint's (a negative count, a page of another shape)
  // are thrown.
  virtual Expected<Results> Search(std::string_view query, std::int64_t count) const = 0;
};

// Scrapes DuckDuckGo's HTML results, following each page's navigation form.
class UnofficialDuckDuckGo final : public Provider {
 public:
  // The endpoint at `base`'s scheme and host, path "/html/".
  explicit UnofficialDuckDuckGo(const url::URL& base);

  ProviderName Name() const override;
  Expected<Results> Search(std::string_view query, std::int64_t count) const override;

  // Pages in a row that bring no result before a search gives up (thrown).
  static constexpr int kMaxEmptyPages = 100;

 private:
  Expected<Page> nextSearch(const helpers::SearchParams& params, std::size_t keep) const;

  url::URL api;
};

// The provider on DuckDuckGo's HTML endpoint.
UnofficialDuckDuckGo NewUnofficialDuckDuckGo();

}  // namespace ostrel::quarrix::provider
