// Parses a file with the grammar that `ostrel_bridge parse` would pick and
// does nothing else: the baseline of the parse benchmark.
#include <cstdio>

#include "cmd/bridge/extension.h"
#include "cmd/bridge/syntax.h"
#include "platform/file/file.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("Usage: ostrel_parse_only <file_path>\n", stderr);
    return 1;
  }
  const auto content = ostrel::file::readFile(argv[1]);
  if (!content) {
    std::fprintf(stderr, "%s\n", content.error().c_str());
    return 1;
  }
  auto grammar = ostrel::bridge::parseGrammar(ostrel::bridge::fileExtension(argv[1]));
  if (!grammar) return 1;
  ostrel::bridge::Syntax syntax;
  if (!syntax.parse(grammar->language, *content)) return 1;
  int status = ts_node_child_count(syntax.root()) > 0 ? 0 : 2;
  syntax.leaveToExit();
  return status;
}
