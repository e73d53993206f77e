// English sentence splitting by the Punkt algorithm (Kiss and Strunk, 2006),
// tokenising with trained parameters the way NLTK's PunktSentenceTokenizer
// does, but returning pieces that cover the whole text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/expected.h"

namespace ostrel::punkt {

// One sentence: the bytes [start, end) of the split text. `text` views into
// the text passed to split(), so it lives as long as that text.
struct Sentence {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view text;
};

struct Parameters;

class SentenceSplitter {
 public:
  // The English splitter: the built-in trained parameters plus the
  // abbreviations "sgt", "gov" and "no". Fails only when the built-in
  // parameters cannot be read.
  static Expected<SentenceSplitter> create();

  // Same, from a parameter set in the built-in JSON layout (an object with
  // "AbbrevTypes", "Collocations", "SentStarters" and "OrthoContext"); the
  // failure reads "punkt parameters: cause".
  static Expected<SentenceSplitter> fromJson(std::string_view json);

  // The sentences of `text` in order. They are contiguous and cover the
  // whole text; the white space between two sentences starts the later one.
  // A text without a sentence break is one sentence; "" gives none. Any
  // bytes are accepted (invalid UTF-8 counts as non-letter characters).
  std::vector<Sentence> split(std::string_view text) const;

 private:
  explicit SentenceSplitter(std::shared_ptr<const Parameters> params);
  std::shared_ptr<const Parameters> params_;
};

}  // namespace ostrel::punkt
