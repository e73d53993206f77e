// The "terminal256" formatter: writes tokens with 256-colour ANSI escape
// sequences, each styled token followed by a reset.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/file/output.h"
#include "platform/highlight/style.h"
#include "platform/highlight/token.h"

namespace ostrel::highlight {

// The colour (0xRRGGBB) of a 256-colour palette index.
std::uint32_t paletteColour(int index);

// The palette index nearest to `rgb` among the 247 distinct palette colours
// (a colour present twice only under its higher index), by the weighted
// integer distance; the lower index on a tie.
int nearestPaletteIndex(std::uint32_t rgb);

// The resolved entry of `type` in `style` (inheriting unset fields).
StyleEntry resolveEntry(const Style& style, TokenType type);

// Escape text per token type, built once for a style.
class EscapeTable {
 public:
  explicit EscapeTable(const Style& style);
  const std::string& operator[](TokenType type) const { return escapes_[static_cast<std::size_t>(type)]; }

 private:
  std::array<std::string, kTokenTypeCount> escapes_;
};

class Terminal256Formatter {
 public:
  Terminal256Formatter(const Style& style, file::Output& out) : table_(style), out_(out) {}

  // Writes one token: plain when its escape text is empty, else the escape,
  // the text and a reset around every line break (LF or CR LF) inside it.
  void write(TokenType type, std::string_view text);

 private:
  EscapeTable table_;
  file::Output& out_;
};

}  // namespace ostrel::highlight
