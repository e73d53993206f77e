// WordPiece tokenising over the real all-MiniLM-L6-v2 vocabulary and settings.
// The expected ids were checked against tests/fixtures/all-MiniLM-L6-v2/vocab.txt
// (id = line number - 1).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bert/bert.h"
#include "platform/bert/tests/raw_model.h"
#include "platform/bert/wordpiece.h"

namespace ostrel::bert {
namespace {

using testing::readVocab;
using testing::slurp;

const std::string kDir = OSTREL_SOURCE_DIR "/platform/bert/tests/fixtures/all-MiniLM-L6-v2";

// The real vocabulary and settings; no weights, so only tokenize and the
// length check, which comes before any weight is touched.
TextEncoder realTokenizer(bool lowerCase) {
  Config config;
  config.vocabSize = 30522;
  config.maxPositions = 512;
  return TextEncoder(readVocab(kDir + "/vocab.txt"), lowerCase, config, Weights{}, nullptr);
}

const TextEncoder& lowerCased() {
  static const TextEncoder encoder = realTokenizer(true);
  return encoder;
}

std::vector<std::int32_t> ids(const TextEncoder& encoder, std::string_view text) {
  auto out = encoder.tokenize(text);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : std::vector<std::int32_t>{};
}

TEST(WordPiece, SettingsOfTheRealModel) {
  EXPECT_NE(slurp(kDir + "/tokenizer_config.json").find("\"do_lower_case\": true"), std::string::npos);
  const Vocab vocab = readVocab(kDir + "/vocab.txt");
  EXPECT_EQ(vocab.size(), 30522u);
  EXPECT_EQ(vocab.at("[PAD]"), 0);
  EXPECT_EQ(vocab.at("[UNK]"), 100);
  EXPECT_EQ(vocab.at("[CLS]"), 101);
  EXPECT_EQ(vocab.at("[SEP]"), 102);
  EXPECT_EQ(vocab.at("[MASK]"), 103);
}

struct Case {
  const char* what;
  std::string text;
  std::vector<std::int32_t> ids;
};

TEST(WordPiece, LowerCasedTable) {
  const std::vector<Case> cases = {
      {"plain words", "Hello World", {101, 7592, 2088, 102}},
      {"empty text", "", {101, 102}},
      {"white space only", "  \t\n ", {101, 102}},
      // école, café, naïve keep their accents, so none is in the vocabulary
      // (stripped, "cafe" would be 7668).
      {"accents kept", "ÉCOLE Café naïve", {101, 100, 100, 100, 102}},
      // ο ##δ ##ο ##σ: simple case mapping, Σ -> σ (not the final ς, 19579);
      // st ##raße; àéîõü unknown.
      {"non-ASCII lower-casing", "ΟΔΟΣ Straße ÀÉÎÕÜ",
       {101, 1169, 29722, 29730, 29733, 2358, 27807, 100, 102}},
      {"İ lower-cases to i", "İstanbul", {101, 9960, 102}},
      // hi , there ! ( ok ) a . b
      {"ASCII punctuation", "Hi, there! (ok) a.b",
       {101, 7632, 1010, 2045, 999, 1006, 7929, 1007, 1037, 1012, 1038, 102}},
      // wait … really “ yes ” ¿ qué(unk) ? « non » 「 x 」
      {"Unicode punctuation", "wait…really“yes”¿qué? «non» 「x」",
       {101, 3524, 1529, 2428, 1523, 2748, 1524, 1094, 100, 1029, 1077, 2512, 1090, 1641, 1060, 1642,
        102}},
      // 5 ##€ (a currency symbol is no punctuation) $ 5 100 % a + b = c
      {"symbols", "5€ $5 100% a+b=c",
       {101, 1019, 30102, 1002, 1019, 2531, 1003, 1037, 1009, 1038, 1027, 1039, 102}},
      // well ##- ##k ##now ##n | - ##- ##- | a | - | b | - ##x
      {"hyphen stays inside words", "well-known --- a - b -x",
       {101, 2092, 29624, 2243, 19779, 2078, 1011, 29624, 29624, 1037, 1011, 1038, 1011, 2595, 102}},
      // Lower-cased first, so "[MASK]" is "[mask]", no special token any more:
      // [ cl ##s ] [ sep ] [ un ##k ] [ mask ] [ mask ] x [ mask ]
      {"special tokens after lower-casing", "[CLS] [SEP] [UNK] [MASK] [mask] x[MASK]",
       {101, 1031, 18856, 2015, 1033, 1031, 19802, 1033, 1031, 4895, 2243, 1033, 1031, 7308, 1033,
        1031, 7308, 1033, 1060, 1031, 7308, 1033, 102}},
      // una ##ffa ##ble playing
      {"continuation pieces", "unaffable playing", {101, 14477, 20961, 3468, 2652, 102}},
      // robot and snowman unknown; x ##q ##z ##j ##v
      {"unknown words", "🤖 ☃ xqzjv", {101, 100, 100, 1060, 4160, 2480, 3501, 2615, 102}},
      // tab, LF, CR, blank, U+00A0, U+3000, U+2003, U+202F (all Zs) separate a..i
      {"white-space kinds", "a\tb\nc\rd e\u00a0f\u3000g\u2003h\u202fi",
       {101, 1037, 1038, 1039, 1040, 1041, 1042, 1043, 1044, 1045, 102}},
      // VT, NEL (controls) and ZWSP (format) are no white space: three unknown words
      {"other controls are no white space", "a\vb a\u0085b a\u200bb", {101, 100, 100, 100, 102}},
      // 中 ##文 | 日 ##本 ##語: no splitting around CJK characters
      {"CJK", "中文 日本語", {101, 1746, 30387, 1864, 30402, 30476, 102}},
      // Invalid UTF-8: each bad byte is U+FFFD, a letter of an unknown word;
      // an overlong "/" (C0 AF) is no punctuation; x … then a cut-off sequence.
      {"invalid UTF-8", "a\xff" "b \xff \xc0\xaf x\xe2\x80\xa6\xe2\x80 \xed\xa0\x80",
       {101, 100, 100, 100, 1060, 1529, 100, 100, 102}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(lowerCased(), c.text), c.ids) << c.what;
}

TEST(WordPiece, WordLengthLimitCountsCodePoints) {
  std::string a100(100, 'a'), han100;
  for (int i = 0; i < 100; ++i) han100 += "中";
  // aaa ##aa ##aa ...: 100 letters are still split into pieces
  std::vector<std::int32_t> a = ids(lowerCased(), a100);
  ASSERT_EQ(a.size(), 52u);
  EXPECT_EQ(a[1], 13360);
  EXPECT_EQ(a[2], 11057);
  // 中 ##中 x 99: 100 code points in 300 bytes
  std::vector<std::int32_t> han = ids(lowerCased(), han100);
  ASSERT_EQ(han.size(), 102u);
  EXPECT_EQ(han[1], 1746);
  EXPECT_EQ(han[2], 30272);
  EXPECT_EQ(han[100], 30272);
  // one code point more: [UNK]
  EXPECT_EQ(ids(lowerCased(), a100 + "a"), (std::vector<std::int32_t>{101, 100, 102}));
  EXPECT_EQ(ids(lowerCased(), han100 + "中"), (std::vector<std::int32_t>{101, 100, 102}));
  EXPECT_EQ(ids(lowerCased(), "x " + a100 + "a."), (std::vector<std::int32_t>{101, 1060, 100, 1012, 102}));
}

TEST(WordPiece, WithoutLowerCasing) {
  // [MASK] stays whole; [mask] and x[MASK] are split; upper-case words are
  // unknown to the uncased vocabulary; [UNK][SEP] is no special word.
  EXPECT_EQ(ids(realTokenizer(false), "[MASK] [mask] x[MASK] Hello hello [UNK][SEP] [UNK]"),
            (std::vector<std::int32_t>{101, 103, 1031, 7308, 1033, 1060, 1031, 100, 1033, 100, 7592,
                                       1031, 100, 1033, 1031, 100, 1033, 100, 102}));
}

TEST(WordPiece, LengthCheck) {
  std::string at, over;
  for (int i = 0; i < 510; ++i) at += "a ";
  over = at + "a";
  EXPECT_EQ(ids(lowerCased(), at).size(), 512u);
  EXPECT_EQ(ids(lowerCased(), over).size(), 513u);
  const Encoding embedding = lowerCased().encode(over);
  ASSERT_FALSE(embedding);
  EXPECT_EQ(embedding.error(), "input sequence too long: 513 > 512");
}

TEST(WordPiece, MissingSpecialTokens) {
  struct Missing {
    Vocab vocab;
    std::string error;
  };
  const std::vector<Missing> cases = {
      {{{"a", 0}}, "the vocabulary has no \"[UNK]\" token"},
      {{{"[UNK]", 0}, {"[SEP]", 1}}, "the vocabulary has no \"[CLS]\" token"},
      {{{"[UNK]", 0}, {"[CLS]", 1}}, "the vocabulary has no \"[SEP]\" token"},
  };
  for (const Missing& m : cases) {
    Config config;
    config.maxPositions = 8;
    TextEncoder encoder(m.vocab, true, config, Weights{}, nullptr);
    const auto ids = encoder.tokenize("a");
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error(), m.error);
    const Encoding embedding = encoder.encode("a");
    ASSERT_FALSE(embedding);
    EXPECT_EQ(embedding.error(), m.error);
  }
}

TEST(WordPiece, SplitWordsReplacesInvalidBytes) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(splitWords("A\xff" "b \xc0\xaf", true),
            (std::vector<std::string>{"a" + fffd + "b", fffd + fffd}));
  EXPECT_EQ(splitWords("x\xe2\x80", false), (std::vector<std::string>{"x" + fffd + fffd}));
  EXPECT_EQ(splitWords("Don't STOP-me!", true),
            (std::vector<std::string>{"don", "'", "t", "stop-me", "!"}));
}

}  // namespace
}  // namespace ostrel::bert
