#include "platform/punkt/punkt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using ostrel::punkt::Sentence;
using ostrel::punkt::SentenceSplitter;

namespace {

const SentenceSplitter& english() {
  static const SentenceSplitter splitter = [] {
    auto s = SentenceSplitter::create();
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }();
  return splitter;
}

std::vector<std::string> texts(const std::vector<Sentence>& sentences) {
  std::vector<std::string> out;
  for (const Sentence& s : sentences) out.emplace_back(s.text);
  return out;
}

// The pieces lie end to end over the whole text, offsets matching the views.
void expectCoverage(std::string_view text, const std::vector<Sentence>& sentences) {
  std::size_t pos = 0;
  std::string joined;
  for (const Sentence& s : sentences) {
    EXPECT_EQ(s.start, pos);
    EXPECT_LT(s.start, s.end);
    EXPECT_EQ(s.text.data(), text.data() + s.start);
    EXPECT_EQ(s.text.size(), s.end - s.start);
    joined += s.text;
    pos = s.end;
  }
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(joined, text);
}

struct Case {
  const char* what;
  std::string text;
  std::vector<std::string> pieces;
};

// Names a case in test listings and failure messages by what it shows.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

const Case kCases[] = {
    // Abbreviations of the trained set do not end a sentence...
    {"abbreviation mid-sentence", "Mr. Smith went home. He slept.", {"Mr. Smith went home.", " He slept."}},
    {"abbreviation before a lower-case word", "The U.S. economy grew.", {"The U.S. economy grew."}},
    {"abbreviation by its last hyphenated part", "He met ex-Sen. Smith today.", {"He met ex-Sen. Smith today."}},
    // ...unless the next word is a frequent sentence starter or is seen
    // capitalised only at sentence starts (orthographic evidence).
    {"abbreviation then a sentence starter", "He works for Acme Inc. The company is big.",
     {"He works for Acme Inc.", " The company is big."}},
    {"abbreviation then an orthographic sentence start", "They moved to the U.S. Call them.",
     {"They moved to the U.S.", " Call them."}},
    // "etc" is not among the trained abbreviations: its period ends a sentence.
    {"etc. is not an abbreviation", "apples, pears, etc. and more", {"apples, pears, etc.", " and more"}},
    // The three abbreviations added to the trained set.
    {"No. before a number", "See No. 5 for details. It works.", {"See No. 5 for details.", " It works."}},
    {"Sgt. before a name", "We love Sgt. Pepper. It is great.", {"We love Sgt. Pepper.", " It is great."}},
    {"gov. before a lower-case word", "Ask the gov. office today.", {"Ask the gov. office today."}},
    // Initials before a capitalised word never seen in lower case.
    {"initials", "J. R. R. Tolkien wrote it. Then he left.", {"J. R. R. Tolkien wrote it.", " Then he left."}},
    {"initial in a collocation", "J. Walter Thompson came.", {"J. Walter Thompson came."}},
    // Ordinal numbers: no break before a word with lower-case evidence.
    {"ordinal before a lower-case word", "She came in 3. place here.", {"She came in 3. place here."}},
    {"number ending a sentence", "He won 3. The end.", {"He won 3.", " The end."}},
    {"number in a collocation", "He ranked 5. Who knew?", {"He ranked 5. Who knew?"}},
    {"decimal number", "It costs 3.50 dollars. Fine.", {"It costs 3.50 dollars.", " Fine."}},
    // Ellipses break only before a sentence starter or orthographic evidence.
    {"ellipsis mid-sentence", "Wait... What now?", {"Wait... What now?"}},
    {"ellipsis before a lower-case word", "Well... maybe.", {"Well... maybe."}},
    {"ellipsis then a sentence starter", "I waited... But nobody came.", {"I waited...", " But nobody came."}},
    // Closing quotes and brackets after the mark stay with the sentence.
    {"quote after the full stop", "He said \"Hi.\" Then he left.", {"He said \"Hi.\"", " Then he left."}},
    {"bracket after the full stop", "(See above.) Next one.", {"(See above.)", " Next one."}},
    {"quote and bracket after the full stop", "It ended.\") Next.", {"It ended.\")", " Next."}},
    {"quote before a dash", "He said \"Stop.\"--and left.", {"He said \"Stop.\"", "--and left."}},
    {"quote ending the text", "She said \"yes.\"", {"She said \"yes.\""}},
    {"quote after an exclamation", "\"Stop!\" he said.", {"\"Stop!\"", " he said."}},
    // Question and exclamation marks.
    {"question and exclamation", "Is it? Yes! Good.", {"Is it?", " Yes!", " Good."}},
    {"marks in a row", "Really?! No way.", {"Really?!", " No way."}},
    {"repeated marks", "Very bad acting!!! I promise.", {"Very bad acting!!!", " I promise."}},
    // White space between sentences starts the later one.
    {"white-space kinds", "One. Two.\tThree.\nFour.\n\nFive.  Six.\r\nSeven.",
     {"One.", " Two.", "\tThree.", "\nFour.", "\n\nFive.", "  Six.", "\r\nSeven."}},
    {"no-break space", "One.\u00a0Two.", {"One.", "\u00a0Two."}},
    {"leading and trailing white space", "  Hi there. Bye.  \n", {"  Hi there.", " Bye.  \n"}},
    {"no end mark", "no end mark here", {"no end mark here"}},
    {"full stop without a next word", "Just one.", {"Just one."}},
    {"only white space", " \n\t", {" \n\t"}},
    {"empty", "", {}},
    // Bytes that are not UTF-8 are characters like any other.
    {"invalid UTF-8", "Bad \xff\xfe bytes. Next \xc3 one.\x80", {"Bad \xff\xfe bytes.", " Next \xc3 one.\x80"}},
    {"invalid UTF-8 around marks", "\xe2\x80. \xff? \xf0\x9f", {"\xe2\x80.", " \xff?", " \xf0\x9f"}},
};

class SplitTable : public ::testing::TestWithParam<Case> {};

TEST_P(SplitTable, GivesExactPieces) {
  const Case& c = GetParam();
  auto sentences = english().split(c.text);
  EXPECT_EQ(texts(sentences), c.pieces);
  expectCoverage(c.text, sentences);
}

INSTANTIATE_TEST_SUITE_P(Punkt, SplitTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.what;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(Punkt, OffsetsAreBytes) {
  std::string text = "Ça marche. Très bien.";
  auto sentences = english().split(text);
  ASSERT_EQ(sentences.size(), 2u);
  EXPECT_EQ(sentences[0].start, 0u);
  EXPECT_EQ(sentences[0].end, 11u);  // "Ç" takes two bytes
  EXPECT_EQ(sentences[1].start, 11u);
  EXPECT_EQ(sentences[1].end, text.size());
}

// The decisions above come from the built-in parameters: without them only
// the three added abbreviations are known.
TEST(Punkt, EmptyParametersKeepOnlyTheAddedAbbreviations) {
  auto bare = SentenceSplitter::fromJson(
      R"({"AbbrevTypes":{},"Collocations":{},"SentStarters":{},"OrthoContext":{}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(texts(bare->split("Mr. Smith went home.")),
            (std::vector<std::string>{"Mr.", " Smith went home."}));
  EXPECT_EQ(texts(bare->split("Sgt. Pepper, No. 5 and the gov. office.")),
            (std::vector<std::string>{"Sgt. Pepper, No. 5 and the gov. office."}));
}

TEST(Punkt, UnreadableParametersFailWithAMessage) {
  const std::pair<const char*, const char*> bad[] = {
      {"",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"[1]", "not a JSON object"},
      {R"({"AbbrevTypes":{},"Collocations":{},"SentStarters":{}})", R"(missing object "OrthoContext")"},
      {R"({"AbbrevTypes":{},"Collocations":{"nocomma":1},"SentStarters":{},"OrthoContext":{}})",
       R"(collocation "nocomma" is not a pair)"},
      {R"({"AbbrevTypes":{},"Collocations":{},"SentStarters":{},"OrthoContext":{"a":"x"}})",
       R"("a" is not an integer count)"},
      {R"({"AbbrevTypes":[],"Collocations":{},"SentStarters":{},"OrthoContext":{}})",
       R"("AbbrevTypes" is not an object)"},
      {R"({"AbbrevTypes":{"a":{}},"Collocations":{},"SentStarters":{},"OrthoContext":{}})",
       R"(nested value under "a")"},
      {R"({"AbbrevTypes":{},"Collocations":{},"SentStarters":{},"OrthoContext":{"a":-1}})",
       R"(count of "a" out of range)"},
  };
  for (const auto& [json, cause] : bad) {
    const auto splitter = SentenceSplitter::fromJson(json);
    ASSERT_FALSE(splitter) << json;
    EXPECT_EQ(splitter.error(), std::string("punkt parameters: ") + cause) << json;
  }
}

// Long and degenerate texts finish and keep the coverage rule.
TEST(Punkt, LongTextsKeepCoverage) {
  std::string sentences, dots(200000, '.'), spacedDots, noSpace, longWord(200000, 'x');
  for (int i = 0; i < 20000; ++i) sentences += "Mr. Smith saw it. Then he left! ";
  for (int i = 0; i < 50000; ++i) spacedDots += ". ";
  for (int i = 0; i < 50000; ++i) noSpace += ".)x?";
  longWord = "A. " + longWord + ". B";
  for (const std::string* text : {&sentences, &dots, &spacedDots, &noSpace, &longWord}) {
    auto pieces = english().split(*text);
    expectCoverage(*text, pieces);
  }
  EXPECT_EQ(english().split(sentences).size(), 40000u);
}

}  // namespace
