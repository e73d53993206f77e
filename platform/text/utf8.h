// Decoding UTF-8, one character at a time. Inline: the JSON writer and the
// highlighter run it over every non-ASCII byte of their text.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrel::text {

// One character decoded from UTF-8.
struct Utf8Char {
  char32_t code = 0;     // its code point
  std::size_t size = 0;  // its bytes, 1 to 4; 0 when there is no valid character
};

// The character at the start of `s`, by the strict rules of UTF-8 (RFC 3629):
// size 0 when `s` is empty or starts with a byte that cannot begin a
// character, with a sequence cut short, an overlong form, a surrogate or a
// value past U+10FFFF.
inline Utf8Char decodeUtf8(std::string_view s) noexcept {
  if (s.empty()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1};
  std::size_t size;
  char32_t code;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;        // no overlong forms
    else if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {};
  }
  if (s.size() < size || p[1] < low || p[1] > high) return {};
  code = code << 6 | (p[1] & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {};
    code = code << 6 | (p[i] & 0x3F);
  }
  return {code, size};
}

}  // namespace ostrel::text
