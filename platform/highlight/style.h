// Styles: named sets of entries, one per token type. Each of the library's
// themes is a style named in lower case with hyphens ("monokai",
// "breeze-dark"); "swapoff" is the plain fallback style.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/highlight/token.h"

namespace ostrel::highlight {

enum class Flag : std::uint8_t { Unset, Yes, No };

struct StyleEntry {
  std::optional<std::uint32_t> foreground;  // 0xRRGGBB
  std::optional<std::uint32_t> background;
  Flag bold = Flag::Unset;
  Flag italic = Flag::Unset;
  Flag underline = Flag::Unset;
  bool noInherit = false;

  bool operator==(const StyleEntry&) const = default;
};

struct Style {
  std::string name;
  std::array<std::optional<StyleEntry>, kTokenTypeCount> entries;

  std::optional<StyleEntry>& operator[](TokenType t) { return entries[static_cast<std::size_t>(t)]; }
  const std::optional<StyleEntry>& operator[](TokenType t) const { return entries[static_cast<std::size_t>(t)]; }
};

inline constexpr const char* kFallbackStyle = "swapoff";

// The style named exactly `name`, or "swapoff" when there is none.
Style styleByName(const std::string& name);

// The names of all styles, in order: the library's themes, then "swapoff".
std::vector<std::string> styleNames();

// "Breeze Dark" -> "breeze-dark".
std::string styleNameOf(const std::string& themeName);

}  // namespace ostrel::highlight
