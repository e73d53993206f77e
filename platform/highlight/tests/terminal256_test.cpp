/*
 * Tests the 256-colour palette, nearest-colour matching, escape tables built from a hand-made
 * style, and the bytes the formatter writes. Capture collects the formatter's output in memory
 * through open_memstream, and format drives one formatter over a list of tokens.
 */
#include "platform/highlight/terminal256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel::highlight {
namespace {

// 16 + 36*5 + 6*2 + 1 = 209 picks cube steps 5, 2 and 1, which are 255, 135 and 95.
TEST(Palette, HasTheSystemCubeAndGreyColours) {
  EXPECT_EQ(paletteColour(1), 0x800000u);
  EXPECT_EQ(paletteColour(7), 0xc0c0c0u);
  EXPECT_EQ(paletteColour(15), 0xffffffu);
  EXPECT_EQ(paletteColour(16), 0x000000u);
  EXPECT_EQ(paletteColour(17), 0x00005fu);
  EXPECT_EQ(paletteColour(16 + 36 * 5 + 6 * 2 + 1), 0xff875fu);
  EXPECT_EQ(paletteColour(231), 0xffffffu);
  EXPECT_EQ(paletteColour(232), 0x080808u);
  EXPECT_EQ(paletteColour(255), 0xeeeeeeu);
}

// 0x494949 lies 5 from both greys on every channel, so the distances are equal and the lower index
// 238 wins.
TEST(Palette, NearestColour) {
  const std::vector<std::pair<std::uint32_t, int>> cases{
      {0x000000, 16},   // also at 0
      {0xffffff, 231},  // also at 15
      {0x808080, 244},  // also at 8
      {0xff0000, 196},  // also at 9
      {0x00ffff, 51},   // also at 14
      {0xc0c0c0, 7},    // only at 7
      {0x800000, 1},
      {0x494949, 238},  // equally far from 238 (#444444) and 239 (#4e4e4e): the lower index
      {0x4a4a4a, 239},
      {0xf92672, 197},
      {0xae81ff, 141},
      {0x75715e, 242},
  };
  for (const auto& [rgb, index] : cases) EXPECT_EQ(nearestPaletteIndex(rgb), index) << std::hex << rgb;
}

// Each palette colour maps back to an index with the same colour. 0 and 8 to 15 repeat later
// colours, so they are never returned.
TEST(Palette, NeverPicksTheDuplicatedLowIndices) {
  for (int i = 0; i < 256; ++i) {
    const int got = nearestPaletteIndex(paletteColour(i));
    EXPECT_EQ(paletteColour(got), paletteColour(i));
    EXPECT_TRUE(got >= 1 && (got <= 7 || got >= 16)) << i << " -> " << got;
  }
}

StyleEntry entry(std::optional<std::uint32_t> fg, std::optional<std::uint32_t> bg = std::nullopt,
                 Flag bold = Flag::Unset, Flag italic = Flag::Unset, Flag underline = Flag::Unset,
                 bool noInherit = false) {
  StyleEntry e;
  e.foreground = fg;
  e.background = bg;
  e.bold = bold;
  e.italic = italic;
  e.underline = underline;
  e.noInherit = noInherit;
  return e;
}

// Each entry sets up one inheritance case: Keyword gives bold and red to KeywordType,
// KeywordControlFlow opts out of inheritance, and LiteralStringChar takes its colour from
// LiteralString.
Style sampleStyle() {
  Style s;
  s.name = "sample";
  s[TokenType::Background] = entry(0x111111, 0x272822);
  s[TokenType::Text] = entry(0xffffff);
  s[TokenType::Keyword] = entry(0xff0000, std::nullopt, Flag::Yes);
  s[TokenType::KeywordType] = entry(std::nullopt, 0x000000, Flag::Unset, Flag::Yes, Flag::Yes);
  s[TokenType::KeywordControlFlow] = entry(0x00ff00, std::nullopt, Flag::No, Flag::Unset, Flag::Unset, true);
  s[TokenType::LiteralString] = entry(0x0000ff);
  s[TokenType::LiteralStringChar] = entry(std::nullopt, std::nullopt, Flag::Unset, Flag::Yes);
  return s;
}

// Red 0xff0000 maps to 196, black to 16, 0x00ff00 to 46, blue 0x0000ff to 21, white to 231 and the
// page foreground 0x111111 to 233.
TEST(EscapeTable, ResolvesInheritanceAndOrdersAttributes) {
  const EscapeTable table(sampleStyle());
  EXPECT_EQ(table[TokenType::Keyword], "\x1b[1m\x1b[38;5;196m");
  // Bold and the foreground come from Keyword; underline before italic.
  EXPECT_EQ(table[TokenType::KeywordType], "\x1b[1m\x1b[4m\x1b[3m\x1b[38;5;196m\x1b[48;5;16m");
  // No inheritance: only its own fields.
  EXPECT_EQ(table[TokenType::KeywordControlFlow], "\x1b[38;5;46m");
  // Sub-category first: the colour of Literal.String.
  EXPECT_EQ(table[TokenType::LiteralStringChar], "\x1b[3m\x1b[38;5;21m");
  // Types without an entry take the one above them, then plain text's.
  EXPECT_EQ(table[TokenType::KeywordNamespace], table[TokenType::Keyword]);
  EXPECT_EQ(table[TokenType::LiteralStringEscape], "\x1b[38;5;21m");
  EXPECT_EQ(table[TokenType::Comment], "\x1b[38;5;231m");
  EXPECT_EQ(table[TokenType::Text], "\x1b[38;5;231m");
  // The page background never shows.
  EXPECT_EQ(table[TokenType::Background], "\x1b[38;5;233m");
}

// An entry holding only the page background adds nothing to Text, because the table drops that
// background.
TEST(EscapeTable, AStyleWithoutEntriesSetsNothing) {
  Style empty;
  const EscapeTable table(empty);
  for (std::size_t i = 0; i < kTokenTypeCount; ++i) EXPECT_EQ(table[static_cast<TokenType>(i)], "");
  Style bgOnly;
  bgOnly[TokenType::Background] = entry(std::nullopt, 0x272822);
  EXPECT_EQ(EscapeTable(bgOnly)[TokenType::Text], "");
}

// Writes tokens with a formatter and returns the bytes.
class Capture {
 public:
  // open_memstream grows its own buffer and reports it through data_ and size_. The stream must be
  // closed before that buffer is freed.
  Capture() : file_(open_memstream(&data_, &size_)) {}
  ~Capture() {
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  // fflush brings data_ and size_ up to date with everything written so far.
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }
  std::FILE* file() { return file_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// The inner scope ends the Output and the formatter before the bytes are read.
std::string format(const Style& style, const std::vector<std::pair<TokenType, std::string>>& tokens) {
  Capture capture;
  {
    file::Output out(capture.file());
    Terminal256Formatter formatter(style, out);
    for (const auto& [type, text] : tokens) formatter.write(type, text);
  }
  return capture.text();
}

// In the string a\nb\n\nc, the empty line between the two breaks still gets an escape followed at
// once by a reset.
TEST(Terminal256Formatter, WritesEachStyledTokenWithEscapeAndReset) {
  const Style style = sampleStyle();
  const std::string kw = "\x1b[1m\x1b[38;5;196m", str = "\x1b[38;5;21m", R = "\x1b[0m";
  EXPECT_EQ(format(style, {{TokenType::Keyword, "if"}, {TokenType::LiteralString, "'x'"}}),
            kw + "if" + R + str + "'x'" + R);
  // A token over several lines is closed before each line break and opened after it.
  EXPECT_EQ(format(style, {{TokenType::LiteralString, "\"a\nb\n\nc\""}}),
            str + "\"a" + R + "\n" + str + "b" + R + "\n" + str + R + "\n" + str + "c\"" + R);
  // A token ending with a line break ends with it.
  EXPECT_EQ(format(style, {{TokenType::Keyword, "do\n"}}), kw + "do" + R + "\n");
  EXPECT_EQ(format(style, {{TokenType::Keyword, "\n"}}), kw + R + "\n");
  // CR LF counts as one line break.
  EXPECT_EQ(format(style, {{TokenType::Keyword, "a\r\nb"}}), kw + "a" + R + "\r\n" + kw + "b" + R);
  EXPECT_EQ(format(style, {}), "");
}

// Text and Comment have no entry, and neither Text nor Background has one, so both are written
// plain while Keyword is wrapped.
TEST(Terminal256Formatter, WritesAnUnstyledTokenPlain) {
  Style style;
  style[TokenType::Keyword] = entry(std::nullopt, std::nullopt, Flag::Yes);
  EXPECT_EQ(format(style, {{TokenType::Text, "a\nb\n"}, {TokenType::Keyword, "k"}, {TokenType::Comment, "#c"}}),
            "a\nb\n\x1b[1mk\x1b[0m#c");
}

}  // namespace
}  // namespace ostrel::highlight
