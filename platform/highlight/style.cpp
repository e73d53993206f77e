/*
 * Turns the library's themes into styles and finds them by name. styleNameOf derives a lower-case,
 * hyphenated name from each theme's name. styleByName compares that derived name with the wanted
 * name and converts the first theme that matches with fromTheme; with no match it returns the
 * hand-built fallback style. styleNames lists the derived names in the repository's order and adds
 * the fallback name last.
 */
#include "platform/highlight/style.h"

#include <KSyntaxHighlighting/Theme>

#include "platform/highlight/library.h"

namespace ostrel::highlight {
namespace {

using KSyntaxHighlighting::Theme;

// Keeps only the low 24 bits and drops the alpha byte, so 0xFF272822 becomes 0x272822.
std::optional<std::uint32_t> colourOf(QRgb rgb) {
  // The library gives 0 (fully transparent) for a colour the theme leaves out.
  if (qAlpha(rgb) == 0) return std::nullopt;
  return static_cast<std::uint32_t>(rgb & 0xFFFFFFu);
}

// Each text style from Normal to Others is written to the token type that tokenTypeOf gives for
// it. Every flag is set to Yes or No, so in resolveEntry a theme style never inherits bold, italic
// or underline from a parent type.
Style fromTheme(const Theme& theme, std::string name) {
  Style style;
  style.name = std::move(name);
  for (int i = Theme::Normal; i <= Theme::Others; ++i) {
    const auto ts = static_cast<Theme::TextStyle>(i);
    StyleEntry e;
    e.foreground = colourOf(theme.textColor(ts));
    e.background = colourOf(theme.backgroundColor(ts));
    // A theme states every attribute of every text style, so none is left unset.
    e.bold = theme.isBold(ts) ? Flag::Yes : Flag::No;
    e.italic = theme.isItalic(ts) ? Flag::Yes : Flag::No;
    e.underline = theme.isUnderline(ts) ? Flag::Yes : Flag::No;
    style[tokenTypeOf(ts)] = e;
  }
  // The page entry takes the Normal text colour and the editor's background colour. EscapeTable
  // later removes this background again.
  StyleEntry page;
  page.foreground = colourOf(theme.textColor(Theme::Normal));
  page.background = colourOf(theme.editorColor(Theme::BackgroundColor));
  style[TokenType::Background] = page;
  return style;
}

// Only four token types get entries here. In the escape table, every other type therefore resolves
// to no styling and is written plain.
Style swapoff() {
  Style style;
  style.name = kFallbackStyle;
  StyleEntry bold;
  bold.bold = Flag::Yes;
  style[TokenType::Keyword] = bold;
  style[TokenType::NameBuiltin] = bold;
  StyleEntry italic;
  italic.italic = Flag::Yes;
  style[TokenType::Comment] = italic;
  StyleEntry error;
  error.foreground = 0xFF0000;
  style[TokenType::Error] = error;
  return style;
}

}  // namespace

// Only ASCII A to Z are lowered, and the other bytes of multi-byte characters pass through
// unchanged. For example, "ayu Mirage" becomes "ayu-mirage".
std::string styleNameOf(const std::string& themeName) {
  std::string out;
  out.reserve(themeName.size());
  for (char c : themeName) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (c == ' ' || c == '_') out.push_back('-');
    else out.push_back(c);
  }
  return out;
}

Style styleByName(const std::string& name) {
  // The fallback name skips the theme search, so no theme can take the name "swapoff".
  if (name != kFallbackStyle) {
    for (const Theme& theme : repository().themes()) {
      std::string own = styleNameOf(theme.name().toStdString());
      // The match is exact, so "Monokai" or "Breeze Dark" misses and falls through to the fallback
      // style.
      if (own == name) return fromTheme(theme, std::move(own));
    }
  }
  return swapoff();
}

std::vector<std::string> styleNames() {
  std::vector<std::string> names;
  for (const Theme& theme : repository().themes()) names.push_back(styleNameOf(theme.name().toStdString()));
  names.push_back(kFallbackStyle);
  return names;
}

}  // namespace ostrel::highlight
