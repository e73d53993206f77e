// The dump command: the listing of named nodes and its errors.
#include <gtest/gtest.h>

#include "cmd/bridge/extension.h"
#include "cmd/bridge/syntax.h"
#include "cmd/bridge/tests/test_util.h"

namespace ostrel::bridge::testing {
namespace {

// Rows are zero-based line numbers. A trailing line feed puts the root's end on the row after the
// last line, so this six-line source gives [0-6]. Only named nodes appear, two blanks deeper per
// level, and keyword tokens such as "func" are left out.
TEST(Dump, GoListing) {
  EXPECT_EQ(dumpText("dump/main.go", "package main\n\n// c\nfunc main() {\n\tx := 1\n}\n"),
            "source_file [0-6]\n"
            "  package_clause [0-0]\n"
            "    package_identifier [0-0]\n"
            "  comment [2-2]\n"
            "  function_declaration [3-5]\n"
            "    identifier [3-3]\n"
            "    parameter_list [3-3]\n"
            "    block [3-5]\n"
            "      short_var_declaration [4-4]\n"
            "        expression_list [4-4]\n"
            "          identifier [4-4]\n"
            "        expression_list [4-4]\n"
            "          int_literal [4-4]\n");
}

TEST(Dump, PythonListing) {
  const std::string expected =
      "module [0-2]\n"
      "  function_definition [0-1]\n"
      "    identifier [0-0]\n"
      "    parameters [0-0]\n"
      "    block [1-1]\n"
      "      return_statement [1-1]\n"
      "        integer [1-1]\n";
  EXPECT_EQ(dumpText("dump/f.py", "def f():\n    return 1\n"), expected);
  // Only line feeds start a row: CR LF gives the same rows.
  EXPECT_EQ(dumpText("dump/crlf.py", "def f():\r\n    return 1\r\n"), expected);
}

// The HTML before the PHP opening tag appears as a text node spanning rows 0 to 1.
TEST(Dump, PhpListing) {
  EXPECT_EQ(dumpText("dump/a.php", "<p>\n<?php\nclass A {\n  function f() {}\n}\n"),
            "program [0-5]\n"
            "  text [0-1]\n"
            "  php_tag [1-1]\n"
            "  class_declaration [2-4]\n"
            "    name [2-2]\n"
            "    declaration_list [2-4]\n"
            "      method_declaration [3-3]\n"
            "        name [3-3]\n"
            "        formal_parameters [3-3]\n"
            "        compound_statement [3-3]\n");
}

// The extension runs from the last dot of the final path component and is lower-cased. A whole
// name ".py" counts as an extension, "name." gives ".", and no dot gives an empty one. Backslashes
// also end a component, as lib.d\readme shows.
TEST(Dump, EmptyFilesAndExtensions) {
  const std::pair<std::string, std::string> cases[] = {
      {"dump/empty.py", "module [0-0]\n"},
      {"dump/empty.go", "source_file [0-0]\n"},
      {"dump/empty.php", "program [0-0]\n"},
      {"dump/Main.GO", "source_file [0-0]\n"},
      {"dump/tool.Py", "module [0-0]\n"},
      {"dump/index.PHP", "program [0-0]\n"},
      {"dump/archive.tar.py", "module [0-0]\n"},
      {"dump/x/.py", "module [0-0]\n"},
      {"dump/notes.txt", "error: unsupported: .txt"},
      {"dump/lib.C", "error: unsupported: .c"},
      {"dump/a.js", "error: unsupported: .js"},
      {"dump/Makefile", "error: unsupported: "},
      {"dump/lib.d/readme", "error: unsupported: "},
      {"dump/lib.d\\readme", "error: unsupported: "},
      {"dump/name.", "error: unsupported: ."},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(dumpText(name, ""), expected) << name;

  // The open error comes before the extension check, although .txt is unsupported.
  const std::string missing = tempDir() + "/dump/none/notes.txt";
  Outcome o = runDump(missing);
  EXPECT_EQ(o.error, "open " + missing + ": no such file or directory");
  EXPECT_EQ(o.out, "");
}

TEST(Dump, SyntaxErrorsAreListed) {
  // A syntax error and the invalid byte 0xff still give a full listing with an ERROR node. rfind
  // from position 0 tests only for the prefix.
  std::string out = dumpText("dump/broken.py", "def f(:\n    pass\nx = \xff\n");
  EXPECT_EQ(out.rfind("module [0-3]\n", 0), 0u) << out;
  EXPECT_NE(out.find("ERROR ["), std::string::npos) << out;
}

// The listing as tree-sitter's own named-child operations give it, by
// recursion: the reference the command's cursor walk must agree with.
void reference(TSNode node, const std::string& indent, std::string& out) {
  // One row per node: type and start and end rows, indented by `indent`.
  out += indent + ts_node_type(node) + " [" + std::to_string(ts_node_start_point(node).row) + "-" +
         std::to_string(ts_node_end_point(node).row) + "]\n";
  for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i)
    reference(ts_node_named_child(node, i), indent + "  ", out);
}

TEST(Dump, AgreesWithNamedChildOperations) {
  const std::string fixtures = std::string(OSTREL_SOURCE_DIR) + "/cmd/bridge/tests/fixtures/";
  std::vector<std::pair<std::string, std::string>> sources;
  for (const char* name : {"go.go", "python.py", "php.php"}) sources.emplace_back(name, readAll(fixtures + name));
  sources.emplace_back("broken.py", "class A(:\n  def f(self) ]]:\n    return {1: [2,\nx = '''\n");
  sources.emplace_back("broken.go", "package p\nfunc f( {\n\tgo func() { x := <- }\n}\ntype T struct { a b c }\n");
  sources.emplace_back("broken.php", "<b><?php function f($x { echo \"$x {$y[\"; ?></b><?= 1 ?>");
  for (const auto& [name, source] : sources) {
    Syntax syntax;
    // The grammar is picked through the same extension rules the command uses, so both walks parse
    // with one grammar.
    ASSERT_TRUE(syntax.parse(dumpGrammar(fileExtension(name)), source));
    std::string expected;
    reference(syntax.root(), "", expected);
    EXPECT_EQ(dumpText("ref/" + name, source), expected) << name;
  }
}

}  // namespace
}  // namespace ostrel::bridge::testing
