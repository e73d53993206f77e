/*
 * Corrects invalid UTF-8 in one line in two ways, both built on text::decodeUtf8. A size of 0
 * counts as one bad byte that becomes U+FFFD, and decoding resumes at the next byte. decodeLine
 * fills a DecodedLine, reusing its buffers across calls. validUtf8 scans first and copies into
 * scratch only from the first invalid byte on.
 */
#include "platform/highlight/text.h"

#include "platform/text/utf8.h"

namespace ostrel::highlight {

void decodeLine(std::string_view raw, DecodedLine& out) {
  // Clearing rather than recreating keeps the capacity of a DecodedLine reused line after line.
  out.utf8.clear();
  out.utf16.clear();
  out.offsets.clear();
  out.utf8.reserve(raw.size());
  out.utf16.reserve(raw.size());
  out.offsets.reserve(raw.size() + 1);
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // Offsets refer to the corrected utf8, which grows by two bytes for each replaced byte.
    const auto at = static_cast<std::uint32_t>(out.utf8.size());
    if (c < 0x80) {
      out.utf8.push_back(static_cast<char>(c));
      out.utf16.push_back(c);
      out.offsets.push_back(at);
      ++i;
      continue;
    }
    const text::Utf8Char ch = text::decodeUtf8(raw.substr(i));
    if (ch.size == 0) {
      out.utf8.append("\xEF\xBF\xBD");
      out.utf16.push_back(u'\uFFFD');
      out.offsets.push_back(at);
      // Skipping exactly one byte makes "\xE2\x82A" give two replacements before 'A'.
      ++i;
      continue;
    }
    std::uint32_t cp = ch.code;
    out.utf8.append(raw.substr(i, ch.size));
    if (cp < 0x10000) {
      out.utf16.push_back(static_cast<char16_t>(cp));
      out.offsets.push_back(at);
    } else {
      // For U+1F600: 0x1F600 - 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and
      // the low unit is 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      out.utf16.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.utf16.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      out.offsets.push_back(at);
      out.offsets.push_back(at);
    }
    i += ch.size;
  }
  // The end entry lets byteOffset map the offset just past the last unit to utf8.size().
  out.offsets.push_back(static_cast<std::uint32_t>(out.utf8.size()));
}

std::string_view validUtf8(std::string_view raw, std::string& scratch) {
  std::size_t i = 0;
  for (std::size_t len; i < raw.size(); i += len) {
    len = static_cast<unsigned char>(raw[i]) < 0x80 ? 1 : text::decodeUtf8(raw.substr(i)).size;
    if (len == 0) break;
  }
  // A fully valid line comes back as raw itself, with no copy.
  if (i == raw.size()) return raw;
  scratch.assign(raw.substr(0, i));
  while (i < raw.size()) {
    const std::size_t len = text::decodeUtf8(raw.substr(i)).size;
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
