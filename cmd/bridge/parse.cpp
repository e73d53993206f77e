#include "cmd/bridge/commands.h"
#include "cmd/bridge/extension.h"
#include "cmd/bridge/outline.h"
#include "cmd/bridge/syntax.h"
#include "platform/file/file.h"
#include "platform/file/output.h"

namespace ostrel::bridge {

Error parse(const std::string& path, std::FILE* out, Teardown teardown) {
  std::string content;
  std::string error;
  if (!file::readFile(path, content, error, kMaxParseSize)) return error;

  const std::string extension = fileExtension(path);
  std::optional<Grammar> grammar = parseGrammar(extension);
  if (!grammar) return "unsupported file extension: " + extension;

  Syntax syntax;
  if (Error e = syntax.parse(grammar->language, content)) return e;
  const std::vector<NodeInfo> outline = extractNodes(syntax.root(), content, grammar->languageKey);
  if (teardown == Teardown::leaveToExit) syntax.leaveToExit();

  // The outline is complete: from here on nothing can fail, so its JSON goes
  // out in pieces rather than being built whole (its indentation grows with
  // the square of the nesting depth).
  file::Output output(out, 1 << 20);
  writeOutline(outline, output);
  return std::nullopt;
}

}  // namespace ostrel::bridge
