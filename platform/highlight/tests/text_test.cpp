#include "platform/highlight/text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ostrel::highlight {
namespace {

std::vector<std::pair<std::string, bool>> lines(std::string_view text) {
  std::vector<std::pair<std::string, bool>> out;
  forEachLine(text, [&](std::string_view line, bool hasBreak) {
    out.emplace_back(line, hasBreak);
    return true;
  });
  return out;
}

using Lines = std::vector<std::pair<std::string, bool>>;

TEST(ForEachLine, TakesLfCrLfAndLoneCrAsLineEnds) {
  EXPECT_EQ(lines("a\r\nb\rc\nd"), (Lines{{"a", true}, {"b", true}, {"c", true}, {"d", false}}));
  EXPECT_EQ(lines("a\r\r\nb"), (Lines{{"a", true}, {"", true}, {"b", false}}));
  EXPECT_EQ(lines("\n\r"), (Lines{{"", true}, {"", true}}));
  EXPECT_EQ(lines("x\n"), (Lines{{"x", true}}));
  EXPECT_EQ(lines(""), Lines{});
}

struct DecodeCase {
  std::string raw;
  std::string utf8;
};

// decodeLine and validUtf8 correct a line alike; validUtf8 hands a valid
// line back as it is, without a copy.
TEST(DecodeLine, ReplacesEachInvalidByteWithOneReplacementCharacter) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<DecodeCase> cases{
      {"plain", "plain"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82" "A", R + R + "A"},             // truncated sequence: one per byte
      {"\xC0\xAF", R + R},                       // overlong
      {"\xE0\x80\xAF", R + R + R},               // overlong, three bytes
      {"\xF0\x80\x80\xAF", R + R + R + R},       // overlong, four bytes
      {"\xED\xA0\x80", R + R + R},               // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\x80", R},                               // stray continuation byte
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // euro sign stays
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},        // byte order mark kept as a character
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& c : cases) {
    DecodedLine d;
    decodeLine(c.raw, d);
    EXPECT_EQ(d.utf8, c.utf8) << c.raw;
    std::string scratch;
    const std::string_view valid = validUtf8(c.raw, scratch);
    EXPECT_EQ(valid, c.utf8) << c.raw;
    EXPECT_EQ(valid.data() == c.raw.data(), c.raw == c.utf8) << c.raw;
  }
}

TEST(DecodeLine, MapsUtf16OffsetsBackToBytes) {
  DecodedLine d;
  decodeLine("\xEF\xBB\xBF" "a\xF0\x9F\x98\x80" "b\xFF" "c", d);
  // Units: BOM, a, high, low, b, U+FFFD, c.
  ASSERT_EQ(d.utf16.size(), 7u);
  EXPECT_EQ(d.utf16[0], u'\uFEFF');
  EXPECT_EQ(d.utf16[2], 0xD83D);
  EXPECT_EQ(d.utf16[3], 0xDE00);
  EXPECT_EQ(d.utf16[5], u'\uFFFD');
  const std::vector<std::size_t> expected{0, 3, 4, 4, 8, 9, 12, 13};
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(d.byteOffset(i), expected[static_cast<std::size_t>(i)]) << i;
  EXPECT_EQ(d.byteOffset(100), 13u);
}

}  // namespace
}  // namespace ostrel::highlight
