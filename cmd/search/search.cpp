/*
 * Runs the single web search of ostrel_search. run reads the query and an optional limit, then
 * PerformSearch sleeps a random 15 to 45 seconds and asks a quarrix client, built on the provider
 * the SearchEnv supplies, for results; renderResults then prints them as one compact JSON line.
 * Faults become error text at two levels: PerformSearch turns any exception inside the search into
 * kUnavailable, and run turns a bad_alloc from any later step into kUnavailableLine. Sleeping, the
 * random fraction and the provider come only from the SearchEnv, so tests can replace all three.
 */
#include "cmd/search/search.h"

#include <charconv>
#include <new>
#include <random>
#include <thread>

#include "platform/json/json.h"
#include "quarrix/quarrix.h"

namespace ostrel::search {

SearchEnv defaultEnv() {
  SearchEnv env;
  env.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  env.fraction = [] {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // A new generator is seeded from the clock on each call, so two calls in the same nanosecond
    // give the same fraction.
    std::mt19937_64 rng(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    // The top 53 bits fill a double's mantissa exactly; the largest, 2^53 - 1, times 2^-53 is just
    // under 1.
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;  // 53 random bits: [0, 1)
  };
  env.provider = [] {
    return std::make_unique<quarrix::provider::UnofficialDuckDuckGo>(
        quarrix::provider::NewUnofficialDuckDuckGo());
  };
  return env;
}

std::int64_t parseLimit(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // An empty text or a lone sign has no digits and falls back to 10.
  if (digits.empty()) return 10;
  for (char c : digits)
    if (c < '0' || c > '9') return 10;
  // from_chars takes a leading '-' but not a '+', so only the plus is dropped; "-0" parses to 0.
  std::string_view number = text[0] == '+' ? text.substr(1) : text;
  std::int64_t limit = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), limit);
  // Overflow, as in "9223372036854775808", sets a result_out_of_range error and gives 10.
  if (ec != std::errc() || end != number.data() + number.size()) return 10;
  return limit;
}

std::chrono::nanoseconds waitFor(double fraction) {
  // Example: fraction 0.5 gives 15 + 15 = 30 s, that is 30000000000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1000000000.0 * (15 + 30 * fraction)));
}

Expected<std::vector<SearchResult>> PerformSearch(std::string_view query, std::int64_t limit,
                                                  const SearchEnv& env) {
  // The wait comes before the try, so it happens even when the search then faults.
  env.sleep(waitFor(env.fraction()));
  try {  // every fault inside the search ends it as kUnavailable
    quarrix::Quarrix client = quarrix::New(env.provider());
    auto results = client.Search(query, limit);
    if (!results) return unexpected(results.error().text());
    std::vector<SearchResult> out;
    out.reserve(results->size());
    // The parsed link goes back to text here; the test pages' "&amp;" arrives as "&".
    for (auto& r : *results) out.push_back({std::move(r.Title), url::toString(r.Link), std::move(r.Description)});
    return out;
  } catch (...) {
    return unexpected(std::string(kUnavailable));
  }
}

std::string renderResults(const std::vector<SearchResult>& results) {
  json::Writer w;
  if (results.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const SearchResult& r : results) {
      w.beginObject();
      w.key("Title");
      w.string(r.Title);
      w.key("Link");
      w.string(r.Link);
      w.key("Snippet");
      w.string(r.Snippet);
      w.endObject();
    }
    w.endArray();
  }
  std::string out = w.take();
  out += '\n';
  return out;
}

int run(int argc, const char* const* argv, std::string& out, std::string& err, const SearchEnv& env) {
  // The usage check comes before any wait, so a missing query fails at once.
  if (argc < 2) {
    err = "Usage: ostrel_search <query>[limit]\n";
    return 1;
  }
  // Arguments after the limit are ignored.
  std::int64_t limit = argc > 2 ? parseLimit(argv[2]) : 10;
  try {  // running out of memory anywhere ends the search as a fault inside it
    auto results = PerformSearch(argv[1], limit, env);
    if (!results) {
      err = "Search error: " + results.error() + "\n";
      return 1;
    }
    out = renderResults(*results);
    return 0;
  } catch (const std::bad_alloc&) {
    // The output is emptied and its memory released; if building the error line below still
    // throws, main prints the same line itself.
    out.clear();
    out.shrink_to_fit();
    err = kUnavailableLine;
    return 1;
  }
}

}  // namespace ostrel::search
