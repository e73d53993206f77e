/*
 * Tests tokenize() by recording every (type, text) pair it hands to a sink, using the fallback
 * lexer and lexers looked up by name in the builtin registry. They check that line ends come out
 * as LF and invalid bytes as U+FFFD, and that joined tokens give back the text. They also cover
 * how pieces and line breaks merge into tokens, the treatment of overlong lines and of a leading
 * byte order mark, and the error for a definition that cannot be loaded.
 */
#include "platform/highlight/tokenize.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ostrel::highlight {

// Lets gtest print a TokenType by its dotted name in failure messages; it has to sit in the enum's
// own namespace, outside the anonymous one, for argument-dependent lookup to find it.
void PrintTo(TokenType type, std::ostream* os) { *os << tokenTypeName(type); }

namespace {

using Tokens = std::vector<std::pair<TokenType, std::string>>;

// Keeps every token in order; joined() concatenates their texts so a test can compare the whole
// output with the expected corrected text.
class Recorder : public TokenSink {
 public:
  void token(TokenType type, std::string_view text) override { tokens.emplace_back(type, text); }
  std::string joined() const {
    std::string s;
    for (const auto& t : tokens) s += t.second;
    return s;
  }
  Tokens tokens;
};

// A failed tokenize is reported as a test failure, and the tokens recorded so far are still
// returned.
Tokens run(const Lexer& lexer, std::string_view text) {
  Recorder r;
  EXPECT_TRUE(tokenize(lexer, text, r));
  return r.tokens;
}

const Lexer& lexerNamed(const std::string& name) {
  const Lexer* l = Registry::builtin().byName(name);
  EXPECT_NE(l, nullptr) << name;
  return *l;
}

bool hasToken(const Tokens& tokens, TokenType type, const std::string& text) {
  for (const auto& t : tokens) {
    if (t.first == type && t.second == text) return true;
  }
  return false;
}

constexpr auto T = TokenType::Text;

TEST(Tokenize, FallbackGivesOneTokenPerLineAndPerLineBreak) {
  const Lexer& f = fallbackLexer();
  EXPECT_EQ(run(f, "ab\ncd"), (Tokens{{T, "ab"}, {T, "\n"}, {T, "cd"}}));
  EXPECT_EQ(run(f, "ab\r\ncd\rx\n"), (Tokens{{T, "ab"}, {T, "\n"}, {T, "cd"}, {T, "\n"}, {T, "x"}, {T, "\n"}}));
  // LF and then CR LF are two line ends of two empty lines, and an empty line gives only its break
  // token, with no text token.
  EXPECT_EQ(run(f, "\n\r\n"), (Tokens{{T, "\n"}, {T, "\n"}}));
  // A lone 0xFF and a lead byte 0xC3 followed by 'b' each become one U+FFFD, and the line stays a
  // single token.
  EXPECT_EQ(run(f, "a\xFF\xC3" "b"), (Tokens{{T, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"}}));
  EXPECT_EQ(run(f, ""), Tokens{});
}

TEST(Tokenize, LibraryLexerKeepsTheTextAndTypesIt) {
  const Tokens tokens = run(lexerNamed("Python"), "def f(x):\r\n    return x + 0x1F  # hi\r\n");
  std::string joined;
  for (const auto& t : tokens) joined += t.second;
  EXPECT_EQ(joined, "def f(x):\n    return x + 0x1F  # hi\n");
  EXPECT_EQ(tokens.front(), (std::pair<TokenType, std::string>{TokenType::Keyword, "def"}));
  EXPECT_TRUE(hasToken(tokens, TokenType::KeywordControlFlow, "return"));
  EXPECT_TRUE(hasToken(tokens, TokenType::LiteralNumberHex, "0x1F"));
  // A line break goes with the token before it.
  EXPECT_TRUE(hasToken(tokens, TokenType::Comment, "# hi\n"));
}

TEST(Tokenize, HandsOnTokensLineByLine) {
  // The empty line inside the block comment gets the comment's type for its break. The final empty
  // line gets Text, and the break of "int b;" joins the ';' before it.
  const Tokens tokens = run(lexerNamed("C"), "int a; /* one\n\ntwo */ int b;\n\n");
  const Tokens want{
      {TokenType::KeywordType, "int"}, {T, " a"},     {TokenType::Operator, ";"},
      {T, " "},                        {TokenType::Comment, "/* one\n"},
      {TokenType::Comment, "\n"},      // an empty line inside the comment
      {TokenType::Comment, "two */"},  {T, " "},       {TokenType::KeywordType, "int"},
      {T, " b"},                       {TokenType::Operator, ";\n"},
      {T, "\n"},
  };
  EXPECT_EQ(tokens, want);
}

TEST(Tokenize, MapsCharacterOffsetsBackToBytes) {
  // The byte order mark, a character outside the BMP and an invalid byte
  // each shift UTF-16 offsets away from byte offsets.
  const Tokens tokens = run(lexerNamed("C"), "\xEF\xBB\xBFint s = \"\xF0\x9F\x98\x80\xFF\"; int n = 42;\n");
  std::string joined;
  for (const auto& t : tokens) joined += t.second;
  EXPECT_EQ(joined, "\xEF\xBB\xBFint s = \"\xF0\x9F\x98\x80\xEF\xBF\xBD\"; int n = 42;\n");
  EXPECT_TRUE(hasToken(tokens, TokenType::LiteralString, "\"\xF0\x9F\x98\x80\xEF\xBF\xBD\""));
  EXPECT_TRUE(hasToken(tokens, TokenType::LiteralNumberInteger, "42"));
}

TEST(Tokenize, PassesOverlongLinesOnAsPlainText) {
  // "int " plus kMaxHighlightedLine - 3 bytes is one byte over the limit, so the whole line and
  // its LF come out as one Text token.
  const std::string longLine = "int " + std::string(kMaxHighlightedLine - 3, 'x');
  const Tokens tokens = run(lexerNamed("C"), longLine + "\nint y;\n");
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens.front(), (std::pair<TokenType, std::string>{T, longLine + "\n"}));
  EXPECT_TRUE(hasToken(tokens, TokenType::KeywordType, "int"));  // the next line is highlighted

  // At exactly kMaxHighlightedLine bytes the line is still highlighted, because only a longer line
  // is passed on as plain text.
  const std::string limit = "int " + std::string(kMaxHighlightedLine - 4, 'x');
  EXPECT_EQ(run(lexerNamed("C"), limit).front(), (std::pair<TokenType, std::string>{TokenType::KeywordType, "int"}));
}

// An overlong line goes on with its line break as one plain-text token: the
// bytes as they stand when valid and ending in LF, else corrected.
TEST(Tokenize, OverlongLinesKeepTheLineEndAndCorrectInvalidBytes) {
  // Any one byte added to x makes a line one byte too long to highlight.
  const std::string x(kMaxHighlightedLine, 'x');
  struct Case {
    std::string text;
    std::string first;
  };
  // LF keeps the bytes as they stand. CR LF, a lone CR and an invalid byte each force a corrected
  // copy ending in LF. A last line with no break gets no LF, and a truncated 0xC3 becomes one
  // U+FFFD.
  const Case cases[] = {
      {x + "y\nint a;\n", x + "y\n"},
      {x + "y\r\nint a;\n", x + "y\n"},
      {x + "y\rint a;\n", x + "y\n"},
      {x + "\xFF\nint a;\n", x + "\xEF\xBF\xBD\n"},
      {x + "\xFF\r\nint a;\n", x + "\xEF\xBF\xBD\n"},
      {x + "y", x + "y"},
      {x + "\xC3", x + "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const Tokens tokens = run(lexerNamed("C"), c.text);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front(), (std::pair<TokenType, std::string>{T, c.first})) << c.text.substr(x.size());
    // Further tokens appear only when a following line "int a;" exists to be highlighted.
    EXPECT_EQ(tokens.size() > 1, c.text.ends_with("int a;\n")) << c.text.substr(x.size());
  }
}

// A byte order mark is a plain-text token of its own; the first line is
// tokenised as it would be without it. The fallback lexer keeps it as the
// first character of its line.
TEST(Tokenize, ByteOrderMarkStandsApart) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::pair<std::string, std::string> sources[] = {
      {"Python", "def f(): pass\n"},
      {"C", "#include <stdio.h>\nint x;\n"},
      {"Markdown", "# Title\n\ntext\n"},
      {"JSON", "{\"a\": [1, true]}\n"},
      {"JSON", "\n{}\n"},
      {"JSON", ""},
  };
  // Each expected list is a lone BOM token followed by the tokens of the same source without the
  // mark; for the empty JSON source that is the BOM token alone.
  for (const auto& [lexer, source] : sources) {
    Tokens want{{T, bom}};
    for (auto& t : run(lexerNamed(lexer), source)) want.push_back(t);
    EXPECT_EQ(run(lexerNamed(lexer), bom + source), want) << lexer << " " << source;
  }
  // The fallback path returns before any BOM handling, so the mark stays at the start of the first
  // line's text.
  EXPECT_EQ(run(fallbackLexer(), bom + "ab\n"), (Tokens{{T, bom + "ab"}, {T, "\n"}}));
  // Only at the very start.
  const Tokens later = run(lexerNamed("Python"), "x\n" + bom + "def f(): pass\n");
  EXPECT_FALSE(hasToken(later, TokenType::Keyword, "def"));
}

TEST(Tokenize, ReportsADefinitionThatCannotBeLoaded) {
  Lexer broken;
  broken.name = "Broken";
  broken.definition = "No Such Definition";
  Recorder r;
  // The definition check comes before any sink call, so a failure leaves the recorder empty.
  const auto done = tokenize(broken, "x\n", r);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cannot load the syntax definition \"No Such Definition\"");
  EXPECT_TRUE(r.tokens.empty());
}

TEST(Tokenize, EveryBuiltinLexerKeepsTheText) {
  // The text mixes several languages' syntax with a CR LF, a tab and an invalid byte; every lexer
  // must reproduce it with LF and U+FFFD in their place.
  const std::string text = "a = \"b\" # c /* d */\r\n<x y='1'>\t{[(0.5)]}\n\xFF\n\nend";
  const std::string want = "a = \"b\" # c /* d */\n<x y='1'>\t{[(0.5)]}\n\xEF\xBF\xBD\n\nend";
  for (const Lexer& lexer : Registry::builtin().lexers()) {
    Recorder r;
    ASSERT_TRUE(tokenize(lexer, text, r)) << lexer.name;
    EXPECT_EQ(r.joined(), want) << lexer.name;
  }
}

}  // namespace
}  // namespace ostrel::highlight
