#include "platform/highlight/text.h"

namespace ostrel::highlight {

std::size_t validSequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;       // no overlong forms
    else if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  return len;
}

void decodeLine(std::string_view raw, DecodedLine& out) {
  out.utf8.clear();
  out.utf16.clear();
  out.offsets.clear();
  out.utf8.reserve(raw.size());
  out.utf16.reserve(raw.size());
  out.offsets.reserve(raw.size() + 1);
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    const auto at = static_cast<std::uint32_t>(out.utf8.size());
    if (c < 0x80) {
      out.utf8.push_back(static_cast<char>(c));
      out.utf16.push_back(c);
      out.offsets.push_back(at);
      ++i;
      continue;
    }
    const std::size_t len = validSequenceLength(raw.substr(i));
    if (len == 0) {
      out.utf8.append("\xEF\xBF\xBD");
      out.utf16.push_back(u'\uFFFD');
      out.offsets.push_back(at);
      ++i;
      continue;
    }
    const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i + k])); };
    std::uint32_t cp;
    if (len == 2) cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3F);
    else if (len == 3) cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    else cp = ((c & 0x07u) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    out.utf8.append(raw.substr(i, len));
    if (cp < 0x10000) {
      out.utf16.push_back(static_cast<char16_t>(cp));
      out.offsets.push_back(at);
    } else {
      cp -= 0x10000;
      out.utf16.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.utf16.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      out.offsets.push_back(at);
      out.offsets.push_back(at);
    }
    i += len;
  }
  out.offsets.push_back(static_cast<std::uint32_t>(out.utf8.size()));
}

std::string_view validUtf8(std::string_view raw, std::string& scratch) {
  std::size_t i = 0;
  for (std::size_t len; i < raw.size(); i += len) {
    len = static_cast<unsigned char>(raw[i]) < 0x80 ? 1 : validSequenceLength(raw.substr(i));
    if (len == 0) break;
  }
  if (i == raw.size()) return raw;
  scratch.assign(raw.substr(0, i));
  while (i < raw.size()) {
    const std::size_t len = validSequenceLength(raw.substr(i));
    if (len == 0) {
      scratch.append("\xEF\xBF\xBD");
      ++i;
    } else {
      scratch.append(raw.substr(i, len));
      i += len;
    }
  }
  return scratch;
}

}  // namespace ostrel::highlight
