// Grammar tables and parsing shared by the parse and dump commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "platform/base/expected.h"

namespace ostrel::bridge {

// A grammar and the key that selects its declaration rules.
struct Grammar {
  const TSLanguage* language;
  std::string_view languageKey;
};

// The grammar parse uses for a lower-cased extension, if any.
std::optional<Grammar> parseGrammar(std::string_view extension);

// The grammar dump uses for a lower-cased extension (Go, Python, PHP only).
const TSLanguage* dumpGrammar(std::string_view extension);

// The parser takes a 32-bit byte count: larger inputs are refused rather
// than silently truncated.
inline constexpr std::uint64_t kMaxParseSize = UINT32_MAX;
Expected<void> checkParseSize(std::uint64_t size);

// A parser and the tree it built; both are released with the object.
class Syntax {
 public:
  Syntax() = default;
  Syntax(const Syntax&) = delete;
  Syntax& operator=(const Syntax&) = delete;
  ~Syntax();

  // Parses `source` whole with `language`. Syntax errors and invalid UTF-8
  // become nodes of the tree; only an oversized input or a parser without
  // tree fails.
  Expected<void> parse(const TSLanguage* language, const std::string& source);
  TSNode root() const { return ts_tree_root_node(tree_); }

  // Leaves the parser and the tree to the end of the process instead of
  // releasing them with the object, and releases those left before. They
  // stay reachable from a static slot, so leak checkers do not count them.
  void leaveToExit();

 private:
  TSParser* parser_ = nullptr;
  TSTree* tree_ = nullptr;
};

}  // namespace ostrel::bridge
