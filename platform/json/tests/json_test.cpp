#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using ostrel::json::appendNumber;
using ostrel::json::appendString;
using ostrel::json::Writer;

namespace {

std::string str(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

std::string num(double v) {
  std::string out;
  // The check sits inside the helper, so a case whose value appendNumber rejects fails the test
  // instead of being compared as an empty string.
  EXPECT_TRUE(appendNumber(out, v));
  return out;
}

// DEL (0x7f) lies above the control range below 0x20, so it passes through raw. '/' and the single
// quote stay unescaped, and valid multi-byte UTF-8, including a real U+FFFD, is copied unchanged.
TEST(JsonString, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"List<int> && x > y", R"("List\u003cint\u003e \u0026\u0026 x \u003e y")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"/'", R"("/'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

TEST(JsonString, InvalidUtf8BytesBecomeReplacementEach) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},           // truncated sequence
      {"\xe2\x82" "A", R"("\ufffd\ufffdA")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.want;
}

// 1e-6 is the smallest value still written in plain decimal and 1e-7 the first in exponent form.
// 1e21 is the first large value to switch, and it carries an explicit '+'.
TEST(JsonNumber, ShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1f, "0.10000000149011612"},  // a float widened keeps its exact value
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-3e-300, "-3e-300"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.25e22, "1.25e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.want) << c.want;
}

// Both rejected values must leave `out` untouched. The Writer then names negative infinity, sign
// included, in its error.
TEST(JsonNumber, NonFiniteIsAnError) {
  std::string out;
  EXPECT_FALSE(appendNumber(out, std::nan("")));
  EXPECT_FALSE(appendNumber(out, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "");
  Writer w;
  w.beginArray();
  w.number(-std::numeric_limits<double>::infinity());
  w.endArray();
  EXPECT_EQ(w.error(), "json: unsupported value: -Inf");
}

// Nests an array inside an object inside an array, and includes an empty array and a null, so both
// layouts meet every separator case.
void sample(Writer& w) {
  w.beginArray();
  w.beginObject();
  w.key("type");
  w.string("class");
  w.key("n");
  w.integer(-12);
  w.key("children");
  w.beginArray();
  w.beginObject();
  w.key("x");
  w.number(0.5);
  w.endObject();
  w.endArray();
  w.key("empty");
  w.beginArray();
  w.endArray();
  w.key("none");
  w.null();
  w.endObject();
  w.endArray();
}

TEST(JsonWriter, Compact) {
  Writer w;
  sample(w);
  EXPECT_EQ(w.text(), R"([{"type":"class","n":-12,"children":[{"x":0.5}],"empty":[],"none":null}])");
  EXPECT_EQ(w.error(), "");
}

// The empty array stays "[]" on its key's line, and ": " follows a key only in indented mode.
TEST(JsonWriter, Indented) {
  Writer w(2);
  sample(w);
  EXPECT_EQ(w.text(),
            "[\n"
            "  {\n"
            "    \"type\": \"class\",\n"
            "    \"n\": -12,\n"
            "    \"children\": [\n"
            "      {\n"
            "        \"x\": 0.5\n"
            "      }\n"
            "    ],\n"
            "    \"empty\": [],\n"
            "    \"none\": null\n"
            "  }\n"
            "]");
}

// Both int64 extremes, whose magnitudes differ by one, must come out exactly.
TEST(JsonWriter, Integers) {
  Writer w;
  w.beginArray();
  w.integer(std::numeric_limits<std::int64_t>::min());
  w.integer(0);
  w.integer(std::numeric_limits<std::int64_t>::max());
  w.endArray();
  EXPECT_EQ(w.text(), "[-9223372036854775808,0,9223372036854775807]");
}

}  // namespace
