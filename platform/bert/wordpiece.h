// WordPiece tokenising for the BERT text encoder: the basic split into words
// (Unicode lower-casing, white space, punctuation) and the greedy split of a
// word into vocabulary pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bert/bert.h"

namespace ostrel::bert {

// Longest word that WordPiece splits, in code points; longer words become "[UNK]".
inline constexpr std::size_t kMaxWordChars = 100;

// The vocabulary in the form of vocab.txt: one token per line, a CR before
// the LF dropped; a token's id is the number of distinct tokens on the lines
// before its first line.
Vocab parseVocab(std::string_view text);

// Splits `text` into words: lower-cased (Unicode simple case mapping) when
// `lowerCase`, cut at white space (tab, LF, CR, blank, Unicode Zs) and then at
// punctuation (printable ASCII non-alphanumerics and Unicode P*, except "-"),
// each punctuation character a word of its own. A white-space word that is
// exactly "[UNK]", "[CLS]", "[SEP]" or "[MASK]" after lower-casing stays whole.
// Bytes that are not valid UTF-8 become U+FFFD, one per byte.
std::vector<std::string> splitWords(std::string_view text, bool lowerCase);

// Appends the ids of `word`'s pieces, longest match first, later pieces with
// the "##" prefix; `unk` alone when the word has more than kMaxWordChars code
// points or cannot be covered. Pieces longer than `maxPieceBytes` (the longest
// vocabulary entry) are not looked up.
void appendPieces(const Vocab& vocab, std::string_view word, std::int32_t unk,
                  std::size_t maxPieceBytes, std::vector<std::int32_t>& ids);

}  // namespace ostrel::bert
