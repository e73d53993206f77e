/*
 * Tests the lexer Registry's lookups by name, by file name and by content, along with shell-style
 * pattern matching and shebang parsing. Small registries built with lexer() give each lookup rule
 * a case that only it decides. The builtin tests fix the count, order and chosen lexers of the
 * shipped set.
 */
#include "platform/highlight/lexer.h"

#include <gtest/gtest.h>

namespace ostrel::highlight {
namespace {

// Builds a bare Lexer with priority 1 and no secondary patterns by default. Its analyse is left as
// default-constructed.
Lexer lexer(std::string name, std::vector<std::string> aliases, std::vector<std::string> patterns,
            float priority = 1, std::vector<std::string> secondary = {}) {
  Lexer l;
  l.name = std::move(name);
  l.aliases = std::move(aliases);
  l.patterns = std::move(patterns);
  l.priority = priority;
  l.secondaryPatterns = std::move(secondary);
  return l;
}

// Maps a null result to "(none)" so EXPECT_STREQ can compare it.
const char* nameOf(const Lexer* l) { return l ? l->name.c_str() : "(none)"; }

// A small registry whose keys overlap on purpose, so that each lookup step
// has a case that only it decides.
Registry fixture() {
  // Gamma, delta and Epsilon each clash with an alias of another lexer. Ext/File and
  // ExtLow/FileHigh pit an extension pattern against a file-name pattern at equal and at different
  // priorities. First and Second share the alias "dup".
  return Registry({
      lexer("Gamma", {}, {}),
      lexer("AliasGamma", {"Gamma"}, {}),
      lexer("delta", {}, {}),
      lexer("AliasDelta", {"DELTA"}, {}),
      lexer("Epsilon", {}, {}),
      lexer("AliasEpsilon", {"epsilon"}, {}),
      lexer("ZetaLexer", {"Zeta"}, {}),
      lexer("Alpha", {"al"}, {"*.alp", "Alphafile"}),
      lexer("Ext", {}, {"*.both"}, 1),
      lexer("File", {}, {"both"}, 1),
      lexer("ExtLow", {}, {"*.high"}, 1),
      lexer("FileHigh", {}, {"high"}, 2),
      lexer("First", {"dup"}, {}),
      lexer("Second", {"dup"}, {}),
  });
}

// The expected results fix the order: exact name, exact alias, lower-cased name, lower-cased
// alias, then the given string used as an extension or a file name against the patterns.
TEST(LexerByName, FollowsTheFiveSteps) {
  const Registry r = fixture();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Gamma", "Gamma"},            // 1: exact name before an equal alias
      {"AliasGamma", "AliasGamma"},  // 1
      {"DELTA", "AliasDelta"},       // 2: exact alias before the lower-cased name "delta"
      {"delta", "delta"},            // 1
      {"EPSILON", "Epsilon"},        // 3: lower-cased name before the lower-cased alias
      {"ePsIlOn", "Epsilon"},        // 3
      {"ZETA", "ZetaLexer"},         // 4: lower-cased alias
      {"zeta", "ZetaLexer"},         // 4
      {"al", "Alpha"},               // 2
      {"alp", "Alpha"},              // 5: as an extension
      {"Alphafile", "Alpha"},        // 5: as a file name
      {"both", "Ext"},               // 5: equal priority, the extension wins
      {"high", "FileHigh"},          // 5: the higher priority wins
      {"dup", "Second"},             // a shared key belongs to the later lexer
      {"nothing", "(none)"},
  };
  for (const auto& [given, want] : cases) EXPECT_STREQ(nameOf(r.byName(given)), want.c_str()) << given;
}

// A lookup uses only the last path element after "/", "\" or a drive colon, and trailing slashes
// are ignored. One backup suffix is stripped. Among lexers whose primary patterns match, the
// highest priority wins, then the earlier lexer. Secondary patterns count only when no primary
// pattern matches, which is why Hidden at priority 100 loses main.alp to Alpha.
TEST(LexerByFileName, MatchesTheLastPathElementWithBackupSuffixes) {
  const Registry r({
      lexer("Alpha", {}, {"*.alp"}),
      lexer("Make", {}, {"[Mm]akefile", "*.mk"}),
      lexer("Low", {}, {"*.h"}, 5),
      lexer("High", {}, {"*.h", "*.hh"}, 9),
      lexer("HighToo", {}, {"*.h"}, 9),
      lexer("Negative", {}, {"*.neg"}, -9),
      lexer("Second", {}, {"x.*"}, 1, {"*.sec"}),
      lexer("Hidden", {}, {}, 100, {"*.alp"}),
  });
  // "makefile.in" reaches "[Mm]akefile" after ".in" is stripped. "x.sec" matches Second's primary
  // pattern "x.*". "a.neg" shows that a negative priority still beats having no match.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"main.alp", "Alpha"},
      {"src/main.alp", "Alpha"},
      {"src\\main.alp", "Alpha"},
      {"C:main.alp", "Alpha"},
      {"dir/main.alp//", "Alpha"},
      {"main.alp~", "Alpha"},
      {"main.alp.bak", "Alpha"},
      {"main.alp.orig", "Alpha"},
      {"main.alp.dpkg-dist", "Alpha"},
      {"main.alp.rpmsave", "Alpha"},
      {"main.alp.in", "Alpha"},
      {"main.alp.bak~", "(none)"},  // one suffix only
      {"MAIN.ALP", "(none)"},       // case-sensitive
      {"Makefile", "Make"},
      {"makefile.in", "Make"},
      {"rules.mk", "Make"},
      {"x.h", "High"},              // highest priority, then the first
      {"a.neg", "Negative"},
      {"y.sec", "Second"},          // secondary patterns when no primary matches
      {"x.sec", "Second"},
      {"dir/", "(none)"},
  };
  for (const auto& [path, want] : cases) EXPECT_STREQ(nameOf(r.byFileName(path)), want.c_str()) << path;
}

// The whole text must match. "?" takes one UTF-8 character, such as the two-byte é. A class
// accepts ranges and "^" negation, and a leading "]" is literal. An unclosed "[" matches itself.
// "*" may match nothing, and case matters.
TEST(MatchPattern, IsAWholeShellStyleMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const std::vector<Case> cases{
      {"*.py", "a.py", true},      {"*.py", "a.pyc", false},   {"*.py", ".py", true},
      {"?.c", "a.c", true},        {"?.c", "ab.c", false},     {"?.c", "\xC3\xA9.c", true},
      {"*.[ch]", "x.h", true},     {"*.[ch]", "x.o", false},   {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},     {"[^a-c]x", "dx", true},    {"[^a-c]x", "ax", false},
      {"[]]x", "]x", true},        {"[x", "[x", true},         {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},  {"*", "", true},            {"", "", true},
      {"Makefile", "makefile", false}, {"*.PL", "x.PL", true}, {"*~", "a~", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPattern(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// Each analyse returns its score when its needle is present and 0 otherwise. "cb" scores 0.9 for
// both B and C, and the earlier B wins. "z" scores 0 everywhere and yields no lexer, and the lexer
// with no analyser is never chosen.
TEST(LexerByContent, HighestScoreWinsEarlierOnTies) {
  auto scored = [](std::string name, double score, std::string_view needle) {
    Lexer l = lexer(std::move(name), {}, {});
    l.analyse = [score, needle](std::string_view text) { return text.find(needle) != std::string_view::npos ? score : 0.0; };
    return l;
  };
  const Registry r({scored("A", 0.5, "a"), scored("B", 0.9, "b"), scored("C", 0.9, "c"), lexer("NoAnalyser", {}, {})});
  EXPECT_STREQ(nameOf(r.byContent("a")), "A");
  EXPECT_STREQ(nameOf(r.byContent("ab")), "B");
  EXPECT_STREQ(nameOf(r.byContent("cb")), "B");
  EXPECT_STREQ(nameOf(r.byContent("c")), "C");
  EXPECT_STREQ(nameOf(r.byContent("z")), "(none)");
}

// The interpreter is the base name of the program after "#!". A leading UTF-8 byte order mark and
// spaces are allowed. After env, its options and -S assignments are skipped, and version suffixes
// stay. An empty string means "#!" is not the first thing in the text or names nothing.
TEST(Shebang, NamesTheInterpreter) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"#!/usr/bin/python3\nx", "python3"},
      {"#!/usr/bin/env python3.11 -u\n", "python3.11"},
      {"#! /bin/sh\n", "sh"},
      {"#!/usr/bin/env -S VAR=1 node --flag\n", "node"},
      {"\xEF\xBB\xBF#!/bin/bash", "bash"},
      {"#!\n", ""},
      {"# !/bin/sh\n", ""},
      {"x\n#!/bin/sh\n", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(shebangInterpreter(text), want) << text;
}

// The names must strictly ascend, so the shipped set is sorted with no duplicates. The fallback
// lexer stays out of name lookup.
TEST(BuiltinRegistry, HasOneLexerPerVisibleDefinition) {
  const Registry& r = Registry::builtin();
  EXPECT_EQ(r.lexers().size(), 347u);
  for (std::size_t i = 1; i < r.lexers().size(); ++i) EXPECT_LT(r.lexers()[i - 1].name, r.lexers()[i].name);
  EXPECT_EQ(fallbackLexer().name, "fallback");
  EXPECT_EQ(r.byName("fallback"), nullptr);
}

// Lookup is case-insensitive even beyond ASCII, and short aliases and file names such as PKGBUILD
// resolve too.
TEST(BuiltinRegistry, FindsLexersByNameAndAlias) {
  const Registry& r = Registry::builtin();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Python", "Python"}, {"python", "Python"}, {"PYTHON", "Python"}, {"pYthon", "Python"},
      {"py", "Python"},     {"python3", "Python"}, {"sh", "Bash"},       {"shell", "Bash"},
      {"js", "JavaScript"}, {"ts", "TypeScript"},  {"c++", "C++"},       {"cpp", "C++"},
      {"golang", "Go"},     {"rs", "Rust"},        {"yml", "YAML"},      {"md", "Markdown"},
      {"pyw", "Python"},    {"h", "C"},            {"hh", "C++"},        {"PKGBUILD", "Bash"},
      // Lower-cased by the Unicode simple case mapping: KELVIN SIGN is "k".
      {"\u212Aotlin", "Kotlin"}, {"\u212AT", "Kotlin"},
  };
  for (const auto& [given, want] : cases) EXPECT_STREQ(nameOf(r.byName(given)), want.c_str()) << given;
  EXPECT_EQ(r.byName("no-such-lexer"), nullptr);
}

// File-name matching stays case-sensitive and strips backup suffixes in the shipped set as in the
// small registry.
TEST(BuiltinRegistry, FindsLexersByFileName) {
  const Registry& r = Registry::builtin();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"main.py", "Python"},   {"main.py~", "Python"},  {"main.py.bak", "Python"}, {"main.py.orig", "Python"},
      {"main.py.in", "Python"}, {"src\\main.py", "Python"}, {"src/main.py", "Python"}, {"MAIN.PY", "(none)"},
      {"x.c", "C"},            {"x.h", "C++"},          {"x.cpp", "C++"},         {"x.sh", "Bash"},
      {"x.rs", "Rust"},        {"x.go", "Go"},          {"Makefile", "Makefile"}, {"x.php", "PHP (HTML)"},
      {"x.unknownext", "(none)"},
  };
  for (const auto& [path, want] : cases) EXPECT_STREQ(nameOf(r.byFileName(path)), want.c_str()) << path;
}

// Shebangs decide scripts. An HTML doctype outranks an XML declaration that comes before it, and
// plain or empty text matches nothing.
TEST(BuiltinRegistry, FindsLexersByContent) {
  const Registry& r = Registry::builtin();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"#!/usr/bin/env python3\nprint(1)\n", "Python"},
      {"#!/bin/sh\necho\n", "Bash"},
      {"#!/bin/bash\n", "Bash"},
      {"#!/usr/bin/zsh\n", "Zsh"},
      {"#!/usr/bin/perl -w\n", "Perl"},
      {"#!/usr/bin/env ruby\n", "Ruby"},
      {"#!/usr/bin/env node\n", "JavaScript"},
      {"#!/usr/bin/php\n<?php echo 1;\n", "PHP (HTML)"},
      {"<html><?php echo 1; ?></html>", "PHP (HTML)"},
      {"<?xml version=\"1.0\"?>\n<a/>", "XML"},
      {"<!DOCTYPE html>\n<p>", "HTML"},
      {"\n<HTML lang=en>", "HTML"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE html PUBLIC \"x\">\n<html>", "HTML"},
      {"x = 1\n", "(none)"},
      {"", "(none)"},
  };
  for (const auto& [text, want] : cases) EXPECT_STREQ(nameOf(r.byContent(text)), want.c_str()) << text;
}

}  // namespace
}  // namespace ostrel::highlight
