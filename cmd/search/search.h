// The search step of ostrel_search and its output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/expected.h"
#include "quarrix/provider/provider.h"

namespace ostrel::search {

struct SearchResult {
  std::string Title;
  std::string Link;
  std::string Snippet;
};

// What a search depends on besides its arguments; tests replace them.
struct SearchEnv {
  std::function<void(std::chrono::nanoseconds)> sleep;       // default: really sleeps
  std::function<double()> fraction;                          // default: uniform in [0, 1)
  std::function<std::unique_ptr<quarrix::provider::Provider>()> provider;  // default: DuckDuckGo
};
SearchEnv defaultEnv();

// The text of every fault raised inside a search, and its error line.
inline constexpr std::string_view kUnavailable = "Web search temporarily unavailable";
inline constexpr const char* kUnavailableLine = "Search error: Web search temporarily unavailable\n";

// The limit argument: an optional sign and decimal digits within 64 bits, else 10.
std::int64_t parseLimit(std::string_view text);

// The random wait before a search: 15 s + 30 s * fraction, in whole nanoseconds.
std::chrono::nanoseconds waitFor(double fraction);

// Waits, then searches for exactly `limit` results. A failure the search
// returns keeps its text; any fault raised inside it becomes kUnavailable.
Expected<std::vector<SearchResult>> PerformSearch(std::string_view query, std::int64_t limit,
                                                  const SearchEnv& env = defaultEnv());

// One line of compact JSON ("null" for no results) and a line feed.
std::string renderResults(const std::vector<SearchResult>& results);

// The whole program: arguments in, output and exit status out. Running out
// of memory is the fault kUnavailable, whatever step it happens in.
int run(int argc, const char* const* argv, std::string& out, std::string& err,
        const SearchEnv& env = defaultEnv());

}  // namespace ostrel::search
