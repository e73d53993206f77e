// Deeply nested input: the outline walk, its JSON form, the release of the
// outline and the dump walk keep their own work lists instead of recursing.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "cmd/bridge/outline.h"
#include "cmd/bridge/syntax.h"
#include "cmd/bridge/tests/test_util.h"

extern "C" const TSLanguage* tree_sitter_cpp();

namespace ostrel::bridge::testing {
namespace {

constexpr int kDepth = 100000;

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runs `fn` on a thread with a small stack, on which a walk that recursed
// once per level of the inputs below would overflow.
void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Deep, GoBlocksNestedHundredThousandDeep) {
  // Bare blocks pass through: the type at the bottom belongs to the function.
  const std::string source =
      "package p\nfunc f() {\n" + repeat("{", kDepth) + "\ntype T int\n" + repeat("}", kDepth) + "\n}\n";
  EXPECT_EQ(parseText("deep/a.go", source),
            "[\n  {\n    \"type\": \"function\",\n    \"name\": \"f\",\n    \"start_line\": 2,\n"
            "    \"end_line\": 6,\n    \"children\": [\n      {\n        \"type\": \"type\",\n"
            "        \"name\": \"T\",\n        \"start_line\": 4,\n        \"end_line\": 4\n      }\n    ]\n"
            "  }\n]\n");
}

TEST(Deep, CBlocksNestedHundredThousandDeep) {
  const std::string source = "int f(void) {" + repeat("{", kDepth) + repeat("}", kDepth) + "}\nint g;\n";
  EXPECT_EQ(parseText("deep/a.c", source),
            "[\n  {\n    \"type\": \"function\",\n    \"name\": \"f\",\n    \"start_line\": 1,\n"
            "    \"end_line\": 1\n  }\n]\n");
}

// Inputs on which the parser's error recovery once freed a subtree twice and
// corrupted the heap. Which outline the recovery yields is the runtime's
// own choice; what matters is a complete, repeatable result.
TEST(Deep, BrokenNestingBeyondTheParserStackDepth) {
  const std::string oneFunction =
      "[\n  {\n    \"type\": \"function\",\n    \"name\": \"f\",\n    \"start_line\": 1,\n"
      "    \"end_line\": 1\n  }\n]\n";
  struct Case {
    std::string name;
    std::string source;
    std::string outline;
  };
  const Case cases[] = {
      // Empty function bodies nested 16,385 deep (16,384 never failed).
      {"deep/nested.sh", repeat("f(){ ", 16385) + repeat("}", 16385), oneFunction},
      {"deep/unclosed.js", repeat("function a(){", 20000), "null\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseText(c.name, c.source), c.outline) << c.name;
  }
}

TEST(Deep, NamespacesNestedHundredThousandDeep) {
  const std::string source = repeat("namespace a {\n", kDepth) + repeat("}", kDepth) + "\n";
  Syntax syntax;
  ASSERT_TRUE(syntax.parse(tree_sitter_cpp(), source));
  std::vector<NodeInfo> outline = extractNodes(syntax.root(), source, "cpp");
  int depth = 0;
  const std::vector<NodeInfo>* level = &outline;
  while (!level->empty()) {
    ASSERT_EQ(level->size(), 1u);
    const NodeInfo& n = level->front();
    ASSERT_EQ(n.Type, "namespace");
    ASSERT_EQ(n.StartLine, depth + 1);
    ASSERT_EQ(n.EndLine, kDepth + 1);
    level = &n.Children;
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  // Leaving scope releases all levels of the outline without recursion.
}

TEST(Deep, WalksAndJsonOnASmallStack) {
  // 2,000 levels: small enough for the listing and the JSON (whose size
  // grows with the square of the depth), deep enough to overflow 128 KiB
  // if any step took a stack frame per level.
  constexpr int depth = 2000;
  const std::string cpp = repeat("namespace a {\n", depth) + repeat("}", depth) + "\n";
  const std::string py = "x = " + repeat("(", depth) + "1" + repeat(")", depth) + "\n";
  Outcome parsed;
  Outcome dumped;
  std::size_t count = 0;
  onSmallStack([&] {
    parsed = runParse(writeFile("deep/b.cpp", cpp));
    dumped = runDump(writeFile("deep/b.py", py));
    Syntax syntax;
    if (syntax.parse(tree_sitter_cpp(), cpp)) {
      std::vector<NodeInfo> outline = extractNodes(syntax.root(), cpp, "cpp");
      count = outline.size();  // released here, level by level
    }
  });
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(parsed.error, std::nullopt);
  // The deepest line is the first member of the innermost record, at four
  // blanks per level; the document ends with its closing bracket.
  std::size_t deepest = 0;
  std::string deepestLine;
  for (std::size_t pos = 0; pos < parsed.out.size();) {
    std::size_t end = parsed.out.find('\n', pos);
    std::size_t indent = parsed.out.find_first_not_of(' ', pos) - pos;
    if (indent > deepest) {
      deepest = indent;
      deepestLine = parsed.out.substr(pos + indent, end - pos - indent);
    }
    pos = end + 1;
  }
  EXPECT_EQ(deepest, 4u * depth);
  EXPECT_EQ(deepestLine, "\"type\": \"namespace\",");
  EXPECT_EQ(parsed.out.substr(parsed.out.size() - 4), "}\n]\n");
  ASSERT_EQ(dumped.error, std::nullopt);
  // module, expression_statement, assignment, identifier, then one
  // parenthesized_expression per level and the integer at the bottom.
  const std::string bottom = std::string(2 * (3 + depth), ' ') + "integer [0-0]\n";
  EXPECT_EQ(dumped.out.substr(dumped.out.size() - bottom.size()), bottom);
}

}  // namespace
}  // namespace ostrel::bridge::testing
