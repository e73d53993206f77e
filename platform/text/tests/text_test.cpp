#include "platform/text/text.h"

#include <gtest/gtest.h>

namespace ostrel::text {
namespace {

TEST(LowerCase, SimpleCaseMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"MAIN.PY", "main.py"},
      {"already lower 123 ._-", "already lower 123 ._-"},
      {"\u212Aotlin", "kotlin"},            // KELVIN SIGN
      {"\u0130STANBUL", "istanbul"},        // one character each: no combining dot
      {"\u00C4\u00D6\u00DC\u1E9E", "\u00E4\u00F6\u00FC\u00DF"},
      {"\u03A3\u039F\u03A3", "\u03C3\u03BF\u03C3"},  // no final-sigma rule
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},  // invalid bytes kept
      {"\xF0\x9D\x90\x80", "\xF0\x9D\x90\x80"},  // MATHEMATICAL BOLD CAPITAL A has no lower case
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowerCase(in), want) << in;
}

}  // namespace
}  // namespace ostrel::text
