// The declaration outline and its JSON form, through the parse command.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string_view>

#include "cmd/bridge/extension.h"
#include "cmd/bridge/outline.h"
#include "cmd/bridge/syntax.h"
#include "cmd/bridge/tests/test_util.h"

namespace ostrel::bridge::testing {
namespace {

namespace fs = std::filesystem;

// One fixture per language in this folder: a source file and, next to it
// with ".json" added, the exact output of parse. Every file there belongs to
// such a pair, and the pairs cover every language that parse reads.
const fs::path kFixtures = fs::path(OSTREL_SOURCE_DIR) / "cmd/bridge/tests/fixtures";

TEST(Outline, LanguageFixtures) {
  std::set<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(kFixtures)) files.insert(entry.path().filename());
  std::set<std::string_view> languages;
  for (const std::string& name : files) {
    if (name.ends_with(".json")) {
      EXPECT_TRUE(files.contains(name.substr(0, name.size() - 5))) << name << " expects the output of a missing source";
      continue;
    }
    SCOPED_TRACE(name);
    const std::optional<Grammar> grammar = parseGrammar(fileExtension(name));
    ASSERT_TRUE(grammar) << "not a source that parse reads";
    languages.insert(grammar->languageKey);
    ASSERT_TRUE(files.contains(name + ".json")) << "no expected output";
    const Outcome o = runParse((kFixtures / name).string());
    EXPECT_EQ(o.error, std::nullopt);
    EXPECT_EQ(o.out, readAll(kFixtures / (name + ".json")));
  }
  EXPECT_EQ(languages, (std::set<std::string_view>{"bash", "c", "cpp", "css", "go", "html", "javascript", "php",
                                                   "python", "rust", "typescript"}));
}

// A compact view of an outline: "kind name start-end", children in braces.
std::string shape(const std::vector<NodeInfo>& list) {
  std::string s;
  for (const NodeInfo& n : list) {
    if (!s.empty()) s += ", ";
    s += n.Type + " " + n.Name + " " + std::to_string(n.StartLine) + "-" + std::to_string(n.EndLine);
    if (!n.Children.empty()) s += " {" + shape(n.Children) + "}";
  }
  return s;
}

// The outline of `source` read as a file named `name`, straight from the walk.
std::string shapeOf(const std::string& name, const std::string& source) {
  auto grammar = parseGrammar(fileExtension(name));
  if (!grammar) return "no grammar";
  Syntax syntax;
  if (!syntax.parse(grammar->language, source)) return "parse failed";
  return shape(extractNodes(syntax.root(), source, grammar->languageKey));
}

TEST(Outline, SixteenLineClassWithOneMethod) {
  EXPECT_EQ(parseText("layout/a.py", "class A:\n    def f(self):\n        pass\n"),
            "[\n"
            "  {\n"
            "    \"type\": \"class\",\n"
            "    \"name\": \"A\",\n"
            "    \"start_line\": 1,\n"
            "    \"end_line\": 3,\n"
            "    \"children\": [\n"
            "      {\n"
            "        \"type\": \"function\",\n"
            "        \"name\": \"f\",\n"
            "        \"start_line\": 2,\n"
            "        \"end_line\": 3\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "]\n");
}

TEST(Outline, EmptyOutlinesPrintNull) {
  const std::pair<std::string, std::string> cases[] = {
      {"empty/a.py", ""},
      {"empty/b.py", "# only a comment\nx = 1\n"},
      {"empty/c.go", "package main\n"},
      {"empty/d.html", "<html><body><script>function f() {}</script></body></html>\n"},
      {"empty/e.htm", ""},
      {"empty/f.h", "#ifndef F_H\n#define F_H\nint f(void) { return 0; }\n#endif\n"},
  };
  for (const auto& [name, source] : cases) EXPECT_EQ(parseText(name, source), "null\n") << name;
}

TEST(Outline, EscapesNamesInJson) {
  // The impl's name is its type as written: generic brackets, a reference,
  // a string with a byte that is not UTF-8 and a U+2028 line separator.
  EXPECT_EQ(parseText("esc/a.rs", "impl<'a> Tr for &'a Vec<u8> {}\nimpl Foo<{ \"\xff\xe2\x80\xa8\\\"\" }> {}\n"),
            "[\n"
            "  {\n"
            "    \"type\": \"impl\",\n"
            "    \"name\": \"\\u0026'a Vec\\u003cu8\\u003e\",\n"
            "    \"start_line\": 1,\n"
            "    \"end_line\": 1\n"
            "  },\n"
            "  {\n"
            "    \"type\": \"impl\",\n"
            "    \"name\": \"Foo\\u003c{ \\\"\\ufffd\\u2028\\\\\\\"\\\" }\\u003e\",\n"
            "    \"start_line\": 2,\n"
            "    \"end_line\": 2\n"
            "  }\n"
            "]\n");
}

TEST(Outline, SyntaxErrorsAndInvalidUtf8NeverFail) {
  // The broken stretch is skipped; what stands around it is listed.
  EXPECT_EQ(shapeOf("err/a.c", "int a(void) { return 0; }\nint x = ;;; }}\nint b(void) { return 1; }\n"),
            "function a 1-1, function b 3-3");
  EXPECT_EQ(parseText("err/b.py", "def a():\n    pass\n\n)))(((\n\ndef b():\n    pass\n"), "null\n");
  EXPECT_EQ(parseText("err/c.go", "}}}{{{ package"), "null\n");
  EXPECT_EQ(parseText("err/d.c", "\xff\xfe\x00\x01 int f(void) { return 0; }\n").rfind("error", 0), std::string::npos);
  EXPECT_EQ(parseText("err/e.js", std::string("function \xc3(", 12)).rfind("error", 0), std::string::npos);
  EXPECT_EQ(parseText("err/f.py", "\xff\xff\n"), "null\n");
}

// The rules through extractNodes itself, for what the fixtures leave out.
TEST(Outline, RecordsAndNesting) {
  auto run = parseText;
  // Decorated definitions keep their own lines, at the level where they stand.
  EXPECT_EQ(run("rules/a.py", "@d\n@e\ndef f():\n    pass\n"),
            "[\n  {\n    \"type\": \"function\",\n    \"name\": \"f\",\n    \"start_line\": 3,\n"
            "    \"end_line\": 4\n  }\n]\n");
  // A record without children has no "children" member; the output ends in
  // one line feed.
  std::string out = run("rules/b.go", "package p\nfunc F() {}\n");
  EXPECT_EQ(out.find("children"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 3), "\n]\n");
}

TEST(Outline, ExtractNodesShapes) {
  struct Case {
    const char* name;
    const char* source;
    const char* shape;
  };
  const Case cases[] = {
      // Go methods stay at the top level, named by the method.
      {"s/a.go", "package p\ntype T int\nfunc (t T) M() {}\n", "type T 2-2, method M 3-3"},
      // C++: a namespace's declarations are its children; nested namespaces nest.
      {"s/b.cpp", "namespace a {\nnamespace b {\nvoid f() {}\n}\n}\n", "namespace a 1-5 {namespace b 2-4 {function f 3-3}}"},
      // PHP: statement namespace keeps what follows at the top level; braced hides it.
      {"s/c.php", "<?php\nnamespace N;\nfunction f() {}\n", "function f 3-3"},
      {"s/d.php", "<?php\nnamespace N {\nfunction f() {}\n}\n", ""},
      // Bash functions inside functions nest.
      {"s/e.sh", "a() {\n  b() {\n    c() { :; }\n  }\n}\n", "function a 1-5 {function b 2-4 {function c 3-3}}"},
      // Rust: a declaration inside a function body nests under it.
      {"s/f.rs", "fn a() {\n    mod m {\n        fn b() {}\n    }\n}\n", "function a 1-5 {module m 2-4 {function b 3-3}}"},
      // Python: nested classes and functions to any depth.
      {"s/g.py", "class A:\n  class B:\n    def f():\n      def g(): pass\n",
       "class A 1-4 {class B 2-4 {function f 3-4 {function g 4-4}}}"},
      // A Python file with CR LF line ends counts lines the same way.
      {"s/h.py", "def f():\r\n    pass\r\n\r\ndef g():\r\n    pass\r\n", "function f 1-2, function g 4-5"},
  };
  for (const Case& c : cases) EXPECT_EQ(shapeOf(c.name, c.source), c.shape) << c.name;
}

}  // namespace
}  // namespace ostrel::bridge::testing
