/*
 * Walks the text one UTF-8 character at a time with text::decodeUtf8. It escapes the double quote
 * and backslash, copies printable characters as their original bytes and writes an escape for the
 * rest. isPrint decides printability from the utf8proc general category.
 */
#include "platform/modelstore/quote.h"

#include <utf8proc.h>

#include <cstdio>

#include "platform/text/utf8.h"

namespace ostrel::modelstore {
namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool isPrint(char32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const text::Utf8Char c = text::decodeUtf8(s.substr(i));
    // A size of 0 means no valid character starts at i. Exactly one byte is consumed, so a byte
    // 0xff gives "\xff" and decoding resumes at the next byte.
    if (c.size == 0) {  // not UTF-8: the byte in hex
      const auto b = static_cast<unsigned char>(s[i++]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      continue;
    }
    const std::string_view bytes = s.substr(i, c.size);
    i += c.size;
    if (c.code == '"' || c.code == '\\') {
      out += '\\';
      out += static_cast<char>(c.code);
    } else if (isPrint(c.code)) {
      out += bytes;
    } else {
      switch (c.code) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          const auto code = static_cast<unsigned>(c.code);
          if (c.code < ' ' || c.code == 0x7f)
            std::snprintf(buf, sizeof buf, "\\x%02x", code);
          else if (c.code < 0x10000)
            std::snprintf(buf, sizeof buf, "\\u%04x", code);
          else
            std::snprintf(buf, sizeof buf, "\\U%08x", code);
          out += buf;
        }
      }
    }
  }
  return out + "\"";
}

}  // namespace ostrel::modelstore
