/*
 * Runs a query through the owned provider, turns a provider failure into an Error holding the same
 * text, and stamps each returned result with the provider's name.
 */
#include "quarrix/quarrix.h"

namespace ostrel::quarrix {

Expected<provider::Results, Error> Quarrix::Search(std::string_view query,
                                                   std::optional<std::int64_t> count) const {
  // The count defaults to 10, and any given count, zero or negative included, goes to the provider
  // unchecked.
  auto results = provider_->Search(query, count.value_or(10));
  if (!results) return unexpected(Error(results.error()));
  for (provider::Result& r : *results) r.Provider = provider_->Name();
  return std::move(*results);
}

Quarrix New(std::unique_ptr<provider::Provider> p) { return Quarrix(std::move(p)); }

}  // namespace ostrel::quarrix
