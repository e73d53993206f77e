#include <charconv>
#include <vector>

#include "cmd/bridge/commands.h"
#include "cmd/bridge/extension.h"
#include "cmd/bridge/syntax.h"
#include "platform/file/file.h"

namespace ostrel::bridge {
namespace {

// Lines are gathered in a buffer and written in pieces of this size: the
// listing grows with the square of the nesting depth (each line carries its
// indent), so it is not held whole.
constexpr std::size_t kFlushSize = 1 << 20;

void appendRow(std::string& buf, std::uint32_t row) {
  char digits[16];
  auto r = std::to_chars(digits, digits + sizeof digits, row);
  buf.append(digits, r.ptr);
}

// Writes one line "INDENT TYPE [START-END]" per named node below and
// including `root`, depth first, children in order, two more blanks of
// indent per level. A single tree cursor walks the tree, so the depth of
// the tree does not reach the call stack.
void printNode(TSNode root, std::FILE* out) {
  std::string buf;
  std::size_t level = 0;         // printed ancestors of the current node
  std::vector<bool> printed;     // per cursor level above the current node
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  bool current = true;           // the root is always printed
  for (;;) {
    if (current) {
      TSNode node = ts_tree_cursor_current_node(&cursor);
      buf.append(2 * level, ' ');
      buf += ts_node_type(node);
      buf += " [";
      appendRow(buf, ts_node_start_point(node).row);
      buf += '-';
      appendRow(buf, ts_node_end_point(node).row);
      buf += "]\n";
      if (buf.size() >= kFlushSize) {
        std::fwrite(buf.data(), 1, buf.size(), out);
        buf.clear();
      }
    }
    // Down first; anonymous nodes are entered too, since named nodes may
    // stand below them, but add no level.
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      printed.push_back(current);
      if (current) ++level;
    } else {
      bool done = false;
      while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
        if (printed.empty()) {
          done = true;
          break;
        }
        ts_tree_cursor_goto_parent(&cursor);
        if (printed.back()) --level;
        printed.pop_back();
      }
      if (done) break;
    }
    current = ts_node_is_named(ts_tree_cursor_current_node(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  std::fwrite(buf.data(), 1, buf.size(), out);
}

}  // namespace

Error dump(const std::string& path, std::FILE* out) {
  std::string content;
  std::string error;
  if (!file::readFile(path, content, error)) return error;

  const std::string extension = fileExtension(path);
  const TSLanguage* language = dumpGrammar(extension);
  if (!language) return "unsupported: " + extension;

  Syntax syntax;
  if (Error e = syntax.parse(language, content)) return e;
  printNode(syntax.root(), out);
  syntax.keepUntilExit();
  return std::nullopt;
}

}  // namespace ostrel::bridge
