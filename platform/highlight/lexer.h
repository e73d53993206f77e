// Lexers and the lexer registry with its lookups by name, file name and content.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel::highlight {

// Scores how well a text suits a lexer, from 0 (not at all) to 1.
using Analyser = std::function<double(std::string_view text)>;

struct Lexer {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<std::string> patterns;           // primary file-name patterns
  std::vector<std::string> secondaryPatterns;  // tried when no primary one matches
  float priority = 1;                          // the higher wins
  Analyser analyse;                            // may be empty
  std::string definition;                      // the library's syntax definition; empty for none
};

// The plain-text lexer used when no other is found.
const Lexer& fallbackLexer();

class Registry {
 public:
  explicit Registry(std::vector<Lexer> lexers);

  // One lexer per valid, non-hidden syntax definition of the library, ordered by name.
  static const Registry& builtin();

  const std::vector<Lexer>& lexers() const { return lexers_; }

  // Each returns nullptr when nothing is found.
  const Lexer* byName(const std::string& name) const;
  const Lexer* byFileName(std::string_view path) const;
  const Lexer* byContent(std::string_view text) const;

 private:
  const Lexer* byPatterns(std::string_view base, bool secondary) const;

  std::vector<Lexer> lexers_;
  std::unordered_map<std::string, std::size_t> names_;
  std::unordered_map<std::string, std::size_t> aliases_;
};

// The last element of a path: trailing "/" and "\" and a drive prefix
// dropped, then everything up to the last "/" or "\".
std::string_view lastPathElement(std::string_view path);

// Whole-string shell-style match: "*", "?", "[a-z]", "[^...]"; no escapes,
// case-sensitive; works on characters (UTF-8 sequences), not bytes.
bool matchPattern(std::string_view pattern, std::string_view text);

// Lowers ASCII letters.
std::string lowerAscii(std::string_view s);

// The interpreter named on a "#!" first line ("python3" for
// "#!/usr/bin/env python3"), or empty.
std::string shebangInterpreter(std::string_view text);

}  // namespace ostrel::highlight
