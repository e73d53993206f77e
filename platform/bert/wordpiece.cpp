/*
 * Turns text into WordPiece ids in two steps. splitWords decodes UTF-8, replacing each bad byte
 * with U+FFFD, and can lower-case each code point. It breaks the text at white space, and addWord
 * then cuts each run at punctuation. appendPieces maps one such word to ids by greedy longest
 * match, giving "##" to every piece after the first. parseVocab numbers the vocabulary lines in
 * order.
 */
#include "platform/bert/wordpiece.h"

#include <utf8proc.h>

#include "platform/text/utf8.h"

namespace ostrel::bert {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `s[i]` and advances `i`; a byte that does not
// start a well-formed sequence gives U+FFFD and advances by one.
char32_t decode(std::string_view s, std::size_t& i) {
  // A decoded size of 0 marks an ill-formed sequence, so exactly one byte is skipped and the next
  // byte is tried as a fresh start.
  const text::Utf8Char c = text::decodeUtf8(s.substr(i));
  if (c.size == 0) {
    ++i;
    return kReplacement;
  }
  i += c.size;
  return c.code;
}

// Writes the code point as 1 to 4 UTF-8 bytes; for example U+00E9 gives 0xC3 0xA9.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isSpace(char32_t cp) {
  if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r') return true;
  // Other ASCII controls such as VT are not white space, so they stay inside a word.
  if (cp < 0x80) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

bool isPunct(char32_t cp) {
  // The hyphen is no punctuation, so "stop-me" stays one word.
  if (cp == '-') return false;
  // These ranges cover every printable ASCII character that is not a letter or digit, so $, + and
  // = split words too.
  if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
      (cp >= 123 && cp <= 126))
    return true;
  if (cp < 0x80) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // Spans the Unicode punctuation categories Pc through Po; currency and other symbols (S*) are
  // not included.
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

bool isSpecial(std::string_view w) {
  return w == "[UNK]" || w == "[CLS]" || w == "[SEP]" || w == "[MASK]";
}

// Moves the white-space word `raw` (code points) into `words`, cut at punctuation.
void addWord(const std::u32string& raw, std::vector<std::string>& words) {
  std::string whole;
  for (char32_t cp : raw) encode(cp, whole);
  // Only a whole white-space word is checked, so "[MASK]" stays one word while "x[MASK]" is cut
  // into x [ mask ].
  if (isSpecial(whole)) {
    words.push_back(std::move(whole));
    return;
  }
  std::string cur;
  for (char32_t cp : raw) {
    if (isPunct(cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      std::string p;
      encode(cp, p);
      words.push_back(std::move(p));
    } else {
      encode(cp, cur);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
}

}  // namespace

Vocab parseVocab(std::string_view text) {
  Vocab vocab;
  vocab.reserve(text.size() / 6 + 16);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Drops a trailing CR so files with CRLF line ends give the same keys.
    const std::size_t stop = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    // A repeated line keeps its first id, and the next new line then takes vocab.size(), not its
    // line number.
    vocab.try_emplace(std::string(text.substr(pos, stop - pos)), static_cast<std::int32_t>(vocab.size()));
    pos = end + 1;
  }
  return vocab;
}

std::vector<std::string> splitWords(std::string_view text, bool lowerCase) {
  std::vector<std::string> words;
  std::u32string raw;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = decode(text, i);
    // Lower-casing happens before the white-space test and before special tokens are matched, so
    // "[MASK]" becomes "[mask]".
    if (lowerCase) cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    if (isSpace(cp)) {
      if (!raw.empty()) addWord(raw, words);
      raw.clear();
    } else {
      raw += cp;
    }
  }
  if (!raw.empty()) addWord(raw, words);
  return words;
}

void appendPieces(const Vocab& vocab, std::string_view word, std::int32_t unk,
                  std::size_t maxPieceBytes, std::vector<std::int32_t>& ids) {
  // Byte offsets of the code point boundaries; the words come from splitWords,
  // so they are well-formed UTF-8.
  std::vector<std::size_t> bounds;
  // Counts the bytes that are not continuation bytes, so the limit is in code points: 100 "中" (300
  // bytes) pass, 101 give unk.
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) bounds.push_back(i);
  if (bounds.size() > kMaxWordChars) {
    ids.push_back(unk);
    return;
  }
  bounds.push_back(word.size());
  const std::size_t first = ids.size();
  std::string piece;
  for (std::size_t start = 0; start + 1 < bounds.size();) {
    std::size_t end = bounds.size() - 1;
    const std::size_t prefix = start > 0 ? 2 : 0;
    std::int32_t id = -1;
    // Tries the longest candidate first and shrinks it by one code point at a time; a candidate
    // longer than maxPieceBytes, counting "##", is skipped.
    for (; end > start; --end) {
      const std::size_t len = bounds[end] - bounds[start];
      if (len + prefix > maxPieceBytes) continue;
      piece.assign(prefix ? "##" : "");
      piece.append(word.substr(bounds[start], len));
      if (auto it = vocab.find(piece); it != vocab.end()) {
        id = it->second;
        break;
      }
    }
    if (id < 0) {
      // One unmatched remainder turns the whole word into a single unk, dropping the pieces
      // already pushed since `first`.
      ids.resize(first);
      ids.push_back(unk);
      return;
    }
    ids.push_back(id);
    start = end;
  }
}

}  // namespace ostrel::bert
