// The extension rule and the grammar tables of parse and dump.
#include <gtest/gtest.h>

#include "cmd/bridge/extension.h"
#include "cmd/bridge/syntax.h"
#include "cmd/bridge/tests/test_util.h"

extern "C" {
// Grammar entry points with C linkage; the tests compare the pointers they return with the ones
// parseGrammar and dumpGrammar choose.
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_bash();
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_rust();
}

namespace ostrel::bridge::testing {
namespace {

TEST(FileExtension, Cases) {
  // fileExtension gives the last component's text from its last dot on, lower-cased, with slash
  // and backslash both ending a component: "a/.b.c/" has an empty last component, so it gives "",
  // while ".py" and "trailing." give ".py" and ".".
  const std::pair<std::string, std::string> cases[] = {
      {"MAIN.PY", ".py"},
      {"lib.C", ".c"},
      {"lib.H", ".h"},
      {"src/app.tsx", ".tsx"},
      {"notes.TXT", ".txt"},
      {"Makefile", ""},
      {"", ""},
      {"trailing.", "."},
      {"old.src/Makefile", ""},
      {"old.src\\Makefile", ""},
      {"dir\\file.Go", ".go"},
      {"archive.tar.py", ".py"},
      {".py", ".py"},
      {".bash", ".bash"},
      {"a/.b.c/", ""},
      {"x.PÝ", ".pý"},           // Unicode lower-casing
      {"x.\xC0Z", ".\xC0z"},     // invalid UTF-8 kept as it is
  };
  // Streaming the path into the failure message makes a failing row name itself.
  for (const auto& [path, ext] : cases) EXPECT_EQ(fileExtension(path), ext) << path;
}

TEST(GrammarTable, Parse) {
  struct Case {
    const char* path;
    const TSLanguage* language;
    const char* key;
  };
  // Upper-case names map like lower-case ones because fileExtension folds the case before the
  // table lookup; each row checks both the grammar pointer and the language key.
  const Case cases[] = {
      {"MAIN.PY", tree_sitter_python(), "python"},
      {"lib.C", tree_sitter_c(), "c"},
      {"lib.H", tree_sitter_c(), "c"},
      {"a.cc", tree_sitter_cpp(), "cpp"},
      {"a.CPP", tree_sitter_cpp(), "cpp"},
      {"a.cxx", tree_sitter_cpp(), "cpp"},
      {"a.hpp", tree_sitter_cpp(), "cpp"},
      {"a.go", tree_sitter_go(), "go"},
      {"a.js", tree_sitter_javascript(), "javascript"},
      {"view.jsx", tree_sitter_javascript(), "javascript"},
      {"a.ts", tree_sitter_typescript(), "typescript"},
      {"view.tsx", tree_sitter_typescript(), "typescript"},
      {"a.rs", tree_sitter_rust(), "rust"},
      {"a.sh", tree_sitter_bash(), "bash"},
      {"a.bash", tree_sitter_bash(), "bash"},
      {"a.css", tree_sitter_css(), "css"},
      {"a.php", tree_sitter_php(), "php"},
      {"a.htm", tree_sitter_html(), "html"},
      {"a.HTML", tree_sitter_html(), "html"},
      {"archive.tar.py", tree_sitter_python(), "python"},
      {".py", tree_sitter_python(), "python"},
  };
  for (const Case& c : cases) {
    auto g = parseGrammar(fileExtension(c.path));
    ASSERT_TRUE(g) << c.path;
    EXPECT_EQ(g->language, c.language) << c.path;
    EXPECT_EQ(g->languageKey, c.key) << c.path;
  }
  // Near relatives of accepted extensions, such as .hh, .mjs, .pyi and .scss, are refused, as are
  // "" and ".", so the table matches exact strings only.
  for (const char* ext : {".hh", ".hxx", ".mjs", ".cjs", ".pyi", ".zsh", ".scss", ".phtml", ".xhtml", ".txt", "", "."})
    EXPECT_FALSE(parseGrammar(ext)) << ext;
}

// dumpGrammar accepts fewer extensions than parseGrammar: of these only Go, Python and PHP give a
// grammar, while C, JavaScript, Rust, TypeScript and HTML give nullptr.
TEST(GrammarTable, Dump) {
  EXPECT_EQ(dumpGrammar(fileExtension("Main.GO")), tree_sitter_go());
  EXPECT_EQ(dumpGrammar(fileExtension("tool.Py")), tree_sitter_python());
  EXPECT_EQ(dumpGrammar(fileExtension("index.PHP")), tree_sitter_php());
  for (const char* ext : {".c", ".js", ".rs", ".ts", ".html", ".txt", "", "."}) EXPECT_EQ(dumpGrammar(ext), nullptr) << ext;
}

TEST(ParseCommand, ExtensionErrors) {
  // The message names the folded extension, so notes.TXT reports .txt and a name without one
  // reports an empty extension; nothing is written to the output.
  const std::pair<std::string, std::string> cases[] = {
      {"notes.TXT", "unsupported file extension: .txt"},
      {"Makefile", "unsupported file extension: "},
      {"name.", "unsupported file extension: ."},
      {"old.src/Makefile", "unsupported file extension: "},
      {"x.phtml", "unsupported file extension: .phtml"},
  };
  for (const auto& [name, message] : cases) {
    Outcome o = runParse(writeFile("ext/" + name, "x\n"));
    EXPECT_EQ(o.error, message) << name;
    EXPECT_EQ(o.out, "") << name;
  }
  // A backslash separates components too (the file itself has no dot).
  Outcome o = runParse(writeFile("ext/old.src\\Makefile", "x\n"));
  EXPECT_EQ(o.error, "unsupported file extension: ");
}

// The .txt extension would be refused too, but the open or read error is what comes back, so the
// file is read before its extension is checked.
TEST(ParseCommand, ReadErrorComesBeforeExtension) {
  const std::string missing = tempDir() + "/nowhere/notes.txt";
  Outcome o = runParse(missing);
  EXPECT_EQ(o.error, "open " + missing + ": no such file or directory");
  EXPECT_EQ(o.out, "");
  o = runParse(tempDir());  // a directory opens but cannot be read
  EXPECT_EQ(o.error, "read " + tempDir() + ": is a directory");
  o = runDump(missing);
  EXPECT_EQ(o.error, "open " + missing + ": no such file or directory");
}

// Folded names must act like their lower-case forms end to end: lib.C takes the C grammar and so
// differs from lib.cpp on the same text.
TEST(ParseCommand, CaseFoldedNamesPickTheirGrammar) {
  // C has no classes: under the C grammar the struct is listed, the class not.
  const std::string both = "struct S { int x; };\nclass K { };\n";
  EXPECT_EQ(parseText("case/lib.C", both), parseText("case/lib.c", both));
  EXPECT_NE(parseText("case/lib.C", both), parseText("case/lib.cpp", both));
  EXPECT_EQ(parseText("case/MAIN.PY", "def f(): pass\n"), parseText("case/main.py", "def f(): pass\n"));
  // TypeScript grammar for .tsx: the interface is listed.
  EXPECT_NE(parseText("case/view.tsx", "interface I { a: number }\n").find("\"interface\""), std::string::npos);
  // .jsx takes the JavaScript grammar, which does not list the interface that .tsx lists.
  EXPECT_EQ(parseText("case/view.jsx", "interface I { a: number }\n").find("\"interface\""), std::string::npos);
}

// The limit is 4294967295 bytes, the largest 32-bit unsigned value; one byte more is refused with
// both numbers in the message.
TEST(ParseSize, FourGibibytesIsRefused) {
  EXPECT_TRUE(checkParseSize(0));
  EXPECT_TRUE(checkParseSize(4294967295ull));
  const auto tooLarge = checkParseSize(4294967296ull);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error(), "file too large to parse: 4294967296 bytes (at most 4294967295)");
  EXPECT_FALSE(checkParseSize(1ull << 40));
}

}  // namespace
}  // namespace ostrel::bridge::testing
