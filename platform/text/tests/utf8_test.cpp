#include "platform/text/utf8.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <string>

namespace ostrel::text {
namespace {

TEST(DecodeUtf8, CharactersAndInvalidSequences) {
  struct Case {
    std::string_view bytes;
    char32_t code;
    std::size_t size;
  } cases[] = {
      {"", 0, 0},
      {"a", 'a', 1},
      {std::string_view("\0", 1), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xC3\xA9xyz", 0xE9, 2},  // only the first character
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0, 0},                // a continuation byte
      {"\xBF", 0, 0},
      {"\xC0\x80", 0, 0},            // overlong
      {"\xC1\xBF", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      {"\xED\xA0\x80", 0, 0},        // surrogate
      {"\xED\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},    // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3", 0, 0},                // cut short
      {"\xE2\x82", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
      {"\xC3" "a", 0, 0},            // a continuation that is not one
      {"\xE2\x82" "a", 0, 0},
      {"\xF0\x9F\x98" "a", 0, 0},
  };
  for (const Case& c : cases) {
    const Utf8Char got = decodeUtf8(c.bytes);
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(std::string(c.bytes));
    if (c.size > 0) {
      EXPECT_EQ(got.code, c.code) << testing::PrintToString(std::string(c.bytes));
    }
  }
}

// The decoder agrees with utf8proc on every lead byte and second byte, with
// the bytes after them standing for each class (continuation or not, and the
// sequence cut short before each of them).
TEST(DecodeUtf8, AgreesWithUtf8proc) {
  const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF5, 0xFF};
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      for (unsigned char third : tails) {
        for (unsigned char fourth : tails) {
          const unsigned char bytes[] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(second), third,
                                         fourth};
          for (std::size_t n = 1; n <= 4; ++n) {
            utf8proc_int32_t code = -1;
            const utf8proc_ssize_t want = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(n), &code);
            const Utf8Char got = decodeUtf8(std::string_view(reinterpret_cast<const char*>(bytes), n));
            ASSERT_EQ(static_cast<utf8proc_ssize_t>(got.size), want < 0 ? 0 : want)
                << lead << " " << second << " " << int(third) << " " << int(fourth) << " n=" << n;
            if (want > 0) {
              ASSERT_EQ(got.code, static_cast<char32_t>(code));
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::text
