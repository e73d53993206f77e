#include "cmd/bridge/commands.h"
#include "cmd/bridge/extension.h"
#include "cmd/bridge/outline.h"
#include "cmd/bridge/syntax.h"
#include "platform/file/file.h"
#include "platform/file/output.h"

namespace ostrel::bridge {

Expected<void> parse(const std::string& path, std::FILE* out, Teardown teardown) {
  auto content = file::readFile(path, kMaxParseSize);
  if (!content) return unexpected(std::move(content).error());

  const std::string extension = fileExtension(path);
  std::optional<Grammar> grammar = parseGrammar(extension);
  if (!grammar) return unexpected("unsupported file extension: " + extension);

  Syntax syntax;
  if (auto parsed = syntax.parse(grammar->language, *content); !parsed) return parsed;
  const std::vector<NodeInfo> outline = extractNodes(syntax.root(), *content, grammar->languageKey);
  if (teardown == Teardown::leaveToExit) syntax.leaveToExit();

  // The outline is complete: from here on nothing can fail, so its JSON goes
  // out in pieces rather than being built whole (its indentation grows with
  // the square of the nesting depth).
  file::Output output(out, 1 << 20);
  writeOutline(outline, output);
  return {};
}

}  // namespace ostrel::bridge
