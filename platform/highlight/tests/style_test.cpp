/*
 * Tests the lookup and naming of styles, and the escapes that the fallback style and the monokai
 * theme produce.
 */
#include "platform/highlight/style.h"

#include <gtest/gtest.h>

#include "platform/highlight/terminal256.h"

namespace ostrel::highlight {
namespace {

// Only the exact derived name finds a theme; capitalised, spaced and empty names all fall back to
// swapoff.
TEST(Style, LooksUpByExactNameWithSwapoffAsFallback) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"monokai", "monokai"},         {"breeze-dark", "breeze-dark"}, {"ayu-mirage", "ayu-mirage"},
      {"github-light", "github-light"}, {"swapoff", "swapoff"},       {"Monokai", "swapoff"},
      {"MONOKAI", "swapoff"},         {"", "swapoff"},                {"Breeze Dark", "swapoff"},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(styleByName(given).name, want) << given;
}

// The library's themes and swapoff give 22 names, swapoff last, none with a space or an upper-case
// ASCII letter.
TEST(Style, NamesEveryThemeInLowerCaseWithHyphens) {
  const std::vector<std::string> names = styleNames();
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(names.back(), "swapoff");
  for (const std::string& n : names) {
    EXPECT_EQ(n.find(' '), std::string::npos) << n;
    for (char c : n) EXPECT_FALSE(c >= 'A' && c <= 'Z') << n;
  }
  EXPECT_EQ(styleNameOf("Breeze Dark"), "breeze-dark");
  EXPECT_EQ(styleNameOf("ayu Mirage"), "ayu-mirage");
  EXPECT_EQ(styleNameOf("Monokai"), "monokai");
}

// Types with no entry and no Text entry resolve to empty escapes. KeywordControlFlow receives
// Keyword's bold from the second pass of the table.
TEST(Style, SwapoffLeavesPlainTextUnstyledAndKeywordsBold) {
  const EscapeTable table(styleByName("swapoff"));
  EXPECT_EQ(table[TokenType::Text], "");
  EXPECT_EQ(table[TokenType::Operator], "");
  EXPECT_EQ(table[TokenType::LiteralString], "");
  EXPECT_EQ(table[TokenType::Keyword], "\x1b[1m");
  EXPECT_EQ(table[TokenType::KeywordControlFlow], "\x1b[1m");
  EXPECT_EQ(table[TokenType::Comment], "\x1b[3m");
}

// The expected indices are the nearest palette colours to monokai's own colours. For example,
// 0xf92672 maps to 197, as the palette tests check.
TEST(Style, MonokaiEscapes) {
  const Style monokai = styleByName("monokai");
  ASSERT_TRUE(monokai[TokenType::Background].has_value());
  EXPECT_EQ(monokai[TokenType::Background]->background, 0x272822u);
  const EscapeTable table(monokai);
  EXPECT_EQ(table[TokenType::Text], "\x1b[38;5;231m");
  EXPECT_EQ(table[TokenType::Keyword], "\x1b[38;5;197m");
  EXPECT_EQ(table[TokenType::KeywordType], "\x1b[3m\x1b[38;5;81m");
  EXPECT_EQ(table[TokenType::Comment], "\x1b[38;5;242m");
  EXPECT_EQ(table[TokenType::LiteralNumberInteger], "\x1b[38;5;141m");
  // The page background is never written.
  EXPECT_EQ(table[TokenType::Background].find("48;5"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::highlight
