// Text handling for the highlighter: line splitting with CR LF and lone CR
// taken as line ends, and decoding of one line into valid UTF-8 and UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::highlight {

// Calls f(line, hasBreak) for each line of `text`, without its line end,
// until f returns false. A line ends at LF, CR LF or a lone CR; the last line
// has hasBreak false and is skipped when empty, so an empty text gives no
// call. Each line is a view into `text`, its line end right after it.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      f(text.substr(pos), false);
      return;
    }
    if (!f(text.substr(pos, end - pos), true)) return;
    pos = end + 1;
    if (text[end] == '\r' && pos < n && text[pos] == '\n') ++pos;
  }
}

// One line decoded: `utf8` holds the line with every byte that is not part of
// a valid UTF-8 sequence replaced by U+FFFD; `utf16` the same characters in
// UTF-16; `offsets[i]` the byte offset in `utf8` of the character that holds
// UTF-16 unit i (both halves of a surrogate pair point to its start), and
// offsets[utf16.size()] == utf8.size().
struct DecodedLine {
  std::string utf8;
  std::u16string utf16;
  std::vector<std::uint32_t> offsets;

  // Byte offset in `utf8` for a UTF-16 offset, clamped to the line.
  std::size_t byteOffset(int unit) const {
    if (unit <= 0) return 0;
    if (static_cast<std::size_t>(unit) >= utf16.size()) return utf8.size();
    return offsets[static_cast<std::size_t>(unit)];
  }
};

void decodeLine(std::string_view raw, DecodedLine& out);

// `raw` with every byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD: `raw` itself when it is valid, else a copy made in `scratch`.
std::string_view validUtf8(std::string_view raw, std::string& scratch);

}  // namespace ostrel::highlight
