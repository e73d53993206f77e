#include <algorithm>
#include <vector>

#include "cmd/bridge/commands.h"
#include "cmd/bridge/extension.h"
#include "cmd/bridge/syntax.h"
#include "platform/file/file.h"
#include "platform/file/output.h"

namespace ostrel::bridge {
namespace {

// Moves the cursor to the next node in pre-order, named or not; anonymous
// nodes are entered too, since named nodes may stand below them. `printed`
// holds, per cursor level above the current node, how many of the nodes
// down to that level are printed: the current node's indent in levels.
// Returns false at the end of the tree.
bool advance(TSTreeCursor& cursor, std::vector<std::size_t>& printed, bool currentPrinted) {
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    printed.push_back((printed.empty() ? 0 : printed.back()) + (currentPrinted ? 1 : 0));
    return true;
  }
  while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
    if (printed.empty()) return false;
    ts_tree_cursor_goto_parent(&cursor);
    printed.pop_back();
  }
  return true;
}

// Writes one line "INDENT TYPE [START-END]" per named node below and
// including `root`, depth first, children in order, two more blanks of
// indent per level. A single tree cursor walks the tree, so the depth of the
// tree does not reach the call stack. A first walk only measures the depth:
// it grows the cursor's stack and ours to their full size, so that nothing
// is allocated, and nothing can fail, once the listing has begun.
void printNode(TSNode root, file::Output& out) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<std::size_t> printed;
  std::size_t deepest = 0;
  while (advance(cursor, printed, true)) deepest = std::max(deepest, printed.size());
  out.reserveBlanks(2 * deepest);

  ts_tree_cursor_reset(&cursor, root);
  bool current = true;  // the root is always printed
  do {
    if (current) {
      TSNode node = ts_tree_cursor_current_node(&cursor);
      out.blanks(printed.empty() ? 0 : 2 * printed.back());
      out.write(ts_node_type(node));
      out.write(" [");
      out.integer(ts_node_start_point(node).row);
      out.write('-');
      out.integer(ts_node_end_point(node).row);
      out.write("]\n");
    }
    if (!advance(cursor, printed, current)) break;
    current = ts_node_is_named(ts_tree_cursor_current_node(&cursor));
  } while (!out.closed());
  ts_tree_cursor_delete(&cursor);
}

}  // namespace

Expected<void> dump(const std::string& path, std::FILE* out, Teardown teardown) {
  auto content = file::readFile(path, kMaxParseSize);
  if (!content) return unexpected(std::move(content).error());

  const std::string extension = fileExtension(path);
  const TSLanguage* language = dumpGrammar(extension);
  if (!language) return unexpected("unsupported: " + extension);

  Syntax syntax;
  if (auto parsed = syntax.parse(language, *content); !parsed) return parsed;
  file::Output output(out, 1 << 20);
  printNode(syntax.root(), output);
  if (teardown == Teardown::leaveToExit) syntax.leaveToExit();
  return {};
}

}  // namespace ostrel::bridge
