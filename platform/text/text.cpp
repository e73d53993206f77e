/*
 * Lower-cases a string one character at a time: ASCII by arithmetic, other valid UTF-8 through
 * utf8proc's simple mapping, and undecodable bytes copied unchanged.
 */
#include "platform/text/text.h"

#include <utf8proc.h>

#include "platform/text/utf8.h"

namespace ostrel::text {

std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
      ++i;
      continue;
    }
    const Utf8Char ch = decodeUtf8(s.substr(i));
    // An invalid sequence copies only its first byte, so decoding resumes at the next one: "\xC3"
    // then "A" gives "\xC3" then "a".
    if (ch.size == 0) {
      out.push_back(c);
      ++i;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(ch.code)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    i += ch.size;
  }
  return out;
}

}  // namespace ostrel::text
