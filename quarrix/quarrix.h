// The search client: runs a search through one provider and labels results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/expected.h"
#include "quarrix/provider/provider.h"

namespace ostrel::quarrix {

// A provider's failure, as the provider reported it.
class Error {
 public:
  explicit Error(std::string error) : error(std::move(error)) {}
  // The wrapped failure's text, unchanged.
  const std::string& text() const { return error; }

 private:
  std::string error;
};

class Quarrix {
 public:
  explicit Quarrix(std::unique_ptr<provider::Provider> p) : provider_(std::move(p)) {}

  // Asks the provider for `count` results (10 when none is given) and marks
  // each with the provider's name. Faults thrown by the provider pass through.
  Expected<provider::Results, Error> Search(std::string_view query,
                                            std::optional<std::int64_t> count = std::nullopt) const;

 private:
  std::unique_ptr<provider::Provider> provider_;
};

Quarrix New(std::unique_ptr<provider::Provider> p);

}  // namespace ostrel::quarrix
